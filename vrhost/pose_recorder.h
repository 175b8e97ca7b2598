// Every pose the driver hands the host, as one text line in a file that the demo and the
// accuracy report read while it grows:
//   "BODY STATE T_SAMPLE T_SHARE T_HOST PX PY PZ QW QX QY QZ"
// BODY is head, left or right; STATE "tracked" (valid and running), "out-of-range", "searching"
// (connected, no valid pose), "uninitialized" or "disconnected"; T_HOST is when the host got the
// pose, T_SAMPLE the time the pose is for (T_HOST minus the pose's time offset), T_SHARE 0 (the
// host does not see it); CLOCK_MONOTONIC ns. The pose is the device's head frame in the world
// (world-from-driver, the pose, driver-from-head composed), metres.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "vrhost/vr_host.h"

namespace orvel::vrhost {

class PoseRecorder {
 public:
  static constexpr int64_t kFlushNs = 10'000'000;

  PoseRecorder() = default;
  ~PoseRecorder();
  PoseRecorder(const PoseRecorder&) = delete;
  PoseRecorder& operator=(const PoseRecorder&) = delete;

  // Creates (truncates) the file. False with a message when it cannot.
  bool Open(const std::string& path, std::string* error);
  // Appends the pose's line (a device that is neither the headset nor a hand is skipped); safe
  // from any thread. The file is flushed at most every kFlushNs of host time.
  void Record(const DeviceEntry& device, const vr::DriverPose_t& pose, int64_t hostNs);

  // "head", "left", "right", or empty for another device.
  static std::string BodyOf(const DeviceEntry& device);
  static const char* StateOf(const vr::DriverPose_t& pose);
  static std::string Line(const std::string& body, const vr::DriverPose_t& pose, int64_t hostNs);

 private:
  std::mutex mutex_;
  FILE* file_ = nullptr;
  int64_t lastFlushNs_ = 0;
};

}  // namespace orvel::vrhost
