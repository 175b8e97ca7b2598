// Analytic controller and head trajectories and the controllers' IMU readings.
#include "sim/controller_motion.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace orvel::sim {
namespace {

// Turns closed-form sine paths into a body's pose, velocity, acceleration and body rate at a time
// t, and those into gyro and accelerometer readings. Evaluate does the analytic work, and Hand and
// Head return its result directly until CarryWith sets a headset trajectory. After that the poses
// are composed from that trajectory, and a hand's rates come from differencing them. ExactImu
// builds on Hand, and Imu adds bias and noise to it. Queries depend on t, the paths and the
// carrier alone, so they may come in any order once the carrier is set.
constexpr double kTwoPi = 2.0 * M_PI;
constexpr double kGravity = 9.8;
// The step of the central differences that give a carried hand's rates (the headset trajectory
// is twice continuously differentiable; their error is far below the IMU's noise).
constexpr double kDifferenceStep = 1e-3;  // seconds

// The headset's axes as the controller tracking takes them (x up, y right, z forward) in the
// left camera's axes (x right, y down, z forward): the columns are the body axes.
Eigen::Matrix3d BodyInCamera() {
  Eigen::Matrix3d C;
  // Written row by row: body x (1, 0, 0) maps to (0, -1, 0), which is up in the camera's axes, and
  // body y maps to (1, 0, 0).
  C << 0, 1, 0, -1, 0, 0, 0, 0, 1;
  return C;
}

Eigen::Quaterniond AxisAngle(double angle, const Eigen::Vector3d& axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

int16_t ToCount(double value, double K, double B) {
  // Inverts value = K (raw - B): 0.5 rad/s with K 0.001 and B 2 gives 502. The clamp comes before
  // the cast because converting an out-of-range double to int16_t is undefined.
  const double raw = std::round(value / K + B);
  return int16_t(std::clamp(raw, -32768.0, 32767.0));
}

}  // namespace

ControllerImuCounts EncodeImu(const ControllerImuReading& r, const ControllerImuIntrinsics& k) {
  ControllerImuCounts c;
  for (int i = 0; i < 3; ++i) {
    c.gyro[i] = ToCount(r.gyro[i], k.gyroK[i], k.gyroB[i]);
    c.accel[i] = ToCount(r.accel[i], k.accelK[i], k.accelB[i]);
  }
  return c;
}

Eigen::Isometry3d BodyPose(const BodyState& s) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() = s.q_world_body.toRotationMatrix();
  T.translation() = s.p_world;
  return T;
}

ControllerMotion::ControllerMotion() : ControllerMotion(Options{}) {}

ControllerMotion::ControllerMotion(Options options) : options_(options) {
  const double a = options.amplitude;
  // Hands about 0.45 m below the eyes, 0.35 m in front, 0.2 m to each side; the head at 1.6 m.
  for (int h = 0; h < 2; ++h) {
    const double side = h == 0 ? -1.0 : 1.0;
    Path& p = paths_[h];
    p.centre = Eigen::Vector3d(1.15, side * 0.2, 0.35);
    p.amplitude = a * Eigen::Vector3d(0.08, 0.12, 0.06);
    // The right hand runs 10 % faster, 0.341 Hz against 0.31 Hz in x, so the hands drift in and
    // out of step.
    p.frequency = Eigen::Vector3d(0.31, 0.23, 0.41) * (1.0 + 0.1 * h);
    p.phase = Eigen::Vector3d(0.3, 1.1 + h, 2.0);
    p.base =
        AxisAngle(0.4 * side, Eigen::Vector3d::UnitX()) * AxisAngle(-0.6, Eigen::Vector3d::UnitY());
    p.axis1 = Eigen::Vector3d(0.2, 1.0, 0.1);
    p.axis2 = Eigen::Vector3d(1.0, -0.1, 0.3);
    p.angle1 = a * 0.6;
    p.angle2 = a * 0.4;
    p.frequency1 = 0.27 + 0.05 * h;
    p.frequency2 = 0.37;
  }
  Path& head = paths_[2];
  head.centre = Eigen::Vector3d(1.6, 0.0, 0.0);
  head.amplitude = Eigen::Vector3d(0.01, 0.05, 0.03) * (options.headMoves ? a : 0.0);
  head.frequency = Eigen::Vector3d(0.2, 0.13, 0.17);
  head.phase = Eigen::Vector3d(0.0, 0.5, 1.0);
  head.base = Eigen::Quaterniond::Identity();
  head.axis1 = Eigen::Vector3d::UnitX();
  head.axis2 = Eigen::Vector3d::UnitY();
  head.angle1 = options.headMoves ? a * 0.3 : 0.0;
  head.angle2 = options.headMoves ? a * 0.1 : 0.0;
  head.frequency1 = 0.11;
  head.frequency2 = 0.19;
  // The phases are not scaled, so the pose at t = 0 is the same for every rate.
  for (Path& p : paths_) {
    p.frequency *= options.rate;
    p.frequency1 *= options.rate;
    p.frequency2 *= options.rate;
  }
}

