// One IMU sample of a controller's history, and the cut of a history between two times.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tamo_hand {

struct ImuFrame {
  int32_t hand = 0;             // 1 left, 2 right
  double time = 0.0;            // milliseconds
  double referenceTime = -1.0;  // -1.0 in every frame the engine builds
  std::array<float, 3> accel{};
  std::array<float, 3> gyro{};
  // Poses as x, y, z, qx, qy, qz, qw.
  std::array<float, 7> poseA{0, 0, 0, 0, 0, 0, 1};  // identity in every frame built
  std::array<float, 7> poseB{0, 0, 0, 0, 0, 0, 1};  // (0, 0, 0) and the estimator's attitude
  std::array<float, 7> poseC{0, 0, 0, 0, 0, 0, 1};  // the head pose passed with the sample
};

// Replaces out by the samples between t0 and t1 (milliseconds, t0 <= t1) of a history ordered by
// increasing time, with interpolated frames at both ends. Takes no lock.
void InterpolateImuWindow(std::vector<ImuFrame>& out, double t0, double t1,
                          const std::vector<ImuFrame>& samples);

}  // namespace tamo_hand
