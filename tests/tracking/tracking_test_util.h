// Helpers shared by the tracking tests: IMU input from the simulated headset, angles.
#pragma once

#include <Eigen/Geometry>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "orvelhmd_6dof/vslam_imu_filter.h"
#include "sim/imu_model.h"

namespace orvel::test {

inline double Deg(double rad) { return rad * 180.0 / std::numbers::pi; }
inline double Rad(double deg) { return deg * std::numbers::pi / 180.0; }

// Angle (rad) of the rotation between two rotation matrices.
inline double AngleBetween(const Eigen::Matrix3d& A, const Eigen::Matrix3d& B) {
  return Eigen::AngleAxisd(A.transpose() * B).angle();
}

// Angle (rad) between the world verticals seen by two camera attitudes: the pitch and roll error
// of an attitude estimate, whatever its yaw.
inline double TiltError(const Eigen::Matrix3d& R_a, const Eigen::Matrix3d& R_b) {
  const Eigen::Vector3d up(0.0, 1.0, 0.0);
  const double c = std::clamp((R_a.transpose() * up).dot(R_b.transpose() * up), -1.0, 1.0);
  return std::acos(c);
}

// The filter's input for trajectory time t: the simulated headset sample (single precision, as
// sent), accelerometer negated as the tracking system passes it on.
struct ImuInput {
  Eigen::Vector3d a, w;
};
inline ImuInput InputAt(const sim::Trajectory& trajectory, double t,
                        const sim::ImuErrorModel& errors = {}) {
  const sim::HidSample s =
      sim::ImuSampleAt(trajectory, t, static_cast<int64_t>(std::llround(t * 1e9)), errors);
  ImuInput in;
  for (int k = 0; k < 3; ++k) {
    in.a[k] = -static_cast<double>(s.accel[k]);
    in.w[k] = static_cast<double>(s.gyro[k]);
  }
  return in;
}

// Runs the filter over samples t0 + dt, t0 + 2 dt, ... up to t1 (the sample at t0 only starts
// the clock, as in the tracking system). Calls visit(t) after every update.
template <class Visit>
void RunFilter(VSLAM_ImuFilter& filter, const sim::Trajectory& trajectory, double t0, double t1,
               double dt, Visit&& visit, const sim::ImuErrorModel& errors = {}) {
  const int64_t n = std::llround((t1 - t0) / dt);
  for (int64_t i = 1; i <= n; ++i) {
    const double t = t0 + static_cast<double>(i) * dt;
    const ImuInput in = InputAt(trajectory, t, errors);
    filter.Update(dt, in.a, in.w);
    visit(t);
  }
}

}  // namespace orvel::test