ControllerMotion::ControllerMotion(const Path& left, const Path& right, const Path& head,
                                   ControllerImuErrors errors)
    : paths_{left, right, head} {
  options_.errors = errors;
}

BodyState ControllerMotion::Evaluate(const Path& path, double t) const {
  BodyState s;
  s.t = t;
  for (int i = 0; i < 3; ++i) {
    const double w = kTwoPi * path.frequency[i];
    const double arg = w * t + path.phase[i];
    // The next two lines are the first and second derivatives of this one and must change with it.
    // An amplitude of 0.12 m at 0.23 Hz peaks at 0.17 m/s.
    s.p_world[i] = path.centre[i] + path.amplitude[i] * std::sin(arg);
    s.v_world[i] = path.amplitude[i] * w * std::cos(arg);
    s.a_world[i] = -path.amplitude[i] * w * w * std::sin(arg);
  }
  const double w1 = kTwoPi * path.frequency1, w2 = kTwoPi * path.frequency2;
  const double th1 = path.angle1 * std::sin(w1 * t), th2 = path.angle2 * std::sin(w2 * t);
  const double dth1 = path.angle1 * w1 * std::cos(w1 * t);
  const double dth2 = path.angle2 * w2 * std::cos(w2 * t);
  const Eigen::Vector3d n1 = path.axis1.normalized(), n2 = path.axis2.normalized();
  const Eigen::Quaterniond q2 = AxisAngle(th2, n2);
  // The burst: smooth step 3u^2 - 2u^3 of the angle, peak rate 1.5 burstAngle / burstDuration.
  double th3 = 0, dth3 = 0;
  // A zero duration means no burst and keeps the division below from being reached. Past the end u
  // stays 1, so the body keeps the full burstAngle with a rate of zero.
  if (path.burstDuration > 0 && t > path.burstStart) {
    const double u = std::min(1.0, (t - path.burstStart) / path.burstDuration);
    th3 = path.burstAngle * u * u * (3 - 2 * u);
    if (u < 1.0) dth3 = path.burstAngle * 6 * u * (1 - u) / path.burstDuration;
  }
  const Eigen::Vector3d n3 = path.burstAxis.normalized();
  const Eigen::Quaterniond q3 = AxisAngle(th3, n3);
  s.q_world_body = (path.base * AxisAngle(th1, n1) * q2 * q3).normalized();
  // Each turn's rate is carried into the final body axes by undoing the turns to its right in the
  // product above. The base is constant and adds nothing.
  s.omega_body = q3.inverse() * (q2.inverse() * (dth1 * n1) + dth2 * n2) + dth3 * n3;
  return s;
}

void ControllerMotion::CarryWith(std::shared_ptr<const Trajectory> headset) {
  carrier_ = std::move(headset);
}

