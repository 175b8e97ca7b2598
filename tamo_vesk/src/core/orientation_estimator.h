// Gyro orientation estimator of one controller: attitude integration and still-period bias.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <deque>
#include <vector>

namespace tamo_hand {

// Used only on the thread that delivers the controller's IMU samples; no lock.
class OrientationEstimator {
 public:
  OrientationEstimator();

  void Reset();
  // accel is accepted and unused; gyro in rad/s; t in nanoseconds. A sample whose time does not
  // increase over the previous one is skipped (counted and logged).
  void Update(const Eigen::Vector3d& accel, const Eigen::Vector3d& gyro, uint64_t t);

  const Eigen::Quaterniond& Attitude() const { return attitude_; }
  bool BiasValid() const { return biasValid_; }
  const Eigen::Vector3d& Bias() const { return bias_; }
  uint64_t SkippedSamples() const { return skipped_; }

 private:
  void UpdateStillDetection(const Eigen::Vector3d& gyro);

  Eigen::Quaterniond attitude_ = Eigen::Quaterniond::Identity();
  bool biasValid_ = false;
  Eigen::Vector3d bias_ = Eigen::Vector3d::Zero();
  bool firstSample_ = true;
  int64_t lastTime_ = -1;
  std::vector<Eigen::Vector3d> integrationWindow_;  // at most 3 bias-corrected samples
  std::deque<Eigen::Vector3d> stillWindow_;         // at most 10 smoothed samples
  uint64_t skipped_ = 0;
};

}  // namespace tamo_hand
