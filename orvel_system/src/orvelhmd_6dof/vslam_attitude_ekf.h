// Attitude EKF: a unit quaternion propagated with the gyroscope and corrected with the direction of
// gravity that the accelerometer sees, optionally with an estimate of the gyroscope's bias.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

// The quaternion's rotation R(q) takes IMU body axes (x right, y up, z back) into a world frame
// whose second axis points up: a resting, level headset reads a = (0, -1, 0) g once the
// accelerometer is negated. No lock of its own: only the IMU filter touches it, under the
// tracking system's lock.
//
// Gyroscope bias: a constructed filter takes the gyroscope as unbiased and is the plain quaternion
// filter. EnableBiasEstimation adds a bias state b (rad/s, IMU axes): the prediction turns by
// omega - b, and every correction whose accelerometer reading is close to 1 g moves b against
// the rotation that would carry the predicted gravity direction onto the measured one, integrated
// with a fixed gain. Gravity sees the two horizontal components of b; the component about the
// vertical is learnt only while the head is tilted.
class VSLAM_AttitudeEKF {
 public:
  using Matrix4d = Eigen::Matrix4d;
  using Matrix43d = Eigen::Matrix<double, 4, 3>;
  using Matrix34d = Eigen::Matrix<double, 3, 4>;

  static constexpr double kGravity = 9.8;  // m/s^2, this filter's own value
  static constexpr double kGyroSigma = 6.62888888888889e-5;
  static constexpr double kAccelSigma = 0.001078;

  VSLAM_AttitudeEKF();

  // Starts estimating the bias with the integral gain `gain` (rad/s of bias per rad of tilt
  // error per second) from corrections whose |a| is within `accelWindow` g of 1 g, the estimate
  // held within `limit` rad/s per axis. dt is that of the last prediction.
  void EnableBiasEstimation(double gain, double accelWindow, double limit);
  bool BiasEstimation() const { return biasGain_ > 0.0; }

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
  // Estimated gyroscope bias (rad/s, IMU axes); zero while not estimated.
  const Eigen::Vector3d& GyroBias() const { return bias_; }
  void SetGyroBias(const Eigen::Vector3d& b) { bias_ = b; }

  // The pieces of the two steps, for a quaternion q and a step of dt seconds.
  static Matrix4d Transition(const Eigen::Vector3d& omega, double dt);
  static Matrix43d NoiseJacobian(const Eigen::Quaterniond& q, double dt);
  // Predicted measurement: -g times the second row of R(q), m/s^2.
  static Eigen::Vector3d PredictedMeasurement(const Eigen::Quaterniond& q);
  static Matrix34d MeasurementJacobian(const Eigen::Quaterniond& q);

 private:
  Eigen::Quaterniond q_;
  Matrix4d P_;
  double biasGain_ = 0, biasAccelWindow_ = 0, biasLimit_ = 0;
  double lastDt_ = 0;
  Eigen::Vector3d bias_ = Eigen::Vector3d::Zero();
};
