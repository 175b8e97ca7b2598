// The named test sequences: smooth camera trajectories with the scene and sensor events that go
// with them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/room_scene.h"
#include "sim/trajectory.h"

namespace orvel::sim {

// A sum of sinusoids a sin(2 pi f t + phase) plus smooth steps (quintic, C2), in motion time.
struct Sinusoid {
  double amplitude = 0, hz = 0, phase = 0;
};
struct SmoothStepMove {
  double t0 = 0, t1 = 0, delta = 0;  // moves by delta between t0 and t1
};
struct MotionChannel {
  double offset = 0;
  std::vector<Sinusoid> sines;
  std::vector<SmoothStepMove> steps;
};
struct TrajectoryShape {
  double duration = 10.0;
  MotionChannel position[3];  // world x, y (down), z; metres
  MotionChannel angle[3];     // yaw (about world y), pitch (camera x), roll (camera z); radians
  // Motion time slows to a stop over rampS before `from`, stands still until `to` and speeds up
  // again over rampS: the pose is exactly constant in between.
  std::vector<std::pair<double, double>> stillIntervals;
  double rampS = 0.5;
};

// R_world_cam = Ry(yaw) Rx(pitch) Rz(roll); analytic velocity, acceleration and body rate.
class SmoothTrajectory final : public Trajectory {
 public:
  explicit SmoothTrajectory(TrajectoryShape shape) : shape_(std::move(shape)) {}
  double Duration() const override { return shape_.duration; }
  TrajectorySample At(double t) const override;

 private:
  TrajectoryShape shape_;
};

// A trajectory played forwards and backwards without end: the motion time runs from 0 to the
// duration T and back as T/2 (1 - cos(pi t / T)), slowing to rest at each turn, so the motion stays
// twice continuously differentiable (the head moves up to pi/2 times as fast as in the original).
class BackAndForthTrajectory final : public Trajectory {
 public:
  explicit BackAndForthTrajectory(std::shared_ptr<const Trajectory> base)
      : base_(std::move(base)) {}
  double Duration() const override { return kDurationS; }
  TrajectorySample At(double t) const override;

  static constexpr double kDurationS = 1e7;  // "without end": about 115 days

 private:
  std::shared_ptr<const Trajectory> base_;
};

struct NamedSequence {
  std::string name;
  std::shared_ptr<const Trajectory> trajectory;
  SceneOptions scene;
  // Seconds during which the right lens is covered (dark image).
  std::optional<std::pair<double, double>> rightCovered;
  // Seconds during which the view is a plain wall only.
  std::optional<std::pair<double, double>> blankView;
};

// static, room-slow, room-walk, fast-turn, still-2s, blank-wall, cover-right, moving-box.
const std::vector<std::string>& SequenceNames();
// False for an unknown name. `seed` selects the textures.
bool MakeNamedSequence(const std::string& name, uint64_t seed, NamedSequence* out);

}  // namespace orvel::sim
