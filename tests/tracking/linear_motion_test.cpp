// The IMU filter's linear acceleration on simulated headset samples: zero at rest at any
// attitude, a known acceleration in the tracking frame with its sign, displacement direction,
// and the shake level on a shaking head.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "orvelhmd_6dof/vslam_imu_filter.h"
#include "tests/tracking/scripted_trajectories.h"
#include "tests/tracking/tracking_test_util.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using orvel::test::Turned;

// The tracking frame differs from the simulated world by a turn about the vertical, fixed by the
// first sample's alignment: R_track_world from the filter's attitude of a resting head.
Matrix3d TrackFromWorld(const VSLAM_ImuFilter& filter, const Matrix3d& R_world_cam) {
  return filter.GetAttitude() * R_world_cam.transpose();
}

TEST(LinearMotion, ZeroAtRestAtAnyTilt) {
  struct Case {
    const char* name;
    Matrix3d R;
  };
  const Case cases[] = {
      {"level", Matrix3d::Identity()},
      {"pitched up 30", Turned(Vector3d::UnitX(), 0.52)},
      {"pitched down 60", Turned(Vector3d::UnitX(), -1.05)},
      {"rolled 45", Turned(Vector3d::UnitZ(), 0.785)},
      {"looking at the floor", Turned(Vector3d::UnitX(), -M_PI / 2)},
      {"yawed and tilted", Turned(Vector3d(0.4, 1.0, -0.7), 1.2)},
      {"upside down", Turned(Vector3d::UnitZ(), M_PI)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const orvel::test::RestingTrajectory rest(c.R, 10.0);
    std::ostringstream err;
    VSLAM_ImuFilter filter(err);
    double worst = 0;
    orvel::test::RunFilter(filter, rest, 0.0, 2.0, 0.001, [&](double) {
      worst = std::max(worst, filter.LastLinearAcceleration().norm());
    });
    std::printf("[rest] %-22s |g_w| max %.2e m/s^2, bias %.2e g\n", c.name, worst,
                filter.AccelBias().norm());
    EXPECT_LT(worst, 1e-4);  // single-precision samples
    // Still for 1.7 s: the bias learning averages a zero residual instead of saturating.
    EXPECT_EQ(filter.StillnessCountdown(), 0);
    EXPECT_LT(filter.AccelBias().norm(), 1e-6);
    // The attitude's vertical is the true one.
    EXPECT_LT(orvel::test::TiltError(filter.GetAttitude(), c.R), 1e-6);
  }
}

TEST(LinearMotion, KnownAccelerationInTrackingFrame) {
  struct Case {
    const char* name;
    Vector3d a_world;  // world y points down, like the tracking frame's
  };
  const Case cases[] = {{"right", {2, 0, 0}},       {"left", {-2, 0, 0}},   {"up", {0, -2, 0}},
                        {"down", {0, 2, 0}},        {"forward", {0, 0, 2}}, {"back", {0, 0, -2}},
                        {"oblique", {1, -1.5, 0.8}}};
  const Matrix3d attitudes[] = {Matrix3d::Identity(), Turned(Vector3d(1, 0.5, 1), 0.5)};
  for (const Matrix3d& R : attitudes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // At rest for 0.5 s, then a 10 ms ramp to a constant acceleration. Read shortly after: a
      // sustained horizontal acceleration slowly tilts the attitude (the accelerometer cannot
      // tell it from gravity), leaking into the estimate by about 5 % per 100 ms.
      const orvel::test::RampedAccelerationTrajectory trajectory(R, c.a_world, 0.5, 0.01, 1.0);
      std::ostringstream err;
      VSLAM_ImuFilter filter(err);
      Matrix3d R_track_world = Matrix3d::Identity();
      Vector3d measured = Vector3d::Zero();
      orvel::test::RunFilter(filter, trajectory, 0.0, 0.52, 0.001, [&](double t) {
        if (t < 0.5) R_track_world = TrackFromWorld(filter, R);
        measured = filter.LastLinearAcceleration();
      });
      // The tracking frame's vertical is the world's: upwards is -y in both.
      EXPECT_LT(orvel::test::TiltError(R_track_world, Matrix3d::Identity()), 1e-6);
      const Vector3d expected = R_track_world * c.a_world * (9.802 / 9.80665);
      const double error = (measured - expected).norm();
      std::printf("[accel] %-8s expected (%6.3f %6.3f %6.3f) measured (%6.3f %6.3f %6.3f)\n",
                  c.name, expected.x(), expected.y(), expected.z(), measured.x(), measured.y(),
                  measured.z());
      EXPECT_LT(error, 0.03 * c.a_world.norm());
      if (c.a_world.y() != 0) {
        EXPECT_EQ(measured.y() < 0, c.a_world.y() < 0);
      }
    }
  }
}

