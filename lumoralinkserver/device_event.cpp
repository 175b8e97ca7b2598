// Serial-port change notifications for the server.
#include "device_event.h"

#include "request_loop.h"
#include "runtime_links.h"

namespace orvel::server {

bool DeviceEventWatcher::Start(std::string* error) {
  return monitor_.Start(
      {"tty"},
      [](const std::string&, const std::string&) {
        hmdPresent.store(SerialDeviceSearch() ? 1 : 0);
      },
      error);
}

void DeviceEventWatcher::Stop() { monitor_.Stop(); }

}  // namespace orvel::server
