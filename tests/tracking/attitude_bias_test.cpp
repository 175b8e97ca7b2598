// Tilt against a gyroscope bias that nothing upstream removed: the attitude filter's bias state
// over two minutes of head motion from the named sequences, without vision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include "orvelhmd_6dof/vslam_imu_filter.h"
#include "sim/named_sequences.h"
#include "tests/tracking/tracking_test_util.h"

namespace {

using Eigen::Vector3d;
using orvel::test::Deg;

// A named sequence played back and forth, so that its head motion lasts as long as a run needs.
std::shared_ptr<const orvel::sim::Trajectory> Endless(const char* name) {
  orvel::sim::NamedSequence sequence;
  if (!orvel::sim::MakeNamedSequence(name, 1, &sequence)) return nullptr;
  return std::make_shared<orvel::sim::BackAndForthTrajectory>(sequence.trajectory);
}

struct TiltFigures {
  double p95 = 0, max = 0;  // degrees, from `from` seconds on
  Vector3d biasAt20;        // the filter's estimate after 20 s, degrees per second
};

// Runs the filter for `seconds` on the trajectory's samples with `errors` and, from second
// `extraFrom` on, `extraBias` (degrees per second) added to the gyroscope.
TiltFigures RunImu(const orvel::sim::Trajectory& trajectory,
                   const orvel::sim::ImuErrorModel& errors, double seconds, double from,
                   VSLAM_ImuFilter& filter, const Vector3d& extraBias = Vector3d::Zero(),
                   double extraFrom = 1e9) {
  TiltFigures out;
  std::vector<double> tilts;
  const double dt = 0.001;
  const int64_t n = std::llround(seconds / dt);
  for (int64_t i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) * dt;
    orvel::test::ImuInput in = orvel::test::InputAt(trajectory, t, errors);
    if (t >= extraFrom) in.w += extraBias;
    filter.Update(dt, in.a, in.w);
    const double tilt =
        Deg(orvel::test::TiltError(filter.GetAttitude(), trajectory.At(t).R_world_cam));
    if (t >= from) {
      tilts.push_back(tilt);
      out.max = std::max(out.max, tilt);
    }
    if (i == 20000) out.biasAt20 = filter.GyroBiasEstimate();
  }
  if (!tilts.empty()) {
    std::sort(tilts.begin(), tilts.end());
    out.p95 = tilts[tilts.size() * 95 / 100];
  }
  return out;
}

// Standing, slow turning, walking and fast turns (each played back and forth, which makes it up to
// pi/2 times as fast), with white noise and a constant gyroscope bias that the server's stillness
// step would leave (0.5 degrees per second, below its gate) or learn only at rest (1 degree per
// second, above it). Without the bias state such a bias tilts the view by its rate times the
// gravity correction's time constant of about 2 s, growing as the head turns. Walking's own
// accelerations tilt the estimate by up to 3 degrees with a perfect IMU (the gravity correction
// is as fast as before); the residual bias may add no more than half a degree to that, the
// larger one a degree.
TEST(AttitudeBias, TiltStaysBoundedOverTwoMinutes) {
  struct ErrorSet {
    const char* name;
    orvel::sim::ImuErrorModel errors;
    double from;   // seconds: the larger bias is learnt over the first ten
    double added;  // degrees the bias may add to the perfect IMU's worst tilt
  };
  const Vector3d residual(0.5, -0.5, 0.5), aboveGate(1.0, 0.8, -1.0);
  const ErrorSet sets[] = {
      {"bias below the gate", {0.07, 0.003, residual, Vector3d::Zero(), 3}, 0.0, 0.5},
      {"bias above the gate", {0.07, 0.003, aboveGate, Vector3d::Zero(), 4}, 10.0, 1.0},
  };
  for (const char* name : {"static", "room-slow", "room-walk", "fast-turn"}) {
    const auto trajectory = Endless(name);
    ASSERT_TRUE(trajectory) << name;
    std::ostringstream err;
    VSLAM_ImuFilter exact(err);
    const TiltFigures perfect = RunImu(*trajectory, {}, 120.0, 10.0, exact);
    std::printf("[attitude bias] %-10s %-20s tilt p95 %.3f max %.3f deg\n", name, "perfect",
                perfect.p95, perfect.max);
    for (const ErrorSet& set : sets) {
      SCOPED_TRACE(std::string(name) + ", " + set.name);
      VSLAM_ImuFilter filter(err);
      const TiltFigures f = RunImu(*trajectory, set.errors, 120.0, set.from, filter);
      std::printf("[attitude bias] %-10s %-20s tilt p95 %.3f max %.3f deg\n", name, set.name, f.p95,
                  f.max);
      EXPECT_LT(f.max, std::max(1.5, perfect.max + set.added));
      EXPECT_LT(f.p95, std::max(0.5, perfect.p95 + 0.5));
    }
    EXPECT_TRUE(err.str().empty()) << err.str();
  }
}

// The horizontal components of the bias (IMU x and z while the head is near level) are learnt from
// gravity within 20 s of slow head motion; after a step of the bias mid-run the estimate follows it
// within another 20 s and tilt stays bounded throughout.
TEST(AttitudeBias, EstimatesTheHorizontalBiasAndFollowsAStep) {
  for (const char* name : {"room-slow"}) {
    SCOPED_TRACE(name);
    const auto trajectory = Endless(name);
    ASSERT_TRUE(trajectory);
    const Vector3d bias(0.5, -0.4, -0.5), step(-0.8, 0.3, 0.6);
    const orvel::sim::ImuErrorModel errors{0.07, 0.003, bias, Vector3d::Zero(), 9};
    std::ostringstream err;
    VSLAM_ImuFilter filter(err);
    const TiltFigures before = RunImu(*trajectory, errors, 60.0, 0.0, filter);
    const Vector3d e20 = before.biasAt20 - bias;
    std::printf("[attitude bias] %s: estimate error after 20 s %.4f %.4f %.4f deg/s\n", name,
                e20.x(), e20.y(), e20.z());
    EXPECT_LT(std::abs(e20.x()), 0.05);
    EXPECT_LT(std::abs(e20.z()), 0.05);

    // The same filter on: the bias steps by `step` at 60 s.
    VSLAM_ImuFilter stepped(err);
    const TiltFigures after = RunImu(*trajectory, errors, 80.0, 0.0, stepped, step, 60.0);
    const Vector3d e80 = stepped.GyroBiasEstimate() - (bias + step);
    std::printf(
        "[attitude bias] %s: step: error 20 s after it %.4f %.4f %.4f deg/s, max tilt "
        "%.3f deg\n",
        name, e80.x(), e80.y(), e80.z(), after.max);
    EXPECT_LT(std::abs(e80.x()), 0.05);
    EXPECT_LT(std::abs(e80.z()), 0.05);
    EXPECT_LT(after.max, 1.5);
  }
}

}  // namespace