// Starting from rest, the short-term displacement points the way the head moves.
TEST(LinearMotion, DisplacementFollowsTheTranslation) {
  const Vector3d directions[] = {{1, 0, 0}, {-1, 0, 0}, {0, -1, 0},       {0, 1, 0},
                                 {0, 0, 1}, {0, 0, -1}, {0.6, -0.5, 0.62}};
  const Matrix3d attitudes[] = {Matrix3d::Identity(), Turned(Vector3d(0.2, 1, -0.4), 0.7)};
  for (const Matrix3d& R : attitudes) {
    for (const Vector3d& dir : directions) {
      SCOPED_TRACE(dir.transpose());
      const Vector3d a = 3.0 * dir.normalized();
      const orvel::test::RampedAccelerationTrajectory trajectory(R, a, 0.5, 0.05, 1.0);
      std::ostringstream err;
      VSLAM_ImuFilter filter(err);
      Matrix3d R_track_world = Matrix3d::Identity();
      orvel::test::RunFilter(filter, trajectory, 0.0, 0.6, 0.001, [&](double t) {
        if (t < 0.5) R_track_world = TrackFromWorld(filter, R);
      });
      const double window = 0.1;
      const Vector3d truth = R_track_world * (trajectory.At(0.6).p_world_cam -
                                              trajectory.At(0.6 - window).p_world_cam);
      const Vector3d d = filter.GetDisplacement(window);
      const double cosine = d.dot(truth) / (d.norm() * truth.norm());
      std::printf("[displacement] truth %.4f m, estimate %.4f m, cosine %.5f\n", truth.norm(),
                  d.norm(), cosine);
      EXPECT_GT(cosine, 0.999);
      // The band-pass shrinks it, and so does the stillness that holds it at zero until the
      // samples stop looking quiet (later for horizontal motion, which hardly changes |a|).
      EXPECT_GT(d.norm(), 0.5 * truth.norm());
      EXPECT_LT(d.norm(), truth.norm());
    }
  }
}

// Shaking the head about the vertical sets the shake flag of the motion statistics.
TEST(LinearMotion, ShakingHeadRaisesShakeLevel) {
  orvel::test::OscillationTrajectory::Params p;
  p.turnAxis = Vector3d::UnitY();
  p.turnAmplitude = 300.0 / (2 * M_PI * 5.0) * M_PI / 180.0;  // 300 deg/s peak at 5 Hz
  p.turnHz = 5.0;
  p.duration = 2.0;
  const orvel::test::OscillationTrajectory shake(p);
  std::ostringstream err;
  VSLAM_ImuFilter filter(err);
  double flagAt = -1;
  orvel::test::RunFilter(filter, shake, 0.0, 1.0, 0.001, [&](double t) {
    if (flagAt < 0 && filter.Statistics().GetScores().shakeFlag) flagAt = t;
  });
  std::printf("[shake] flag after %.3f s, level %.3f\n", flagAt, filter.Statistics().GetLevel());
  EXPECT_GT(flagAt, 0.0);
  EXPECT_LT(flagAt, 0.5);
  EXPECT_EQ(filter.Statistics().GetScores().shake, 1.0);
  EXPECT_EQ(filter.Statistics().GetLevel(), 1.0);
  EXPECT_EQ(filter.StillnessCountdown(), 300);
}

}  // namespace
