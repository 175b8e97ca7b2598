// Mid-point IMU integration of the per-hand pose optimiser.
#include "hand/imu_integration.h"

namespace tamo_hand {
namespace {

// Each PushBack advances the position, velocity and rotation increments over one interval, using
// the mean of the motion at its two ends. Propagate hands the stored previous sample and
// increments to MidPointStep, copies the results back, renormalises the rotation and keeps the new
// sample as the start of the next interval. Samples must therefore arrive in time order. No
// gravity term is subtracted, so the increments still contain it.
Eigen::Matrix3d Skew(const Eigen::Vector3d& x) {
  Eigen::Matrix3d m;
  m << 0, -x.z(), x.y(), x.z(), 0, -x.x(), -x.y(), x.x(), 0;
  return m;
}

// I + 2w[u]x + 2[u]x^2 of the quaternion as it stands, without normalising it.
Eigen::Matrix3d RotationOf(const Eigen::Quaterniond& q) {
  const Eigen::Matrix3d u = Skew(q.vec());
  // For q = (1, 0, 0, 0.05), a turn of about 0.1 rad around z, the diagonal x and y terms are
  // 0.995 and the off-diagonal ones -0.1 and 0.1.
  return Eigen::Matrix3d::Identity() + 2.0 * q.w() * u + 2.0 * u * u;
}

}  // namespace

ImuIntegration::ImuIntegration(const Eigen::Vector3d& firstAcc, const Eigen::Vector3d& firstGyro,
                               const Eigen::Vector3d& accBias_, const Eigen::Vector3d& gyroBias_)
    : lastAcc(firstAcc), lastGyro(firstGyro), accBias(accBias_), gyroBias(gyroBias_) {}

void ImuIntegration::PushBack(double dt, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro) {
  Propagate(dt, acc, gyro);
}

void ImuIntegration::Propagate(double dt, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro) {
  newAcc = acc;
  newGyro = gyro;
  Eigen::Vector3d p, v, ba, bg;
  Eigen::Quaterniond q;
  // The inputs refer to the members themselves, so the results go to locals and the members change
  // only once the step is complete.
  MidPointStep(dt, lastAcc, lastGyro, newAcc, newGyro, deltaPos, deltaRot, deltaVel, accBias,
               gyroBias, p, q, v, ba, bg);
  deltaPos = p;
  deltaRot = q;
  deltaVel = v;
  accBias = ba;
  gyroBias = bg;
  // The factor (1, half) is longer than 1 whenever there is rotation, so without this the length
  // would grow with each sample.
  if (deltaRot.squaredNorm() > 0.0) deltaRot.normalize();
  lastAcc = newAcc;
  lastGyro = newGyro;
}

void ImuIntegration::MidPointStep(double dt, const Eigen::Vector3d& a0, const Eigen::Vector3d& w0,
                                  const Eigen::Vector3d& a1, const Eigen::Vector3d& w1,
                                  const Eigen::Vector3d& deltaPos,
                                  const Eigen::Quaterniond& deltaRot,
                                  const Eigen::Vector3d& deltaVel, const Eigen::Vector3d& accBias,
                                  const Eigen::Vector3d& gyroBias, Eigen::Vector3d& newDeltaPos,
                                  Eigen::Quaterniond& newDeltaRot, Eigen::Vector3d& newDeltaVel,
                                  Eigen::Vector3d& newAccBias, Eigen::Vector3d& newGyroBias) {
  const Eigen::Vector3d acc0 = RotationOf(deltaRot) * (a0 - accBias);
  const Eigen::Vector3d w = 0.5 * (w0 + w1) - gyroBias;
  const Eigen::Vector3d half = 0.5 * w * dt;
  // Multiplied on the right because the rates are measured in the body frame.
  newDeltaRot = deltaRot * Eigen::Quaterniond(1.0, half.x(), half.y(), half.z());
  // Each acceleration is rotated by the orientation at its own end, so that both are in the first
  // sample's frame before averaging.
  const Eigen::Vector3d acc1 = RotationOf(newDeltaRot) * (a1 - accBias);
  const Eigen::Vector3d acc = 0.5 * (acc0 + acc1);
  // Uses the velocity from the start of the interval: from rest, acc 2 and dt 0.1 give position
  // 0.01 and velocity 0.2.
  newDeltaPos = deltaPos + deltaVel * dt + 0.5 * acc * dt * dt;
  newDeltaVel = deltaVel + acc * dt;
  newAccBias = accBias;
  newGyroBias = gyroBias;
}

}  // namespace tamo_hand
