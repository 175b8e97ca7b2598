// Attitude EKF: quaternion propagation with the gyroscope, gravity-direction correction.
#include "orvelhmd_6dof/vslam_attitude_ekf.h"

#include <Eigen/LU>
#include <cmath>

VSLAM_AttitudeEKF::VSLAM_AttitudeEKF()
    : q_(Eigen::Quaterniond::Identity()), P_(1e-12 * Matrix4d::Identity()) {}

VSLAM_AttitudeEKF::Matrix4d VSLAM_AttitudeEKF::Transition(const Eigen::Vector3d& omega, double dt) {
  const double h = dt / 2.0;
  const double wx = omega.x(), wy = omega.y(), wz = omega.z();
  Matrix4d Omega;
  Omega << 0, -wx, -wy, -wz, wx, 0, wz, -wy, wy, -wz, 0, wx, wz, wy, -wx, 0;
  return Matrix4d::Identity() + h * Omega;
}

VSLAM_AttitudeEKF::Matrix43d VSLAM_AttitudeEKF::NoiseJacobian(const Eigen::Quaterniond& q,
                                                              double dt) {
  const double h = dt / 2.0;
  const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
  Matrix43d G;
  G << -x, -y, -z, w, -z, y, z, w, -x, -y, x, w;
  return h * G;
}

Eigen::Vector3d VSLAM_AttitudeEKF::PredictedMeasurement(const Eigen::Quaterniond& q) {
  const Eigen::Matrix3d R = q.toRotationMatrix();
  return -kGravity * Eigen::Vector3d(R(1, 0), R(1, 1), R(1, 2));
}

VSLAM_AttitudeEKF::Matrix34d VSLAM_AttitudeEKF::MeasurementJacobian(const Eigen::Quaterniond& q) {
  const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
  Matrix34d H;
  H << -z, -y, -x, -w, -w, x, -y, z, x, w, -z, -y;
  return (2.0 * kGravity) * H;
}

void VSLAM_AttitudeEKF::EnableBiasEstimation(double gain, double accelWindow, double limit) {
  biasGain_ = gain;
  biasAccelWindow_ = accelWindow;
  biasLimit_ = limit;
}

void VSLAM_AttitudeEKF::Predict(const Eigen::Vector3d& omegaMeasured, double dt) {
  // The rate with the estimated bias taken out (exactly the measurement while it is zero).
  const Eigen::Vector3d omega = omegaMeasured - bias_;
  lastDt_ = dt;
  // Both Jacobians are taken at the quaternion before propagation.
  const Matrix4d Phi = Transition(omega, dt);
  const Matrix43d G = NoiseJacobian(q_, dt);

  const double theta = omega.norm() * dt;
  if (theta > 1e-12) {
    const Eigen::Vector3d axis = omega / omega.norm();
    const double s = std::sin(theta / 2.0);
    const Eigen::Quaterniond dq(std::cos(theta / 2.0), s * axis.x(), s * axis.y(), s * axis.z());
    q_ = q_ * dq;
    const double n = q_.norm();
    if (n > 0.0) q_.coeffs() /= n;
  }

  const double gyroVar = std::pow(kGyroSigma, 2);
  P_ = Phi * P_ * Phi.transpose() + gyroVar * (G * G.transpose());
}

void VSLAM_AttitudeEKF::Correct(const Eigen::Vector3d& a) {
  const double norm = a.norm();
  if (norm < 1e-9) return;
  const Eigen::Vector3d z = kGravity * a / norm;
  const Eigen::Vector3d h = PredictedMeasurement(q_);
  if (biasGain_ > 0.0 && std::abs(norm - 1.0) < biasAccelWindow_) {
    // Tilt error in IMU axes: the rotation taking the measured gravity direction onto the
    // predicted one is the error of the integrated rate, so the bias follows its integral.
    const Eigen::Vector3d error = (z / kGravity).cross(h / kGravity);
    bias_ -= biasGain_ * lastDt_ * error;
    bias_ = bias_.cwiseMax(-biasLimit_).cwiseMin(biasLimit_);
  }
  const Matrix34d H = MeasurementJacobian(q_);

  const double accelVar = std::pow(kAccelSigma, 2);
  const Eigen::Matrix3d S = H * P_ * H.transpose() + accelVar * Eigen::Matrix3d::Identity();
  // Eigen inverts a fixed 3x3 matrix in closed form (cofactors over the determinant).
  const Matrix43d K = P_ * H.transpose() * S.inverse();
  const Eigen::Vector4d delta = K * (z - h);

  q_.w() += delta(0);
  q_.x() += delta(1);
  q_.y() += delta(2);
  q_.z() += delta(3);
  const double n = q_.norm();
  if (n > 0.0) q_.coeffs() /= n;

  P_ = (Matrix4d::Identity() - K * H) * P_;
}
