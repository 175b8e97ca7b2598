// Serial-port change notifications for the server.
#include "lumoralinkserver/device_event.h"

#include "lumoralinkserver/request_loop.h"
#include "lumoralinkserver/runtime_links.h"

namespace orvel::server {

// Recomputes hmdPresent from a fresh SerialDeviceSearch on each tty event and ignores the event's
// own two strings, so a repeated event does no harm.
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
