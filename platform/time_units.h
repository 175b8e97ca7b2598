// Time units at the system's boundaries: inside every process a time stamp is int64 nanoseconds
// of CLOCK_MONOTONIC; each record, API or host that fixes another unit is converted to and from
// it here, once, by name.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace orvel::platform {

inline constexpr int64_t kNsPerUs = 1'000;
inline constexpr int64_t kNsPerMs = 1'000'000;
inline constexpr int64_t kNsPerSecond = 1'000'000'000;
inline constexpr int64_t kNsPerTick = 100;           // the driver's 100 ns ticks
inline constexpr int64_t kNsPerSampleStep = 25'000;  // the headset's HID sampleTime step

// Seconds as a double, for the Parts' timers and intervals that count in seconds.
constexpr double SecondsFromNs(int64_t ns) { return double(ns) * 1e-9; }

namespace time_detail {
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
// An unsigned field in `nsPerUnit` units to ns, saturating where the field outgrows int64 ns.
constexpr int64_t NsFromUnsigned(uint64_t count, int64_t nsPerUnit) {
  return count > uint64_t(kMaxNs / nsPerUnit) ? kMaxNs : int64_t(count) * nsPerUnit;
}
// Host ns into an unsigned field; the monotonic clock is never negative, a negative value is 0.
constexpr uint64_t UnsignedFromNs(int64_t ns, int64_t nsPerUnit) {
  return ns <= 0 ? 0 : uint64_t(ns / nsPerUnit);
}
}  // namespace time_detail

// Bus driver record, `headPoseTime`: microseconds of host time (truncated).
constexpr uint64_t HeadPoseTimeFromNs(int64_t ns) {
  return time_detail::UnsignedFromNs(ns, kNsPerUs);
}
constexpr int64_t NsFromHeadPoseTime(uint64_t us) {
  return time_detail::NsFromUnsigned(us, kNsPerUs);
}

// Bus driver record, `controllerPoseTime`: nanoseconds of host time, unsigned.
constexpr uint64_t ControllerPoseTimeFromNs(int64_t ns) {
  return time_detail::UnsignedFromNs(ns, 1);
}
constexpr int64_t NsFromControllerPoseTime(uint64_t ns) {
  return time_detail::NsFromUnsigned(ns, 1);
}

// HID sample, `sampleTime`: the headset's 32-bit counter of 25 us steps. A count of steps (or the
// difference of two counts, taken in uint32 arithmetic across the counter's wrap) to ns, and a
// simulated headset's ns to the counter, which wraps after 2^32 steps (about 29.8 hours).
constexpr int64_t NsFromSampleSteps(uint32_t steps) { return int64_t(steps) * kNsPerSampleStep; }
constexpr uint32_t SampleTimeFromNs(int64_t ns) {
  return uint32_t(time_detail::UnsignedFromNs(ns, kNsPerSampleStep));
}

// Controller engine API: host time enters as unsigned ns (`OriIMUData::time`,
// `OriImageData::time`) and leaves as double milliseconds (`Vesk_Pose::time`).
constexpr uint64_t EngineNsFromNs(int64_t ns) { return time_detail::UnsignedFromNs(ns, 1); }
constexpr double EngineMsFromNs(uint64_t ns) { return double(ns) * 1e-6; }
// Rounded to the nearest ns, so that a time that went in as ns comes back as the same ns;
// negative or not a number gives 0, beyond the unsigned range the largest value.
inline uint64_t NsFromEngineMs(double ms) {
  const double ns = std::round(ms * 1e6);
  if (!(ns > 0.0)) return 0;
  if (ns >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(ns);
}

// Head tracking's uploads (IMU samples and stereo pairs): seconds as a double, from the
// uploading thread's own origin.
constexpr double HeadTrackingSecondsFromNs(int64_t ns) { return SecondsFromNs(ns); }

// The tracking runtime's pose: `poseTimeOffset`, seconds as a double (the pose's time minus now).
constexpr double PoseTimeOffsetFromNs(int64_t ns) { return SecondsFromNs(ns); }
inline int64_t NsFromPoseTimeOffset(double seconds) {
  return int64_t(std::llround(seconds * double(kNsPerSecond)));
}

// The driver's 100 ns ticks (its Windows-era time unit), truncated.
constexpr int64_t TicksFromNs(int64_t ns) { return ns / kNsPerTick; }
constexpr int64_t NsFromTicks(int64_t ticks) { return ticks * kNsPerTick; }

}  // namespace orvel::platform
