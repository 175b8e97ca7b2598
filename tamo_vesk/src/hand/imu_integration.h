// Mid-point integration of the controller IMU samples between two optimiser frames into position,
// velocity and rotation increments, in the body frame of the first sample, with fixed biases.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace tamo_hand {

// Lives for one optimiser step on the camera-frame thread; not shared.
class ImuIntegration {
 public:
  ImuIntegration(const Eigen::Vector3d& firstAcc, const Eigen::Vector3d& firstGyro,
                 const Eigen::Vector3d& accBias, const Eigen::Vector3d& gyroBias);

  // dt in seconds; integrates from the previous sample to this one.
  void PushBack(double dt, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro);
  void Propagate(double dt, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro);

  // One step from (a0, w0) to (a1, w1). The rotation factor (1, w dt / 2) is not normalised and
  // neither is the product; the caller normalises. The biases come back unchanged.
  static void MidPointStep(double dt, const Eigen::Vector3d& a0, const Eigen::Vector3d& w0,
                           const Eigen::Vector3d& a1, const Eigen::Vector3d& w1,
                           const Eigen::Vector3d& deltaPos, const Eigen::Quaterniond& deltaRot,
                           const Eigen::Vector3d& deltaVel, const Eigen::Vector3d& accBias,
                           const Eigen::Vector3d& gyroBias, Eigen::Vector3d& newDeltaPos,
                           Eigen::Quaterniond& newDeltaRot, Eigen::Vector3d& newDeltaVel,
                           Eigen::Vector3d& newAccBias, Eigen::Vector3d& newGyroBias);

  Eigen::Vector3d lastAcc, lastGyro;
  Eigen::Vector3d newAcc = Eigen::Vector3d::Zero(), newGyro = Eigen::Vector3d::Zero();
  Eigen::Vector3d accBias, gyroBias;
  Eigen::Vector3d deltaPos = Eigen::Vector3d::Zero();
  Eigen::Quaterniond deltaRot = Eigen::Quaterniond::Identity();
  Eigen::Vector3d deltaVel = Eigen::Vector3d::Zero();
};

}  // namespace tamo_hand