// Needs carrier_ to be set; Hand and Head test it first.
Eigen::Isometry3d ControllerMotion::CarriedHead(double t) const {
  const TrajectorySample s = carrier_->At(t);
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() = s.R_world_cam * BodyInCamera();
  T.translation() = s.p_world_cam;
  return T;
}

Eigen::Isometry3d ControllerMotion::CarriedHand(int hand, double t) const {
  // The hand's pose relative to the path's head, placed on the carried head. A hand at (1.15, 0.2,
  // 0.35) under a level head at (1.6, 0, 0) ends up 0.45 m below, 0.2 m right and 0.35 m ahead of
  // the camera.
  return CarriedHead(t) * BodyPose(Evaluate(paths_[2], t)).inverse() *
         BodyPose(Evaluate(paths_[hand == 1 ? 0 : 1], t));
}

BodyState ControllerMotion::Hand(int hand, double t) const {
  if (!carrier_) return Evaluate(paths_[hand == 1 ? 0 : 1], t);
  // Central differences of the carried pose.
  const double h = kDifferenceStep;
  // The trajectory is also asked for 1 ms to either side, so at t = 0 for a time before its start.
  const Eigen::Isometry3d before = CarriedHand(hand, t - h), now = CarriedHand(hand, t),
                          after = CarriedHand(hand, t + h);
  BodyState s;
  s.t = t;
  s.q_world_body = Eigen::Quaterniond(now.linear()).normalized();
  s.p_world = now.translation();
  s.v_world = (after.translation() - before.translation()) / (2 * h);
  s.a_world = (after.translation() - 2 * now.translation() + before.translation()) / (h * h);
  // The turn from before to after in body axes, spanning 2h. With no rotation the angle is zero,
  // so the rate is zero whatever axis is returned.
  const Eigen::AngleAxisd turn(before.linear().transpose() * after.linear());
  s.omega_body = turn.axis() * turn.angle() / (2 * h);
  return s;
}

BodyState ControllerMotion::Head(double t) const {
  if (!carrier_) return Evaluate(paths_[2], t);
  const Eigen::Isometry3d T = CarriedHead(t);
  BodyState s;
  s.t = t;
  s.q_world_body = Eigen::Quaterniond(T.linear()).normalized();
  s.p_world = T.translation();
  return s;
}

ControllerImuReading ControllerMotion::ExactImu(int hand, double t) const {
  const BodyState s = Hand(hand, t);
  const Eigen::Vector3d up =
      carrier_ ? Eigen::Vector3d(-GravityWorld().normalized()) : Eigen::Vector3d::UnitX();
  ControllerImuReading r;
  r.gyro = s.omega_body;
  // A body at rest reads 9.8 along up, not zero: (9.8, 0, 0) for the identity orientation in the
  // x-up world.
  r.accel = s.q_world_body.inverse() * (s.a_world + kGravity * up);
  return r;
}

ControllerImuReading ControllerMotion::Imu(int hand, double t, uint64_t index) const {
  ControllerImuReading r = ExactImu(hand, t);
  const ControllerImuErrors& e = options_.errors;
  r.gyro += e.gyroBias;
  r.accel += e.accelBias;
  if (e.gyroNoise > 0 || e.accelNoise > 0) {
    // index * 2 + hand differs for every sample and hand: 1 and 2 for sample 0, 3 and 4 for sample
    // 1. A fresh generator per call makes the noise independent of call order.
    std::mt19937_64 gen(e.seed * 0x9E3779B97F4A7C15ull ^ (index * 2 + uint64_t(hand)));
    std::normal_distribution<double> normal(0.0, 1.0);
    // The gyro draws are made even when gyroNoise is zero, so the accelerometer's noise does not
    // depend on that setting.
    for (int i = 0; i < 3; ++i) r.gyro[i] += e.gyroNoise * normal(gen);
    for (int i = 0; i < 3; ++i) r.accel[i] += e.accelNoise * normal(gen);
  }
  return r;
}

}  // namespace orvel::sim
