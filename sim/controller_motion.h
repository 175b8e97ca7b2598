// Simulated motion of both hand controllers and of the head: analytic trajectories in the
// tracking engine's world frame (x up), with exact pose, body angular rate and specific force,
// optional seeded noise and biases, and the raw counts of the controllers' IMU. Carried by a
// headset trajectory, the same motion plays in front of that moving headset, in its room.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <memory>

#include "sim/trajectory.h"

namespace orvel::sim {

// One rigid body at one instant. Positions in metres, world frame with x up.
struct BodyState {
  double t = 0;                                                      // seconds
  Eigen::Quaterniond q_world_body = Eigen::Quaterniond::Identity();  // body axes into world
  Eigen::Vector3d p_world = Eigen::Vector3d::Zero();
  Eigen::Vector3d v_world = Eigen::Vector3d::Zero();
  Eigen::Vector3d a_world = Eigen::Vector3d::Zero();     // kinematic, gravity excluded
  Eigen::Vector3d omega_body = Eigen::Vector3d::Zero();  // rad/s in body axes
};

// Body pose of a state.
Eigen::Isometry3d BodyPose(const BodyState& s);

// What a controller's IMU reads: angular rate (rad/s) and specific force R^T (a + 9.8 m/s^2 up)
// (m/s^2), both in body axes; up is (1, 0, 0) in the engine's world, (0, -1, 0) in a room.
struct ControllerImuReading {
  Eigen::Vector3d gyro = Eigen::Vector3d::Zero();
  Eigen::Vector3d accel = Eigen::Vector3d::Zero();
};

// Errors added on purpose; all zero gives exact readings. Noise is white and Gaussian, drawn
// from a generator keyed by (seed, hand, sample index), so a reading depends only on its time.
struct ControllerImuErrors {
  double gyroNoise = 0;   // rad/s, standard deviation per sample
  double accelNoise = 0;  // m/s^2
  Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelBias = Eigen::Vector3d::Zero();
  uint64_t seed = 1;
};

// Raw IMU counts of one sample and the intrinsics that decode them: value = K (raw - B) with the
// misalignment T the identity (the simulated controllers' hand templates in sim/assets/).
struct ControllerImuCounts {
  int16_t gyro[3] = {0, 0, 0};
  int16_t accel[3] = {0, 0, 0};
};
struct ControllerImuIntrinsics {
  Eigen::Vector3d gyroK{0.001, 0.001, 0.001};  // rad/s per count
  Eigen::Vector3d gyroB{2, -3, 1};
  Eigen::Vector3d accelK{0.005, 0.005, 0.005};  // m/s^2 per count
  Eigen::Vector3d accelB{4, -2, 6};
};
ControllerImuCounts EncodeImu(const ControllerImuReading& reading,
                              const ControllerImuIntrinsics& intrinsics = {});

// Both controllers (hand 1 left, 2 right) and the head move on smooth periodic paths: position
// a sum of sines per axis, orientation a fixed base turned about two body axes by sine angles.
// Deterministic and safe to call from any thread.
class ControllerMotion {
 public:
  struct Options {
    double rate = 1.0;       // scales every frequency: 1 a slow hand, 3 or more a fast one
    double amplitude = 1.0;  // scales every translation and rotation amplitude
    bool headMoves = true;
    ControllerImuErrors errors;
  };
  // One body's path: position a sum of sines per axis; orientation the base turned about two
  // body axes by sine angles and, during a burst, once more about a third axis by an angle that
  // rises smoothly from 0 to burstAngle over burstDuration from burstStart.
  struct Path {
    Eigen::Vector3d centre, amplitude, frequency, phase;  // per axis, Hz and radians
    Eigen::Quaterniond base;
    Eigen::Vector3d axis1, axis2;
    double angle1, angle2, frequency1, frequency2;  // radians, Hz
    Eigen::Vector3d burstAxis = Eigen::Vector3d::UnitZ();
    double burstStart = 0, burstDuration = 0, burstAngle = 0;  // seconds, seconds, radians
  };

  ControllerMotion();
  explicit ControllerMotion(Options options);
  // Paths of its own for the left hand, the right hand and the head (the options' rate,
  // amplitude and head flag are not applied to them; their errors are).
  ControllerMotion(const Path& left, const Path& right, const Path& head,
                   ControllerImuErrors errors = {});

  // Carries the controllers with a headset moving along `headset` (its left camera in a room whose
  // second axis points down, as the simulated stereo camera and HID stream play it): from then on
  // Head is the headset as the controller tracking takes it (the left camera's centre, axes x up,
  // y right, z forward) and each hand keeps, relative to it, the pose it has relative to the
  // head path of this motion; poses, rates and IMU readings are in that room. Call before the
  // motion is shared.
  void CarryWith(std::shared_ptr<const Trajectory> headset);
  bool Carried() const { return carrier_ != nullptr; }

  BodyState Hand(int hand, double t) const;
  // Carried: the headset's pose only (its rates are left zero).
  BodyState Head(double t) const;
  ControllerImuReading ExactImu(int hand, double t) const;
  // With the errors of the options for the sample of index `index`.
  ControllerImuReading Imu(int hand, double t, uint64_t index) const;
  const Options& options() const { return options_; }
  // The path of a hand (1, 2) or of the head (0).
  const Path& PathOf(int body) const { return paths_[body == 0 ? 2 : body - 1]; }

 private:
  BodyState Evaluate(const Path& path, double t) const;
  Eigen::Isometry3d CarriedHead(double t) const;
  Eigen::Isometry3d CarriedHand(int hand, double t) const;
  Path paths_[3];  // left, right, head
  Options options_;
  std::shared_ptr<const Trajectory> carrier_;
};

}  // namespace orvel::sim
