// The named test sequences.
#include "sim/named_sequences.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvel::sim {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;

// A value with its first and second time derivatives.
struct Jet {
  double v = 0, d1 = 0, d2 = 0;
};
Jet operator+(const Jet& f, const Jet& g) { return {f.v + g.v, f.d1 + g.d1, f.d2 + g.d2}; }

// 0 before t0, 1 after t1, the quintic 6x^5 - 15x^4 + 10x^3 between: C2 everywhere.
Jet SmoothStep(double t, double t0, double t1) {
  if (t <= t0) return {0, 0, 0};
  if (t >= t1) return {1, 0, 0};
  const double span = t1 - t0, x = (t - t0) / span;
  const double x2 = x * x, x3 = x2 * x;
  return {x3 * (10 - 15 * x + 6 * x2), 30 * x2 * (1 - x) * (1 - x) / span,
          60 * x * (1 - 3 * x + 2 * x2) / (span * span)};
}

// The integral of SmoothStep from t0 to t: 0 before t0, span (x^6 - 3x^5 + 2.5x^4) between, and
// span / 2 + (t - t1) after t1.
double SmoothStepIntegral(double t, double t0, double t1) {
  if (t <= t0) return 0;
  const double span = t1 - t0;
  if (t >= t1) return 0.5 * span + (t - t1);
  const double x = (t - t0) / span, x4 = x * x * x * x;
  return span * x4 * (x * x - 3 * x + 2.5);
}

// Motion time: runs with t, slows down smoothly (C2) before each still interval, stands still in
// it and speeds up again after it. tau' = 1 - down(t) + up(t).
Jet MotionTime(const TrajectoryShape& shape, double t) {
  Jet tau{t, 1, 0};
  for (const auto& [from, to] : shape.stillIntervals) {
    const Jet down = SmoothStep(t, from - shape.rampS, from);
    const Jet up = SmoothStep(t, to, to + shape.rampS);
    tau.v += -SmoothStepIntegral(t, from - shape.rampS, from) +
             SmoothStepIntegral(t, to, to + shape.rampS);
    tau.d1 += -down.v + up.v;
    tau.d2 += -down.d1 + up.d1;
  }
  return tau;
}

Jet Evaluate(const MotionChannel& c, double t) {
  Jet out{c.offset, 0, 0};
  for (const Sinusoid& s : c.sines) {
    const double w = 2 * kPi * s.hz, arg = w * t + s.phase;
    out = out + Jet{s.amplitude * std::sin(arg), s.amplitude * w * std::cos(arg),
                    -s.amplitude * w * w * std::sin(arg)};
  }
  for (const SmoothStepMove& m : c.steps) {
    const Jet st = SmoothStep(t, m.t0, m.t1);
    out = out + Jet{m.delta * st.v, m.delta * st.d1, m.delta * st.d2};
  }
  return out;
}

// f(tau(t)) with its derivatives in t.
Jet Compose(const Jet& f, const Jet& tau) {
  return {f.v, f.d1 * tau.d1, f.d2 * tau.d1 * tau.d1 + f.d1 * tau.d2};
}

Eigen::Matrix3d Rot(int axis, double angle) {
  return Eigen::AngleAxisd(angle, Eigen::Vector3d::Unit(axis)).toRotationMatrix();
}

// Gentle motion around the room centre: within 0.3 m, 0.3 m/s and 30 deg/s.
TrajectoryShape RoomSlow(double duration, double scale = 1.0) {
  TrajectoryShape s;
  s.duration = duration;
  s.position[0].sines = {{0.20 * scale, 0.10, 0.0}, {0.05 * scale, 0.23, 1.0}};
  s.position[1].sines = {{0.05 * scale, 0.13, 2.0}};
  s.position[2].sines = {{0.15 * scale, 0.08, 0.7}, {0.05 * scale, 0.17, 0.0}};
  s.angle[0].sines = {{15 * kDeg * scale, 0.12, 0.0}, {5 * kDeg * scale, 0.31, 1.0}};
  s.angle[1].sines = {{6 * kDeg * scale, 0.15, 0.4}};
  s.angle[2].sines = {{2 * kDeg * scale, 0.20, 0.0}};
  return s;
}

}  // namespace

TrajectorySample SmoothTrajectory::At(double tIn) const {
  const double t = std::clamp(tIn, 0.0, shape_.duration);
  const Jet tau = MotionTime(shape_, t);
  TrajectorySample s;
  s.t = t;
  for (int k = 0; k < 3; ++k) {
    const Jet p = Compose(Evaluate(shape_.position[k], tau.v), tau);
    s.p_world_cam[k] = p.v;
    s.v_world[k] = p.d1;
    s.a_world[k] = p.d2;
  }
  const Jet yaw = Compose(Evaluate(shape_.angle[0], tau.v), tau);
  const Jet pitch = Compose(Evaluate(shape_.angle[1], tau.v), tau);
  const Jet roll = Compose(Evaluate(shape_.angle[2], tau.v), tau);
  const Eigen::Matrix3d A = Rot(1, yaw.v), B = Rot(0, pitch.v), C = Rot(2, roll.v);
  s.R_world_cam = A * B * C;
  // R^T dR/dt = C^T B^T [e_y]x B C yaw' + C^T [e_x]x C pitch' + [e_z]x roll'.
  s.omega_cam = C.transpose() * B.transpose() * Eigen::Vector3d::UnitY() * yaw.d1 +
                C.transpose() * Eigen::Vector3d::UnitX() * pitch.d1 +
                Eigen::Vector3d::UnitZ() * roll.d1;
  return s;
}

