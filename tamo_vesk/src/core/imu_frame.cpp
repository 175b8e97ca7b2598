// Cutting an IMU history between two times.
#include "core/imu_frame.h"

#include <cstddef>

namespace tamo_hand {
namespace {

// Cuts a time window out of a sample history, with a blended frame at each end whose time falls
// between two samples. InterpolateImuWindow finds the segment around each end and hands its two
// samples to Interpolate, which weights accel and gyro by closeness in time. With samples at 10
// and 20 and tau 12.5, lambda is 0.75, so a counts three quarters.
ImuFrame Interpolate(const ImuFrame& a, const ImuFrame& b, double tau) {
  const float num = static_cast<float>(b.time - tau);
  const float den = static_cast<float>(b.time + 1e-9 - a.time);
  const float lambda = num / den;
  ImuFrame f;
  f.hand = b.hand;
  f.time = tau;
  f.referenceTime = -1.0;
  for (int k = 0; k < 3; ++k) {
    f.accel[k] = b.accel[k] * (1.0f - lambda) + a.accel[k] * lambda;
    f.gyro[k] = b.gyro[k] * (1.0f - lambda) + a.gyro[k] * lambda;
  }
  return f;
}

// First i >= 1 with t[i-1] <= tau <= t[i], or 0 when there is none.
std::size_t FindSegment(const std::vector<ImuFrame>& s, double tau) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1].time <= tau && tau <= s[i].time) return i;
  }
  return 0;
}

}  // namespace

void InterpolateImuWindow(std::vector<ImuFrame>& out, double t0, double t1,
                          const std::vector<ImuFrame>& samples) {
  std::vector<ImuFrame> window;
  if (std::size_t i = FindSegment(samples, t0); i != 0)
    window.push_back(Interpolate(samples[i - 1], samples[i], t0));
  for (const ImuFrame& s : samples) {
    // Both ends are inclusive, so a sample exactly at t0 follows the interpolated frame with the
    // same time.
    if (s.time >= t0 && s.time <= t1) window.push_back(s);
  }
  if (std::size_t i = FindSegment(samples, t1); i != 0) {
    window.push_back(Interpolate(samples[i - 1], samples[i], t1));
  } else if (samples.size() >= 2) {
    // No segment holds t1, so the last sample's readings are held there, which needs two samples.
    ImuFrame f;
    f.hand = samples.back().hand;
    f.time = t1;
    f.referenceTime = -1.0;
    f.accel = samples.back().accel;
    f.gyro = samples.back().gyro;
    window.push_back(f);
  }
  out = std::move(window);
}

}  // namespace tamo_hand
