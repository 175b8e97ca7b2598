// Attitude EKF: a unit quaternion propagated with the gyroscope and corrected with the direction of
// gravity that the accelerometer sees.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

// The quaternion's rotation R(q) takes IMU body axes (x right, y up, z back) into a world frame
// whose second axis points up: a resting, level headset reads a = (0, -1, 0) g once the
// accelerometer is negated. No lock of its own: only the IMU filter touches it, under the
// tracking system's lock.
class VSLAM_AttitudeEKF {
 public:
  using Matrix4d = Eigen::Matrix4d;
  using Matrix43d = Eigen::Matrix<double, 4, 3>;
  using Matrix34d = Eigen::Matrix<double, 3, 4>;

  static constexpr double kGravity = 9.8;  // m/s^2, this filter's own value
  static constexpr double kGyroSigma = 6.62888888888889e-5;
  static constexpr double kAccelSigma = 0.001078;

  VSLAM_AttitudeEKF();

  // Propagates q and P with the angular rate omega (rad/s, IMU axes) over dt seconds.
  void Predict(const Eigen::Vector3d& omega, double dt);
  // Corrects q and P with the accelerometer vector a (g, already negated). A zero vector changes
  // nothing.
  void Correct(const Eigen::Vector3d& a);

  // The attitude, stored x, y, z, w. Written directly by the IMU filter's first-sample alignment
  // and yaw correction; P is kept as it is then.
  const Eigen::Quaterniond& Attitude() const { return q_; }
  void SetAttitude(const Eigen::Quaterniond& q) { q_ = q; }
  // Covariance over (w, x, y, z), scalar first, like every matrix below.
  const Matrix4d& Covariance() const { return P_; }

  // The pieces of the two steps, for a quaternion q and a step of dt seconds.
  static Matrix4d Transition(const Eigen::Vector3d& omega, double dt);
  static Matrix43d NoiseJacobian(const Eigen::Quaterniond& q, double dt);
  // Predicted measurement: -g times the second row of R(q), m/s^2.
  static Eigen::Vector3d PredictedMeasurement(const Eigen::Quaterniond& q);
  static Matrix34d MeasurementJacobian(const Eigen::Quaterniond& q);

 private:
  Eigen::Quaterniond q_;
  Matrix4d P_;
};