TrajectorySample BackAndForthTrajectory::At(double tIn) const {
  const double t = std::clamp(tIn, 0.0, kDurationS);
  const double T = base_->Duration();
  if (!(T > 0.0)) return base_->At(0.0);
  const double phase = kPi * std::fmod(t, 2.0 * T) / T;
  const double tau = 0.5 * T * (1.0 - std::cos(phase));
  const double d1 = 0.5 * kPi * std::sin(phase);
  const double d2 = 0.5 * kPi * kPi / T * std::cos(phase);
  TrajectorySample s = base_->At(tau);
  s.a_world = s.a_world * d1 * d1 + s.v_world * d2;
  s.v_world *= d1;
  s.omega_cam *= d1;
  return s;  // s.t stays the sequence time shown (moving scene parts follow it)
}

const std::vector<std::string>& SequenceNames() {
  static const std::vector<std::string> names = {"static",      "room-slow", "room-walk",
                                                 "fast-turn",   "still-2s",  "blank-wall",
                                                 "cover-right", "moving-box"};
  return names;
}

bool MakeNamedSequence(const std::string& name, uint64_t seed, NamedSequence* out) {
  NamedSequence q;
  q.name = name;
  q.scene = DefaultRoom(seed);
  TrajectoryShape shape;
  if (name == "static") {
    shape.duration = 5.0;
  } else if (name == "room-slow") {
    shape = RoomSlow(20.0);
  } else if (name == "room-walk") {
    // Within 0.8 m/s and 90 deg/s; yaw 40, pitch 15, roll 5 degrees at most.
    shape.duration = 30.0;
    shape.position[0].sines = {{0.20, 0.23, 0.0}, {0.08, 0.41, 1.0}};
    shape.position[1].sines = {{0.04, 0.50, 0.3}, {0.02, 0.29, 2.0}};
    shape.position[2].sines = {{0.18, 0.19, 0.5}, {0.08, 0.37, 2.5}};
    shape.angle[0].sines = {{28 * kDeg, 0.17, 0.0}, {10 * kDeg, 0.37, 0.5}};
    shape.angle[1].sines = {{10 * kDeg, 0.21, 0.3}, {4 * kDeg, 0.53, 2.0}};
    shape.angle[2].sines = {{3 * kDeg, 0.30, 1.0}, {1.5 * kDeg, 0.70, 0.0}};
  } else if (name == "fast-turn") {
    // Yaw +-60 degrees at 0.25 Hz: mean rate 60 deg/s over whole periods.
    shape.duration = 8.0;
    shape.angle[0].sines = {{60 * kDeg, 0.25, 0.0}};
    shape.angle[1].sines = {{4 * kDeg, 0.5, 1.0}};
    shape.position[0].sines = {{0.05, 0.25, 0.0}};
  } else if (name == "still-2s") {
    // Motion, exactly still from 3 s to 5 s, motion again.
    shape = RoomSlow(8.0);
    shape.stillIntervals = {{3.0, 5.0}};
  } else if (name == "blank-wall") {
    // Starts looking at the textured left wall, turns to the plain front wall while walking up to
    // 0.45 m before it, faces nothing else for 1.5 s, then turns and walks back.
    shape.duration = 7.5;
    shape.angle[0].offset = -90 * kDeg;
    shape.angle[0].steps = {{0.8, 2.8, 90 * kDeg}, {4.3, 6.3, -90 * kDeg}};
    shape.angle[0].sines = {{2 * kDeg, 0.2, 0.0}};
    shape.position[2].steps = {{1.0, 2.8, 1.05}, {4.3, 6.1, -1.05}};
    shape.position[1].sines = {{0.01, 0.3, 0.0}};
    q.scene.plainBeyondZ = q.scene.roomMax.z() - 0.01;  // the front wall
    std::erase_if(q.scene.boxes, [](const SceneBox& b) { return b.max.z() > 1.0; });
    q.blankView = std::make_pair(2.8, 4.3);
  } else if (name == "cover-right") {
    shape = RoomSlow(6.0);
    q.rightCovered = std::make_pair(2.0, 3.5);
  } else if (name == "moving-box") {
    shape = RoomSlow(8.0, 0.5);
    SceneBox box;
    box.min = Eigen::Vector3d(-0.2, 0.3, 0.9);
    box.max = Eigen::Vector3d(0.2, 0.7, 1.2);
    box.swing = Eigen::Vector3d(0.4, 0.0, 0.0);
    box.swingHz = 0.2;
    q.scene.boxes.push_back(box);
  } else {
    return false;
  }
  q.trajectory = std::make_shared<SmoothTrajectory>(shape);
  *out = std::move(q);
  return true;
}

}  // namespace orvel::sim
