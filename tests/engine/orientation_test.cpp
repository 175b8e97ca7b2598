// Gyro orientation estimator against known rotations, still-period bias, and IMU windows.
#include <gtest/gtest.h>

#include <cmath>

#include "core/imu_frame.h"
#include "core/orientation_estimator.h"

namespace {

using tamo_hand::ImuFrame;
using tamo_hand::InterpolateImuWindow;
using tamo_hand::OrientationEstimator;

constexpr uint64_t kMs = 1000000;

double AngleBetween(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return a.angularDistance(b);
}

TEST(OrientationEstimator, ConstantRateAboutZ) {
  for (double rate : {1.0, 0.1}) {
    OrientationEstimator est;
    for (int i = 0; i <= 1000; ++i)
      est.Update(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, rate), 5 * kMs + i * kMs);
    const Eigen::Quaterniond expected(Eigen::AngleAxisd(rate, Eigen::Vector3d::UnitZ()));
    EXPECT_LT(AngleBetween(est.Attitude(), expected), 1e-6) << rate;
    EXPECT_FALSE(est.BiasValid());
  }
}

// Non-commuting motion with a closed-form attitude: q(t) = Rz(a t) Ry(b t), whose body rate is
// Ry(b t)^T (0, 0, a) + (0, b, 0).
TEST(OrientationEstimator, FollowsKnownRotationSequence) {
  const double a = 1.3, b = -0.7;
  OrientationEstimator est;
  const int n = 2000;  // 2 s at 1 kHz
  for (int i = 0; i <= n; ++i) {
    const double t = i * 1e-3;
    const Eigen::Matrix3d Ry =
        Eigen::AngleAxisd(b * t, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Vector3d w = Ry.transpose() * Eigen::Vector3d(0, 0, a) + Eigen::Vector3d(0, b, 0);
    est.Update(Eigen::Vector3d::Zero(), w, 1000 * kMs + static_cast<uint64_t>(i) * kMs);
  }
  const double T = n * 1e-3;
  const Eigen::Quaterniond expected =
      Eigen::Quaterniond(Eigen::AngleAxisd(a * T, Eigen::Vector3d::UnitZ())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(b * T, Eigen::Vector3d::UnitY()));
  // The second sample takes a first-order step; the rest fourth order.
  EXPECT_LT(AngleBetween(est.Attitude(), expected), 1e-5);
  EXPECT_NEAR(est.Attitude().norm(), 1.0, 1e-12);
}

TEST(OrientationEstimator, StillBiasAndItsUse) {
  OrientationEstimator est;
  const Eigen::Vector3d still(0.01, 0, 0);
  for (int i = 1; i <= 5; ++i) {
    est.Update(Eigen::Vector3d::Zero(), still, i * kMs);
    EXPECT_FALSE(est.BiasValid()) << i;
  }
  est.Update(Eigen::Vector3d::Zero(), still, 6 * kMs);
  ASSERT_TRUE(est.BiasValid());
  EXPECT_TRUE(est.Bias().isApprox(still, 1e-12));
  const Eigen::Quaterniond settled = est.Attitude();
  for (int i = 7; i < 200; ++i) est.Update(Eigen::Vector3d::Zero(), still, i * kMs);
  EXPECT_LT(AngleBetween(est.Attitude(), settled), 1e-12);  // no more drift

  // A moving sample clears the flag; the old bias is still subtracted afterwards.
  est.Update(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 2.0), 200 * kMs);
  EXPECT_FALSE(est.BiasValid());
  EXPECT_TRUE(est.Bias().isApprox(still, 1e-12));
  // The following still samples are corrected to zero; once the moving sample has left the
  // integration window the attitude holds (it would turn by 1e-5 rad per sample otherwise).
  est.Update(Eigen::Vector3d::Zero(), still, 201 * kMs);
  est.Update(Eigen::Vector3d::Zero(), still, 202 * kMs);
  const Eigen::Quaterniond held = est.Attitude();
  for (int i = 203; i <= 209; ++i) est.Update(Eigen::Vector3d::Zero(), still, i * kMs);
  EXPECT_FALSE(est.BiasValid());
  EXPECT_LT(AngleBetween(est.Attitude(), held), 1e-12);

  // After Reset the next sample leaves the attitude at identity whatever it reads.
  est.Reset();
  est.Update(Eigen::Vector3d::Zero(), Eigen::Vector3d(3, 2, 1), 300 * kMs);
  EXPECT_TRUE(est.Attitude().coeffs().isApprox(Eigen::Vector4d(0, 0, 0, 1)));
  EXPECT_FALSE(est.BiasValid());
}

