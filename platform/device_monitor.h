// Hot-plug notifications: libudev on a real system, inotify on a simulated sysfs root.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvel::platform {

// Runs its own thread from Start() to Stop() (or destruction); the callback runs on that thread
// once per device change (added or removed node) of the watched subsystems. Start/Stop are called
// from one owner thread.
class DeviceMonitor {
 public:
  using Callback = std::function<void(const std::string& subsystem, const std::string& action)>;
  DeviceMonitor();
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Watches class/<subsystem> for each name; returns false (with `error`) when the monitor
  // cannot be set up. The thread is running when Start returns true.
  bool Start(const std::vector<std::string>& subsystems, Callback callback,
             std::string* error = nullptr);
  void Stop();
  bool Running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::platform
