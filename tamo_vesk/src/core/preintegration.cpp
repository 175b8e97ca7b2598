// IMU pre-integration between two camera frames.
#include "core/preintegration.h"

#include "core/pose_math.h"

namespace tamo_hand {

// Accumulates the position, rotation and velocity change between two camera frames from IMU
// samples. The constructor stores the first sample as the left end of the first interval; each
// PushBack then integrates one interval and makes its sample the next left end.
PreIntegrationMeasurement::PreIntegrationMeasurement(double t0, const Eigen::Vector3d& acc0,
                                                     const Eigen::Vector3d& gyr0,
                                                     const Eigen::Vector3d& accelBias_,
                                                     const Eigen::Vector3d& gyroBias_,
                                                     const Eigen::Vector3d& gravity_)
    : lastTime(t0),
      gravity(gravity_),
      prevAccel(acc0),
      prevGyro(gyr0),
      accelBias(accelBias_),
      gyroBias(gyroBias_) {
  times.push_back(t0);
  accels.push_back(acc0);
  gyros.push_back(gyr0);
}

void PreIntegrationMeasurement::PushBack(double t, const Eigen::Vector3d& acc,
                                         const Eigen::Vector3d& gyr) {
  times.push_back(t);
  accels.push_back(acc);
  gyros.push_back(gyr);
  accelSum += acc;
  curAccel = acc;
  curGyro = gyr;

  const double dt = t - lastTime;
  // The old acceleration needs the old rotation, so this precedes the deltaQ update.
  const Eigen::Vector3d u0 = deltaQ * (prevAccel - accelBias);
  const Eigen::Vector3d w = 0.5 * (prevGyro + curGyro) - gyroBias;
  const double qa[4] = {deltaQ.x(), deltaQ.y(), deltaQ.z(), deltaQ.w()};
  // Small-angle quaternion in x, y, z, w order: 1 rad/s about z over 0.002 s gives z = 0.001.
  const double qb[4] = {w.x() * dt / 2.0, w.y() * dt / 2.0, w.z() * dt / 2.0, 1.0};
  double qn[4];
  QuaternionProduct(qn, qa, qb);
  Eigen::Quaterniond q1(qn[3], qn[0], qn[1], qn[2]);
  const double n = q1.norm();
  if (n != 0.0) q1.coeffs() /= n;
  const Eigen::Vector3d u1 = q1 * (curAccel - accelBias);
  const Eigen::Vector3d u = 0.5 * (u0 + u1);
  // Position must advance before velocity, because it uses the velocity at the interval's start.
  deltaP = deltaP + deltaV * dt + 0.5 * u * dt * dt;
  deltaV = deltaV + u * dt;
  deltaQ = q1;
  sumDt += dt;
  prevAccel = curAccel;
  prevGyro = curGyro;
  lastTime = t;
}

}  // namespace tamo_hand