// The moving thresholds are inclusive: |ws| >= 0.05 or a deviation from the window mean >= 0.03.
TEST(OrientationEstimator, MovingThresholdsAreInclusive) {
  const double rateLimit = static_cast<double>(0.05f), devLimit = static_cast<double>(0.03f);
  struct Case {
    Eigen::Vector3d smoothed;  // the smoothed rate of the probe sample (window of zeros before)
    bool moving;
  } cases[] = {
      {{rateLimit, 0, 0}, true},
      {{devLimit, 0, 0}, true},
      {{std::nextafter(devLimit, 0.0), 0, 0}, false},
  };
  for (const auto& c : cases) {
    OrientationEstimator est;
    for (int i = 1; i <= 6; ++i)
      est.Update(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), i * kMs);
    ASSERT_TRUE(est.BiasValid());
    // ws = 0.5 w + 0.5 * (newest entry = 0): w = 2 ws, exact in binary.
    est.Update(Eigen::Vector3d::Zero(), 2.0 * c.smoothed, 7 * kMs);
    EXPECT_EQ(est.BiasValid(), !c.moving) << c.smoothed.x();
  }
}

TEST(OrientationEstimator, NonIncreasingTimeIsSkipped) {
  OrientationEstimator est;
  for (int i = 1; i <= 100; ++i)
    est.Update(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 1), i * kMs);
  const Eigen::Quaterniond before = est.Attitude();
  est.Update(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 1), 50 * kMs);   // older
  est.Update(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 1), 100 * kMs);  // repeated
  EXPECT_EQ(est.SkippedSamples(), 2u);
  EXPECT_TRUE(est.Attitude().coeffs().isApprox(before.coeffs()));
  est.Update(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 1), 101 * kMs);
  const Eigen::Quaterniond expected(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()));
  EXPECT_LT(AngleBetween(est.Attitude(), expected), 1e-6);
}

ImuFrame Sample(double timeMs, float value) {
  ImuFrame f;
  f.hand = 2;
  f.time = timeMs;
  f.accel = {value, 2 * value, 3 * value};
  f.gyro = {-value, 0, value};
  f.poseB = {0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f};
  return f;
}

TEST(ImuWindow, CutsAndInterpolates) {
  const std::vector<ImuFrame> history = {Sample(10, 1), Sample(12, 2), Sample(14, 3),
                                         Sample(16, 4)};
  std::vector<ImuFrame> w(3);

  // Interior window: interpolated ends and the samples between.
  InterpolateImuWindow(w, 11, 15, history);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].time, 11.0);
  EXPECT_NEAR(w[0].accel[0], 1.5f, 1e-5);
  EXPECT_EQ(w[0].hand, 2);
  EXPECT_EQ(w[0].referenceTime, -1.0);
  EXPECT_EQ(w[0].poseB[6], 1.0f);  // interpolated frames carry identity poses
  EXPECT_EQ(w[1].time, 12.0);
  EXPECT_EQ(w[1].poseB[6], 0.5f);  // copies stay whole
  EXPECT_EQ(w[3].time, 15.0);
  EXPECT_NEAR(w[3].gyro[2], 3.5f, 1e-5);

  // t0 on a sample: the interpolated start frame with that sample's values, then the sample.
  InterpolateImuWindow(w, 10, 12, history);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].time, 10.0);
  EXPECT_NEAR(w[0].accel[0], 1.0f, 1e-5);
  EXPECT_EQ(w[1].time, 10.0);
  EXPECT_EQ(w[2].time, 12.0);
  EXPECT_EQ(w[3].time, 12.0);

  // t1 beyond the history: the last sample's values stamped with t1.
  InterpolateImuWindow(w, 15, 20, history);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2].time, 20.0);
  EXPECT_EQ(w[2].accel[0], 4.0f);

  InterpolateImuWindow(w, 0, 100, {Sample(10, 1)});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].time, 10.0);

  InterpolateImuWindow(w, 0, 100, {});
  EXPECT_TRUE(w.empty());
}

}  // namespace
