// Small closed-form camera trajectories for the tracking tests: resting, ramped acceleration,
// and sinusoidal turns and translations, each with exact derivatives.
#pragma once

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim/trajectory.h"

namespace orvel::test {

// Camera axes (x right, y down, z forward) into the world (y down) for a head turned by `angle`
// radians about the camera axis `axis`.
inline Eigen::Matrix3d Turned(const Eigen::Vector3d& axis, double angle) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// The head at rest at one attitude.
class RestingTrajectory final : public sim::Trajectory {
 public:
  RestingTrajectory(const Eigen::Matrix3d& R_world_cam, double duration)
      : R_(R_world_cam), duration_(duration) {}
  double Duration() const override { return duration_; }
  sim::TrajectorySample At(double t) const override {
    sim::TrajectorySample s;
    s.t = std::clamp(t, 0.0, duration_);
    s.R_world_cam = R_;
    return s;
  }

 private:
  Eigen::Matrix3d R_;
  double duration_;
};

// At rest at the origin until `start`, then an acceleration (world, m/s^2) that ramps up smoothly
// over `ramp` seconds and then stays constant, at a fixed attitude:
//   a(t) = a * s(u), u = (t - start) / ramp, s = 3u^2 - 2u^3 on [0, 1], 1 after.
class RampedAccelerationTrajectory final : public sim::Trajectory {
 public:
  RampedAccelerationTrajectory(const Eigen::Matrix3d& R_world_cam, const Eigen::Vector3d& a,
                               double start, double ramp, double duration)
      : R_(R_world_cam), a_(a), start_(start), ramp_(ramp), duration_(duration) {}
  double Duration() const override { return duration_; }
  sim::TrajectorySample At(double t) const override {
    sim::TrajectorySample s;
    s.t = std::clamp(t, 0.0, duration_);
    s.R_world_cam = R_;
    const double tau = s.t - start_;
    if (tau <= 0) return s;
    const double T = ramp_;
    double gain, vel, pos;  // s, its integral and its double integral
    if (tau < T) {
      const double u = tau / T;
      gain = 3 * u * u - 2 * u * u * u;
      vel = T * (u * u * u - u * u * u * u / 2);
      pos = T * T * (u * u * u * u / 4 - u * u * u * u * u / 10);
    } else {
      const double after = tau - T;
      gain = 1;
      vel = T / 2 + after;
      pos = T * T * (0.25 - 0.1) + T / 2 * after + 0.5 * after * after;
    }
    s.a_world = a_ * gain;
    s.v_world = a_ * vel;
    s.p_world_cam = a_ * pos;
    return s;
  }

 private:
  Eigen::Matrix3d R_;
  Eigen::Vector3d a_;
  double start_, ramp_, duration_;
};

// A turn of amplitude `turnAmplitude` (rad) at `turnHz` about a camera axis, on top of the base
// attitude, and a translation of amplitude `shift` (world, m) at `shiftHz`:
//   R(t) = R0 * Rot(axis, A sin(2 pi f t)),  p(t) = shift * sin(2 pi f' t).
class OscillationTrajectory final : public sim::Trajectory {
 public:
  struct Params {
    Eigen::Matrix3d R0 = Eigen::Matrix3d::Identity();
    Eigen::Vector3d turnAxis = Eigen::Vector3d::UnitY();
    double turnAmplitude = 0, turnHz = 1;
    Eigen::Vector3d shift = Eigen::Vector3d::Zero();
    double shiftHz = 1;
    double duration = 1;
  };
  explicit OscillationTrajectory(Params p) : p_(std::move(p)) { p_.turnAxis.normalize(); }
  double Duration() const override { return p_.duration; }
  sim::TrajectorySample At(double t) const override {
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    sim::TrajectorySample s;
    s.t = std::clamp(t, 0.0, p_.duration);
    const double wt = kTwoPi * p_.turnHz;
    const double angle = p_.turnAmplitude * std::sin(wt * s.t);
    const double rate = p_.turnAmplitude * wt * std::cos(wt * s.t);
    s.R_world_cam = p_.R0 * Turned(p_.turnAxis, angle);
    s.omega_cam = p_.turnAxis * rate;  // body rate of a turn about a fixed body axis
    const double ws = kTwoPi * p_.shiftHz;
    s.p_world_cam = p_.shift * std::sin(ws * s.t);
    s.v_world = p_.shift * ws * std::cos(ws * s.t);
    s.a_world = -p_.shift * ws * ws * std::sin(ws * s.t);
    return s;
  }

 private:
  Params p_;
};

}  // namespace orvel::test
