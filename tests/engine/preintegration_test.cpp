// IMU pre-integration against closed-form motions.
#include "core/preintegration.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using tamo_hand::PreIntegrationMeasurement;

// Feeds constant or repeated IMU samples to the integrator and compares the accumulated rotation,
// velocity and displacement with values worked out by hand. Each test builds a record from a first
// sample and its time, then pushes later samples with absolute times, so the step length comes
// from the difference between neighbouring times. Gravity is only carried along: the expected
// deltas contain no gravity term.
const Eigen::Vector3d kZero = Eigen::Vector3d::Zero();
const Eigen::Vector3d kGravity(9.8015, 0, 0);

TEST(PreIntegration, FreshRecordAndRepeatedTime) {
  PreIntegrationMeasurement m(1.5, Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0.1, 0, 0), kZero,
                              kZero, kGravity);
  EXPECT_EQ(m.sumDt, 0.0);
  EXPECT_TRUE(m.deltaQ.coeffs().isApprox(Eigen::Vector4d(0, 0, 0, 1)));
  EXPECT_TRUE(m.deltaP.isZero());
  EXPECT_TRUE(m.deltaV.isZero());
  EXPECT_TRUE(m.accelSum.isZero());
  EXPECT_EQ(m.times.size(), 1u);
  EXPECT_EQ(m.gravity, kGravity);

  // The step is 1.5 - 1.5 = 0, so nothing is integrated, yet the sample is still stored. The sum
  // becomes (4, 5, 6) rather than (5, 7, 9) because the constructor's sample is not part of it.
  m.PushBack(1.5, Eigen::Vector3d(4, 5, 6), Eigen::Vector3d(0.1, 0, 0));
  EXPECT_TRUE(m.deltaP.isZero());
  EXPECT_TRUE(m.deltaV.isZero());
  EXPECT_TRUE(m.deltaQ.coeffs().isApprox(Eigen::Vector4d(0, 0, 0, 1)));
  EXPECT_EQ(m.times.size(), 2u);
  EXPECT_EQ(m.accelSum, Eigen::Vector3d(4, 5, 6));
}

TEST(PreIntegration, ConstantRateAndConstantForce) {
  PreIntegrationMeasurement rot(0.0, kZero, Eigen::Vector3d(0, 0, 1), kZero, kZero, kGravity);
  // Ten steps of 0.01 s at 1 rad/s turn 0.1 rad about z.
  for (int i = 1; i <= 10; ++i) rot.PushBack(0.01 * i, kZero, Eigen::Vector3d(0, 0, 1));
  EXPECT_NEAR(rot.deltaQ.angularDistance(
                  Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()))),
              0.0, 1e-6);
  EXPECT_NEAR(rot.sumDt, 0.1, 1e-12);

  const double T = 0.5;
  PreIntegrationMeasurement lin(0.0, Eigen::Vector3d(0, 0, 1), kZero, kZero, kZero, kGravity);
  for (int i = 1; i <= 50; ++i) lin.PushBack(T * i / 50, Eigen::Vector3d(0, 0, 1), kZero);
  EXPECT_TRUE(lin.deltaV.isApprox(Eigen::Vector3d(0, 0, T), 1e-12));
  EXPECT_TRUE(lin.deltaP.isApprox(Eigen::Vector3d(0, 0, T * T / 2), 1e-12));
  // The sum is not weighted by time: 50 pushed samples of 1 give 50, while the velocity is 0.5 and
  // the displacement 0.125.
  EXPECT_TRUE(lin.accelSum.isApprox(Eigen::Vector3d(0, 0, 50)));

  // A gyro bias equal to the reading keeps the rotation at identity.
  PreIntegrationMeasurement biased(0.0, kZero, Eigen::Vector3d(0.2, -0.1, 0.3), kZero,
                                   Eigen::Vector3d(0.2, -0.1, 0.3), kGravity);
  for (int i = 1; i <= 20; ++i) biased.PushBack(0.005 * i, kZero, Eigen::Vector3d(0.2, -0.1, 0.3));
  EXPECT_TRUE(biased.deltaQ.coeffs().isApprox(Eigen::Vector4d(0, 0, 0, 1)));
}

// Constant yaw rate w with a constant body-frame force (f, 0, 0): in the first body frame
// v(T) = f (sin wT / w, (1 - cos wT) / w, 0) and p(T) = f ((1 - cos wT) / w^2, (wT - sin wT) / w^2,
// 0).
TEST(PreIntegration, ClosedFormConstantRateMotion) {
  const double w = 2.0, f = 1.5, dt = 1e-3;
  const int n = 1000;
  const Eigen::Vector3d acc(f, 0, 0), gyr(0, 0, w);
  PreIntegrationMeasurement m(0.0, acc, gyr, kZero, kZero, kGravity);
  for (int i = 1; i <= n; ++i) m.PushBack(i * dt, acc, gyr);
  const double T = n * dt;
  const Eigen::Vector3d v(f * std::sin(w * T) / w, f * (1 - std::cos(w * T)) / w, 0);
  const Eigen::Vector3d p(f * (1 - std::cos(w * T)) / (w * w),
                          f * (w * T - std::sin(w * T)) / (w * w), 0);
  // Holding each step's force in its starting orientation would lag by about w * dt / 2 = 0.001
  // rad and miss this bound by roughly a thousandfold.
  EXPECT_LT((m.deltaV - v).norm(), 1e-6);
  EXPECT_LT((m.deltaP - p).norm(), 1e-6);
  EXPECT_NEAR(m.deltaQ.angularDistance(
                  Eigen::Quaterniond(Eigen::AngleAxisd(w * T, Eigen::Vector3d::UnitZ()))),
              0.0, 1e-6);
  EXPECT_NEAR(m.deltaQ.norm(), 1.0, 1e-12);

  // Accelerometer bias is removed before integration.
  PreIntegrationMeasurement b(0.0, acc + Eigen::Vector3d(0.3, 0, 0), gyr,
                              Eigen::Vector3d(0.3, 0, 0), kZero, kGravity);
  // With the bias left in, the force would be 1.8 instead of 1.5 and the velocity 20% too large.
  for (int i = 1; i <= n; ++i) b.PushBack(i * dt, acc + Eigen::Vector3d(0.3, 0, 0), gyr);
  EXPECT_LT((b.deltaV - v).norm(), 1e-6);
}

}  // namespace
