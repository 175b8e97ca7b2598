// IMU filter: sample check, stillness, delayed records, yaw correction, displacement, motion
// quality and the shake statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "orvelhmd_6dof/vslam_imu_filter.h"
#include "tests/tracking/scripted_trajectories.h"
#include "tests/tracking/tracking_test_util.h"

namespace {

using Eigen::Vector3d;
using orvel::test::Rad;

const Vector3d kLevel(0, -1, 0);  // negated accelerometer of a level, resting headset
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Everything a sample could change, to compare two filters or one filter before and after.
struct Snapshot {
  std::size_t records;
  Eigen::Matrix3d attitude;
  Eigen::Vector4d q;
  Eigen::Matrix4d P;
  int32_t countdown;
  Vector3d linear, bandPassed, bias, displacement;
  double quality, pendingYaw, level;
  bool operator==(const Snapshot&) const = default;
};
Snapshot Take(const VSLAM_ImuFilter& f) {
  return Snapshot{f.RecordCount(),
                  f.GetAttitude(),
                  f.AttitudeFilter().Attitude().coeffs(),
                  f.AttitudeFilter().Covariance(),
                  f.StillnessCountdown(),
                  f.LastLinearAcceleration(),
                  f.BandPassedAcceleration(),
                  f.AccelBias(),
                  f.GetDisplacement(0.3),
                  f.MotionQuality(),
                  f.PendingYaw(),
                  f.Statistics().GetLevel()};
}

// A slightly moving head, so that every part of the state is busy.
Vector3d WobbleA(int i) {
  return Vector3d(0.02 * std::sin(i * 0.05), -1.0, 0.01 * std::cos(i * 0.07));
}
Vector3d WobbleW(int i) {
  return Vector3d(5.0 * std::sin(i * 0.03), 2.0, -3.0 * std::cos(i * 0.02));
}

TEST(ImuFilter, CheckSampleRefusesWithExactLine) {
  struct Case {
    double dt;
    Vector3d a, w;
    const char* line;  // empty: accepted
  };
  const Case cases[] = {
      {0.0, kLevel, Vector3d::Zero(), "Invalid deltatime: 0\n"},
      {-0.001, kLevel, Vector3d::Zero(), "Invalid deltatime: -0.001\n"},
      {1.5, kLevel, Vector3d::Zero(), "Invalid deltatime: 1.5\n"},
      {1.0, kLevel, Vector3d::Zero(), ""},
      {0.001, Vector3d(0, -10.5, 0), Vector3d::Zero(), "Acceleration exceeds 10g\n"},
      {0.001, Vector3d(6, -8, 0), Vector3d::Zero(), ""},  // |a| = 10 exactly
      {0.001, kLevel, Vector3d(0, kInf, 0), "NaN detected in IMU data\n"},
      {0.001, Vector3d(kNaN, -1, 0), Vector3d::Zero(), "NaN detected in IMU data\n"},
      {0.001, kLevel, Vector3d(1200, 0, -1600.5), "Gyro rate exceeds 2000 deg/s\n"},
      {0.001, kLevel, Vector3d(1200, 0, -1600), ""},  // |w| = 2000 exactly
      // The first failing test writes its line, and only that one.
      {0.0, Vector3d(kNaN, 0, 0), Vector3d::Zero(), "Invalid deltatime: 0\n"},
      {0.001, Vector3d(0, -11, 0), Vector3d(0, kNaN, 0), "NaN detected in IMU data\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::ostringstream err;
    VSLAM_ImuFilter filter(err);
    const int result = filter.Update(c.dt, c.a, c.w);
    EXPECT_EQ(err.str(), c.line);
    EXPECT_EQ(result, *c.line ? -1 : 0);
    EXPECT_EQ(filter.RecordCount(), *c.line ? 0u : 1u);
  }
}

// A refused sample leaves everything but the last sample as it was: a filter that saw it goes on
// exactly like one that never did.
TEST(ImuFilter, RefusedSampleChangesNothingElse) {
  std::ostringstream errA, errB;
  VSLAM_ImuFilter a(errA), b(errB);
  for (int i = 0; i < 400; ++i) {
    a.Update(0.001, WobbleA(i), WobbleW(i));
    b.Update(0.001, WobbleA(i), WobbleW(i));
  }
  a.UpdateMotionQuality(Vector3d(0.01, 0, 0), 0.4);
  b.UpdateMotionQuality(Vector3d(0.01, 0, 0), 0.4);
  const Snapshot before = Take(a);
  EXPECT_EQ(a.Update(0.001, Vector3d(0, kNaN, 0), Vector3d::Zero()), -1);
  EXPECT_EQ(a.Update(0.001, Vector3d(0, -20, 0), Vector3d::Zero()), -1);
  EXPECT_EQ(a.Update(-1.0, kLevel, Vector3d::Zero()), -1);
  EXPECT_TRUE(Take(a) == before);
  for (int i = 400; i < 500; ++i) {
    a.Update(0.001, WobbleA(i), WobbleW(i));
    b.Update(0.001, WobbleA(i), WobbleW(i));
  }
  EXPECT_TRUE(Take(a) == Take(b));
}

// A first sample that is not finite must not leave the attitude not finite: the next good
// sample aligns the filter instead.
TEST(ImuFilter, NonFiniteFirstSampleDoesNotAlign) {
  const Vector3d tilted = Vector3d(0.3, -0.9, 0.2).normalized();
  for (const Vector3d& bad : {Vector3d(kNaN, -1, 0), Vector3d(0, -kInf, 0)}) {
    std::ostringstream err;
    VSLAM_ImuFilter filter(err);
    EXPECT_EQ(filter.Update(0.001, bad, Vector3d::Zero()), -1);
    EXPECT_EQ(err.str(), "NaN detected in IMU data\n");
    EXPECT_TRUE(filter.AttitudeFilter().Attitude().coeffs().allFinite());
    ASSERT_EQ(filter.Update(0.001, tilted, Vector3d::Zero()), 0);
    // Aligned on the good sample: R(q) takes the measured direction onto (0, -1, 0).
    const Eigen::Matrix3d R = filter.AttitudeFilter().Attitude().toRotationMatrix();
    EXPECT_LT((R * tilted - Vector3d(0, -1, 0)).norm(), 1e-9);
  }
  {  // A finite first sample refused for its interval still aligns, as before.
    std::ostringstream err;
    VSLAM_ImuFilter filter(err);
    EXPECT_EQ(filter.Update(0.0, tilted, Vector3d::Zero()), -1);
    const Eigen::Matrix3d R = filter.AttitudeFilter().Attitude().toRotationMatrix();
    EXPECT_LT((R * tilted - Vector3d(0, -1, 0)).norm(), 1e-12);
  }
  {  // A zero first reading aligns to identity.
    std::ostringstream err;
    VSLAM_ImuFilter filter(err);
    filter.Update(0.001, Vector3d::Zero(), Vector3d::Zero());
    EXPECT_EQ(filter.AttitudeFilter().Attitude().coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  }
  {  // Upside down: opposite directions still give a half turn.
    std::ostringstream err;
    VSLAM_ImuFilter filter(err);
    filter.Update(0.001, Vector3d(0, 1, 0), Vector3d::Zero());
    const Eigen::Matrix3d R = filter.AttitudeFilter().Attitude().toRotationMatrix();
    EXPECT_LT((R * Vector3d(0, 1, 0) - Vector3d(0, -1, 0)).norm(), 1e-9);
  }
}

// The sample at which the head first counts as still (1-based), or 0 when it never does.
struct StillnessRun {
  double k;
  Vector3d a;
  int spikeAt;  // a gyroscope spike at this sample (0: none)
};
std::vector<int> StillSamples(const StillnessRun& run, int samples) {
  std::ostringstream err;
  VSLAM_ImuFilter filter(err);
  filter.SetNoiseFactor(run.k);
  std::vector<int> firsts;
  bool wasStill = false;
  for (int i = 1; i <= samples; ++i) {
    const Vector3d w = i == run.spikeAt ? Vector3d(50, 0, 0) : Vector3d::Zero();
    filter.Update(0.001, run.a, w);
    const bool still = filter.StillnessCountdown() == 0;
    if (still && !wasStill) firsts.push_back(i);
    wasStill = still;
  }
  return firsts;
}

TEST(ImuFilter, StillnessCountdown) {
  // Windows full at sample 20, whose quiet result starts the countdown at 299.
  EXPECT_EQ(StillSamples({1.0, kLevel, 0}, 1000), std::vector<int>{319});
  // One noisy sample restarts the count; it stays in the 20-sample window until sample 420.
  EXPECT_EQ(StillSamples({1.0, kLevel, 400}, 1000), (std::vector<int>{319, 719}));
  EXPECT_EQ(StillSamples({1.0, kLevel, 100}, 1000), std::vector<int>{419});
  // |mean a| off by 0.03 g: too much for k = 1, within the thresholds relaxed by k = 3.
  EXPECT_EQ(StillSamples({1.0, Vector3d(0, -1.03, 0), 0}, 1000), std::vector<int>{});
  EXPECT_EQ(StillSamples({3.0, Vector3d(0, -1.03, 0), 0}, 1000), std::vector<int>{319});

  // The record of sample 319 is the first marked stationary.
  std::ostringstream err;
  VSLAM_ImuFilter filter(err);
  for (int i = 1; i <= 333; ++i) filter.Update(0.001, kLevel, Vector3d::Zero());
  EXPECT_FALSE(filter.GetDelayedState().stationary);  // record of sample 318
  filter.Update(0.001, kLevel, Vector3d::Zero());
  EXPECT_TRUE(filter.GetDelayedState().stationary);  // record of sample 319
}

TEST(ImuFilter, DelayedStateIsTheSixteenthNewestRecord) {
  std::ostringstream err;
  VSLAM_ImuFilter filter(err);
  const Vector3d tilted = Vector3d(0, -1, 0.3).normalized();
  for (int i = 0; i < 15; ++i) filter.Update(0.001, tilted, Vector3d::Zero());
  VSLAM_ImuRecord r = filter.GetDelayedState();
  EXPECT_EQ(r.attitude, Eigen::Matrix3d::Identity());
  EXPECT_EQ(r.motionVariance, 0.0);
  EXPECT_EQ(r.gyroMean, 0.0);
  EXPECT_EQ(r.accelMean, 0.0);
  EXPECT_FALSE(r.stationary);
  EXPECT_EQ(r.motionQuality, 0.0);

  filter.Update(0.001, tilted, Vector3d::Zero());
  r = filter.GetDelayedState();
  EXPECT_EQ(r.motionQuality, 1.0);  // the score of the first record
  EXPECT_GT(orvel::test::AngleBetween(r.attitude, Eigen::Matrix3d::Identity()), 0.25);
  EXPECT_EQ(r.motionVariance, 0.0);  // statistics need full windows

  // With full windows, the record carries the window statistics of its sample.
  for (int i = 0; i < 40; ++i)
    filter.Update(0.001, tilted * (i % 2 ? 1.1 : 0.9), Vector3d(0, 0, 4));
  for (int i = 0; i < 15; ++i) filter.Update(0.001, tilted, Vector3d::Zero());
  r = filter.GetDelayedState();                // the last of the 40 alternating samples
  EXPECT_NEAR(r.motionVariance, 0.01, 1e-12);  // |a| alternates 0.9 and 1.1
  EXPECT_NEAR(r.accelMean, 1.0, 1e-12);
  EXPECT_NEAR(r.gyroMean, 4.0, 1e-12);
}

TEST(ImuFilter, YawCorrectionStepsAndWraps) {
  // M turns the tracking frame about its vertical by theta: the pending yaw is -theta, in
  // (-pi, pi]; each update removes pending * (1 - e^-dt), at most 3 degrees per second.
  struct Case {
    double theta, dt, pending, step;
  };
  const Case cases[] = {
      {-0.01, 0.001, 0.01, 0.01 * (1 - std::exp(-0.001))},  // ~9.995e-6
      {-1.0, 0.01, 1.0, 0.01 * 0.05235987901687622},        // the limit, 5.236e-4
      {1.0, 0.01, -1.0, -0.01 * 0.05235987901687622},
      {3.0, 0.001, -3.0, -0.001 * 0.05235987901687622},
      {3.3, 0.001, 2 * M_PI - 3.3, 0.001 * 0.05235987901687622},
      {-3.3, 0.001, 3.3 - 2 * M_PI, -0.001 * 0.05235987901687622},
  };
  const Eigen::Matrix3d tilt = orvel::test::Turned(Vector3d(1, 0, 1), 0.4);
  const Vector3d a =
      -(Eigen::Matrix3d(orvel::sim::ImuFromCamera()) * tilt.transpose() * Vector3d(0, -1, 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theta);
    std::ostringstream err;
    VSLAM_ImuFilter filter(err);
    for (int i = 0; i < 5; ++i) filter.Update(0.001, a, Vector3d::Zero());
    filter.CorrectYaw(orvel::test::Turned(Vector3d::UnitY(), c.theta));
    EXPECT_NEAR(filter.PendingYaw(), c.pending, 1e-9);
    filter.Update(c.dt, a, Vector3d::Zero());
    EXPECT_NEAR(c.pending - filter.PendingYaw(), c.step, 1e-12);
  }

  // Over time the attitude turns onto M * A.
  std::ostringstream err;
  VSLAM_ImuFilter filter(err);
  for (int i = 0; i < 5; ++i) filter.Update(0.001, a, Vector3d::Zero());
  const Eigen::Matrix3d A0 = filter.GetAttitude();
  const Eigen::Matrix3d M = orvel::test::Turned(Vector3d::UnitY(), 0.01);
  filter.CorrectYaw(M);
  for (int i = 0; i < 6000; ++i) filter.Update(0.001, a, Vector3d::Zero());
  EXPECT_LT(orvel::test::AngleBetween(filter.GetAttitude(), M * A0), 0.01 * std::exp(-5.0));
  EXPECT_LT(std::abs(filter.PendingYaw()), 0.01 * std::exp(-5.0));
}

// Constant acceleration `a` on samples `dt` apart, with an optional gap after entry `gapAfter`.
orvel::vslam::MotionHistory History(const Vector3d& a, int entries, double dt, int gapAfter = -1,
                                    double gap = 0) {
  orvel::vslam::MotionHistory h;
  double clock = 0;
  for (int i = 0; i < entries; ++i) {
    h.Push({a, clock});
    clock += (i == gapAfter) ? gap : dt;
  }
  return h;
}

TEST(ImuFilter, DisplacementIntegration) {
  using orvel::vslam::IntegrateDisplacement;
  const Vector3d a(0.5, -2.0, 1.0);
  const double dt = 1.0 / 512;  // binary steps keep the window edges exact
  {  // Half a t^2, from the entry before the first one inside the window.
    const auto h = History(a, 256, dt);
    const double span = 0.25 + dt;
    EXPECT_LT((IntegrateDisplacement(h, 0.25) - 0.5 * a * span * span).norm(), 1e-12);
    // Windows beyond 0.3 s are cut to 0.3 s.
    EXPECT_EQ(IntegrateDisplacement(h, 5.0), IntegrateDisplacement(h, 0.3));
  }
  {  // A gap above 0.05 s integrates nothing but keeps the velocity.
    const auto h = History(a, 100, dt, 49, 32 * dt);
    const double t1 = 49 * dt, t2 = 49 * dt;  // before and after the gap
    const Vector3d expected = 0.5 * a * t1 * t1 + a * t1 * t2 + 0.5 * a * t2 * t2;
    EXPECT_LT((IntegrateDisplacement(h, 0.3) - expected).norm(), 1e-12);
  }
  {  // An interval of exactly 0.05 s is integrated.
    const auto h = History(a, 2, 0.05);
    EXPECT_LT((IntegrateDisplacement(h, 0.3) - 0.5 * a * 0.05 * 0.05).norm(), 1e-12);
  }
  {  // Equal clocks integrate nothing.
    const auto h = History(a, 10, 0.0);
    EXPECT_EQ(IntegrateDisplacement(h, 0.3), Vector3d::Zero());
  }
  // One entry, or a window that is not positive: zero.
  EXPECT_EQ(IntegrateDisplacement(History(a, 1, dt), 0.3), Vector3d::Zero());
  EXPECT_EQ(IntegrateDisplacement(History(a, 50, dt), 0.0), Vector3d::Zero());
  EXPECT_EQ(IntegrateDisplacement(History(a, 50, dt), -0.1), Vector3d::Zero());
  // The history keeps 256 entries: at 1 kHz a 0.3 s window reaches back 0.255 s only.
  const auto full = History(a, 400, 0.001);
  EXPECT_EQ(full.Size(), 256u);
  EXPECT_LT((IntegrateDisplacement(full, 0.3) - 0.5 * a * 0.255 * 0.255).norm(), 1e-9);
}

TEST(ImuFilter, MotionQualityScore) {
  std::ostringstream err;
  {  // Calls 0.6 s apart only store the position.
    VSLAM_ImuFilter filter(err);
    filter.UpdateMotionQuality(Vector3d::Zero(), 0.0);
    filter.UpdateMotionQuality(Vector3d(3, 0, 0), 0.6);
    EXPECT_EQ(filter.MotionQuality(), 1.0);
    filter.UpdateMotionQuality(Vector3d(3, 0, 0), 0.6005);  // under 1 ms: stored only
    EXPECT_EQ(filter.MotionQuality(), 1.0);
  }
  {  // A visual acceleration far above the inertial one: 0.3 score + 0.7 * 0.01 in one step;
     // then agreement brings it back slowly, 0.9 score + 0.1 * 1.
    VSLAM_ImuFilter filter(err);
    filter.UpdateMotionQuality(Vector3d::Zero(), 0.0);
    filter.UpdateMotionQuality(Vector3d(1, 0, 0), 0.1);
    EXPECT_DOUBLE_EQ(filter.MotionQuality(), 0.3 + 0.7 * 0.01);
    filter.UpdateMotionQuality(Vector3d(2, 0, 0), 0.2);  // same velocity: no jerk
    EXPECT_DOUBLE_EQ(filter.MotionQuality(), 0.9 * (0.3 + 0.7 * 0.01) + 0.1);
  }
  {  // At rest the inertial acceleration is zero (whatever the tilt), so a visual jerk of
     // 2 m/s^3 is not explained by it.
    VSLAM_ImuFilter filter(err);
    const Vector3d tilted = Vector3d(0.2, -0.9, 0.3).normalized();
    filter.UpdateMotionQuality(Vector3d::Zero(), 0.0);
    for (int i = 0; i < 100; ++i) filter.Update(0.001, tilted, Vector3d::Zero());
    filter.UpdateMotionQuality(Vector3d(0.02, 0, 0), 0.1);  // v = 0.2 m/s, jerk 2
    const double s = std::exp(-3.0 * (2.0 - 0.5));
    EXPECT_NEAR(filter.MotionQuality(), 0.3 + 0.7 * s, 1e-6);
  }
}

TEST(MotionStatistics, ShakeAndDriftOnSyntheticVerticalShake) {
  VSLAM_MotionStatistics stats;
  const double dt = 0.001;
  int i = 0;
  auto run = [&](double seconds, double v, double amplitude, bool still = false) {
    for (int n = 0; n < std::lround(seconds / dt); ++n, ++i) {
      stats.Update(v, amplitude * std::sin(2 * M_PI * 5.0 * i * dt), dt, still);
    }
  };
  // A strong shake about the vertical (5 Hz, 300 deg/s: every window of 50 to 100 samples has a
  // variance above 6000) with no vertical motion.
  double shakeAt = -1;
  for (int n = 0; n < 1000 && shakeAt < 0; ++n) {
    run(dt, 0.0, 300.0);
    if (stats.GetScores().shakeFlag) shakeAt = i * dt;
  }
  std::printf("[stats] shake flag after %.3f s\n", shakeAt);
  ASSERT_GT(shakeAt, 0.0);
  EXPECT_LT(shakeAt, 0.4);  // at least 50 samples, then 4 dt per sample up to 0.9
  auto s = stats.GetScores();
  EXPECT_GT(s.shake, 0.9);
  EXPECT_EQ(s.drift, 0.0);
  run(0.3, 0.0, 300.0);
  EXPECT_EQ(stats.GetScores().shake, 1.0);
  EXPECT_EQ(stats.GetLevel(), 1.0);

  // The integrated vertical acceleration drifts away from the latched reference: the drift
  // score rises and the level falls (steadiness is lost too).
  run(1.5, 1.0, 300.0);
  s = stats.GetScores();
  EXPECT_TRUE(s.shakeFlag);
  EXPECT_EQ(s.drift, 1.0);
  EXPECT_EQ(s.steadiness, 0.0);
  EXPECT_EQ(stats.GetLevel(), 0.0);

  // A still head clears the flag and decays the scores by 0.9 per sample.
  const double shake = stats.GetScores().shake;
  run(dt, 0.0, 0.0, true);
  s = stats.GetScores();
  EXPECT_FALSE(s.shakeFlag);
  EXPECT_DOUBLE_EQ(s.shake, 0.9 * shake);
  EXPECT_DOUBLE_EQ(s.drift, 0.9);
  EXPECT_EQ(s.referenceHeight, 0.0);

  // Without a shake, a quiet vertical axis is steady: s1 rises by 2 dt per sample.
  VSLAM_MotionStatistics quiet;
  for (int n = 0; n < 400; ++n) quiet.Update(0.01, 1.0, dt, false);
  EXPECT_NEAR(quiet.GetScores().steadiness, (400 - 49) * 2 * dt, 1e-9);
  EXPECT_NEAR(quiet.GetLevel(), (400 - 49) * 2 * dt, 1e-9);
}

}  // namespace
