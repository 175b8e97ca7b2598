// Smooth rigid-body trajectories of the headset's left camera: the ground truth that the
// simulated IMU and the rendered stereo sequences are made from.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace orvel::sim {

// The left camera's state at one instant, in a world frame whose second axis points down (like
// the tracking frame). Camera axes: x right, y down, z forward. SI units throughout.
struct TrajectorySample {
  double t = 0;                                               // seconds from the start
  Eigen::Matrix3d R_world_cam = Eigen::Matrix3d::Identity();  // camera axes into world
  Eigen::Vector3d p_world_cam = Eigen::Vector3d::Zero();      // camera centre in world, m
  Eigen::Vector3d v_world = Eigen::Vector3d::Zero();          // velocity in world, m/s
  Eigen::Vector3d a_world = Eigen::Vector3d::Zero();          // acceleration in world, m/s^2
                                                              // (kinematic, gravity excluded)
  Eigen::Vector3d omega_cam = Eigen::Vector3d::Zero();        // angular rate in camera axes,
                                                              // rad/s
};

// A trajectory that is twice continuously differentiable over [0, Duration()], so that an IMU
// derived from it is exact. Implementations are deterministic and safe to call from any thread.
class Trajectory {
 public:
  virtual ~Trajectory() = default;
  virtual double Duration() const = 0;
  // The state at time t (clamped to [0, Duration()]).
  virtual TrajectorySample At(double t) const = 0;
};

// Standard gravity along the world's second (downward) axis, m/s^2.
inline Eigen::Vector3d GravityWorld() { return Eigen::Vector3d(0.0, 9.80665, 0.0); }

}  // namespace orvel::sim
