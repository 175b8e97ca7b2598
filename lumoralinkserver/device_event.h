// Watches serial-port arrivals and removals and keeps hmdPresent up to date.
#pragma once

#include <string>

#include "platform/device_monitor.h"

namespace orvel::server {

// Runs its own thread between Start and Stop; on every change of the serial ports it asks the
// runtime library whether the headset's MCU port or the radio receiver is present.
class DeviceEventWatcher {
 public:
  bool Start(std::string* error);
  void Stop();

 private:
  platform::DeviceMonitor monitor_;
};

}  // namespace orvel::server
