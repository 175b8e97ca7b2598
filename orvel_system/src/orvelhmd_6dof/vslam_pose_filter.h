// Pose fusion filter: a six-state (position, velocity) Kalman filter that fuses the visual
// position with dead reckoning between stereo frames.
#pragma once

#include <Eigen/Core>
#include <atomic>
#include <mutex>

#include "orvelhmd_6dof/vslam_heuristic_suppression.h"

// Threads: the IMU path calls SetMotionState, SetLevel (suppression), Propagate and GetPosition
// under the tracking system's lock; the image path calls SetMotionState, SetVisualWeight and
// SetLevel under it, then BlendVelocity and Update without it. mutex_ guards every member but
// the initialised flag, which Propagate, BlendVelocity and Update test before taking the lock
// and which is therefore atomic. Lock order: mutex_, then the suppression's lock.
class VSLAM_PoseFilter {
 public:
  using Matrix6d = Eigen::Matrix<double, 6, 6>;

  // m = 0, w = 1, not stationary, not initialised, suppression at level 0 and enabled; Reset.
  VSLAM_PoseFilter();
  VSLAM_PoseFilter(const VSLAM_PoseFilter&) = delete;
  VSLAM_PoseFilter& operator=(const VSLAM_PoseFilter&) = delete;

  // v = 0, P = I, default process and measurement noise; position, m, w and flags kept.
  void Reset();
  // p = position, v = 0, P = diag(0.001 x3, 0.01 x3); the filter is initialised from then on.
  void Initialize(const Eigen::Vector3d& position);
  void SetMotionState(double motionVariance, bool stationary);
  // Stores w clamped to [0.01, 1]; a value that is not a number stores 1.
  void SetVisualWeight(double w);
  // Dead reckoning over dt seconds (initialised filter, dt > 0 only).
  void Propagate(double dt);
  Eigen::Vector3d GetPosition() const;
  // Velocity from the visual displacement d (m) over dt seconds (initialised filter, dt > 0).
  void BlendVelocity(const Eigen::Vector3d& d, double dt);
  // Measurement update with the visual position z; returns the fused position. An uninitialised
  // filter is initialised at z and the zero vector is returned.
  Eigen::Vector3d Update(const Eigen::Vector3d& z);

  bool IsInitialized() const { return initialized_.load(); }
  VSLAM_HeuristicSuppression& Suppression() { return suppression_; }
  const VSLAM_HeuristicSuppression& Suppression() const { return suppression_; }

  // Inspection, for diagnostics and tests.
  Eigen::Vector3d GetVelocity() const;
  Matrix6d GetCovariance() const;

 private:
  mutable std::mutex mutex_;
  Eigen::Vector3d p_ = Eigen::Vector3d::Zero();      // guarded by mutex_
  Eigen::Vector3d v_ = Eigen::Vector3d::Zero();      // guarded by mutex_
  Matrix6d P_ = Matrix6d::Identity();                // guarded by mutex_
  Matrix6d Q_ = Matrix6d::Zero();                    // guarded by mutex_; rates per second
  Eigen::Matrix3d R_ = Eigen::Matrix3d::Identity();  // guarded by mutex_
  double motionVariance_ = 0;                        // guarded by mutex_
  double visualWeight_ = 1;                          // guarded by mutex_
  bool stationary_ = false;                          // guarded by mutex_
  std::atomic<bool> initialized_{false};             // written under mutex_
  VSLAM_HeuristicSuppression suppression_;
};
