// Pose fusion filter and heuristic suppression: the edge cases with exact numbers, and the
// covariance kept symmetric and floored through random operation sequences.
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "orvelhmd_6dof/vslam_pose_filter.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Matrix6d = VSLAM_PoseFilter::Matrix6d;

// Covariance without correlations, in the filter's state order: position in rows 0-2, velocity in
// rows 3-5.
Matrix6d Diag(double p, double v) {
  Matrix6d P = Matrix6d::Zero();
  P.diagonal() << p, p, p, v, v, v;
  return P;
}

// The expected result of one measurement update with effective noise Re (full gain unless
// `gated`), computed here from the filter's state before it.
struct Expected {
  Vector3d p, v;
  Matrix6d P;
};
Expected UpdateWith(const Vector3d& p, const Vector3d& v, const Matrix6d& P, const Vector3d& z,
                    const Matrix3d& Re, bool gated, double verticalWeight = 1.0) {
  // Only position is measured, so H = [I 0]: H P H^T is the top left block of P, and P H^T is its
  // first three columns.
  const Matrix3d S = P.topLeftCorner<3, 3>() + Re;
  // The lower half of K comes from the velocity-position block of P. Without that correlation a
  // position measurement would leave the velocity unchanged.
  const Eigen::Matrix<double, 6, 3> K = P.leftCols<3>() * S.inverse();
  const Vector3d y = z - p;
  // Gating shortens only the state correction, to 0.5 for position and 0.3 for velocity. The
  // covariance below still uses the full K.
  Expected e{p + (gated ? 0.5 : 1.0) * K.topRows<3>() * y,
             v + (gated ? 0.3 : 1.0) * K.bottomRows<3>() * y, Matrix6d()};
  // Scales only the vertical (y) change, after any gating: weight 0 keeps the old value and 1
  // takes the whole correction.
  e.p.y() = p.y() + verticalWeight * (e.p.y() - p.y());
  e.v.y() = v.y() + verticalWeight * (e.v.y() - v.y());
  Matrix6d IKH = Matrix6d::Identity();
  IKH.leftCols<3>() -= K;
  // The Joseph form stays symmetric and positive semidefinite for any gain, apart from rounding,
  // which the next line evens out. Neither the gate nor the vertical weight enters it.
  e.P = IKH * P * IKH.transpose() + K * Re * K.transpose();
  e.P = 0.5 * (e.P + Matrix6d(e.P.transpose()));
  // The floor goes on last, on the diagonal only, so it cannot disturb the symmetry.
  for (int i = 0; i < 6; ++i) e.P(i, i) = std::max(e.P(i, i), 1e-9);
  return e;
}

// Compares norms with a small tolerance, because the filter may do the same arithmetic in another
// order and round differently.
void ExpectState(const VSLAM_PoseFilter& f, const Expected& e) {
  EXPECT_LT((f.GetPosition() - e.p).norm(), 1e-14);
  EXPECT_LT((f.GetVelocity() - e.v).norm(), 1e-14);
  EXPECT_LT((f.GetCovariance() - e.P).norm(), 1e-14);
}

// A filter at the origin with P = I, moving (m = 0.1), visual weight 1, suppression as given, after
// one propagation of 0.1 s, so that position and velocity are correlated.
void Prepare(VSLAM_PoseFilter& f, bool suppression, double level) {
  // Reset must follow Initialize: Initialize leaves the small starting covariance Diag(0.001,
  // 0.01), and Reset replaces it with the identity while keeping position and initialised flag.
  // The propagation then makes the position-velocity block 0.1 * 1 = 0.1, and as the velocity is
  // zero the position stays at the origin.
  f.Initialize(Vector3d::Zero());
  f.Reset();
  f.SetMotionState(0.1, false);
  f.Suppression().SetEnabled(suppression);
  f.Suppression().SetLevel(level);
  f.Propagate(0.1);
}

TEST(PoseFilter, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(VSLAM_PoseFilter&)> check;
  };
  // The measurement noise before any scaling. The cases multiply it by the factor they expect and
  // hand the result to UpdateWith.
  const Matrix3d R = 10.0 * Matrix3d::Identity();
  const Case cases[] = {
      {"update on a never-initialised filter initialises it and returns zero",
       [](VSLAM_PoseFilter& f) {
         EXPECT_FALSE(f.IsInitialized());
         // The first measurement becomes the position itself, but the call returns zero, not that
         // position.
         EXPECT_EQ(f.Update(Vector3d(1, 2, 3)), Vector3d::Zero());
         EXPECT_TRUE(f.IsInitialized());
         EXPECT_EQ(f.GetPosition(), Vector3d(1, 2, 3));
         EXPECT_EQ(f.GetVelocity(), Vector3d::Zero());
         EXPECT_EQ(f.GetCovariance(), Diag(0.001, 0.01));
       }},
      {"propagate and blend do nothing before initialisation or with dt <= 0",
       [](VSLAM_PoseFilter& f) {
         f.Propagate(0.1);
         f.BlendVelocity(Vector3d(1, 0, 0), 0.1);
         EXPECT_EQ(f.GetCovariance(), Matrix6d::Identity());
         f.Initialize(Vector3d(1, 1, 1));
         // Gives the filter a nonzero velocity, so that a propagation wrongly run with the
         // negative dt would show as a moved position.
         f.BlendVelocity(Vector3d(0.1, 0, 0), 0.1);
         const Vector3d v = f.GetVelocity();
         const Matrix6d P = f.GetCovariance();
         for (double dt : {0.0, -0.01}) {
           f.Propagate(dt);
           f.BlendVelocity(Vector3d(1, 0, 0), dt);
         }
         EXPECT_EQ(f.GetPosition(), Vector3d(1, 1, 1));
         EXPECT_EQ(f.GetVelocity(), v);
         EXPECT_EQ(f.GetCovariance(), P);
       }},
      {"propagate moves p by v dt and adds dt Q_pp only",
       [](VSLAM_PoseFilter& f) {
         f.Initialize(Vector3d::Zero());
         f.SetVisualWeight(0.5);
         f.BlendVelocity(Vector3d(0.2, 0, 0), 0.1);  // v = 0.5 * 2 m/s
         const Matrix6d P0 = f.GetCovariance();
         f.Propagate(0.01);
         EXPECT_LT((f.GetPosition() - Vector3d(0.01, 0, 0)).norm(), 1e-15);
         Matrix6d F = Matrix6d::Identity();
         F.topRightCorner<3, 3>() = 0.01 * Matrix3d::Identity();
         Matrix6d expected = F * P0 * F.transpose();
         // The first 0.01 is dt, the second the position noise per second. The velocity block gets
         // nothing here; its noise enters in BlendVelocity.
         expected.topLeftCorner<3, 3>() += 0.01 * 0.01 * Matrix3d::Identity();
         EXPECT_LT((f.GetCovariance() - expected).norm(), 1e-15);
       }},
      {"innovation of length 2: noise times 21, half and 0.3 gains",
       [&](VSLAM_PoseFilter& f) {
         Prepare(f, false, 0.0);
         const Vector3d p = f.GetPosition(), v = f.GetVelocity();
         const Matrix6d P = f.GetCovariance();
         // The position is still the origin, so the innovation is exactly 2 m long, beyond the 1 m
         // gate. The enlarged noise goes into both the gain and the covariance.
         const Vector3d z(0, 2, 0);
         const Expected e = UpdateWith(p, v, P, z, 21.0 * R, true);
         const Vector3d fused = f.Update(z);
         EXPECT_EQ(fused, f.GetPosition());
         ExpectState(f, e);
       }},
      {"innovation of exactly 1 m takes the full gain",
       [&](VSLAM_PoseFilter& f) {
         Prepare(f, false, 0.0);
         // Expected values have to be computed before Update, which overwrites the state they are
         // read from. The gate opens only above 1 m, so at the limit itself neither the noise nor
         // the gain changes.
         const Expected e = UpdateWith(f.GetPosition(), f.GetVelocity(), f.GetCovariance(),
                                       Vector3d(1, 0, 0), R, false);
         f.Update(Vector3d(1, 0, 0));
         ExpectState(f, e);
       }},
      {"stationary: noise times min(1 + 500 c, 100) above 5 mm",
       [&](VSLAM_PoseFilter& f) {
         Prepare(f, false, 0.0);
         f.SetMotionState(0.1, true);
         const Vector3d z(0.1, 0, 0);
         const Expected e =
             UpdateWith(f.GetPosition(), f.GetVelocity(), f.GetCovariance(), z, R * 51.0, false);
         f.Update(z);
         ExpectState(f, e);
       }},
      {"moving with low variance: noise times min(1 + 300 c, 50) above 4 cm",
       [&](VSLAM_PoseFilter& f) {
         Prepare(f, false, 0.0);
         f.SetMotionState(0.0, false);
         const Vector3d z(0, 0, 0.1);
         const Expected e =
             UpdateWith(f.GetPosition(), f.GetVelocity(), f.GetCovariance(), z, R * 31.0, false);
         f.Update(z);
         ExpectState(f, e);
       }},
      {"visual weight 0.01 multiplies the noise by 100; NaN stores 1",
       [&](VSLAM_PoseFilter& f) {
         Prepare(f, false, 0.0);
         // The noise is divided by the weight: R / 0.01 = 100 R, where an unclamped 0.001 would
         // give 1000 R. The 1 cm innovation keeps the distance factors out of the result.
         f.SetVisualWeight(0.001);  // clamped to 0.01
         const Vector3d z(0.01, 0, 0);
         const Expected e =
             UpdateWith(f.GetPosition(), f.GetVelocity(), f.GetCovariance(), z, R * 100.0, false);
         f.Update(z);
         ExpectState(f, e);
         f.SetVisualWeight(std::numeric_limits<double>::quiet_NaN());
         // Computed after the first update, so the second expectation starts from the first one's
         // result.
         const Expected e2 =
             UpdateWith(f.GetPosition(), f.GetVelocity(), f.GetCovariance(), z, R, false);
         f.Update(z);
         ExpectState(f, e2);
       }},
      {"suppression at level 1: vertical noise times 51, vertical state kept",
       [&](VSLAM_PoseFilter& f) {
         Prepare(f, true, 1.0);
         Matrix3d Re = R;
         // Only the y axis is made noisier. The factors here and in the next case, 51 at level 1
         // and 9 at level 0.4, both fit 1 + 50 * level^2.
         Re(1, 1) *= 51.0;
         const Vector3d z(0.02, 0.03, 0.01);
         const Expected e =
             UpdateWith(f.GetPosition(), f.GetVelocity(), f.GetCovariance(), z, Re, false, 0.0);
         f.Update(z);
         ExpectState(f, e);
         // Exact equality holds because with weight 0 the zero start value is kept, not merely
         // approached.
         EXPECT_EQ(f.GetPosition().y(), 0.0);
         EXPECT_EQ(f.GetVelocity().y(), 0.0);
       }},
      {"suppression at level 0.4: vertical noise times 9, weight 1 - 0.1/0.7",
       [&](VSLAM_PoseFilter& f) {
         Prepare(f, true, 0.4);
         Matrix3d Re = R;
         Re(1, 1) *= 9.0;
         const Vector3d z(0.02, 0.03, 0.01);
         // The weight falls in a line from 1 at level 0.3 to 0 at level 1: at 0.4 it is 1 - 0.1 /
         // 0.7, about 0.857.
         const Expected e = UpdateWith(f.GetPosition(), f.GetVelocity(), f.GetCovariance(), z, Re,
                                       false, 1.0 - 0.1 / 0.7);
         f.Update(z);
         ExpectState(f, e);
       }},
      {"suppression disabled is neutral at any level",
       [&](VSLAM_PoseFilter& f) {
         Prepare(f, false, 1.0);
         const Vector3d z(0.02, 0.03, 0.01);
         const Expected e =
             UpdateWith(f.GetPosition(), f.GetVelocity(), f.GetCovariance(), z, R, false);
         f.Update(z);
         ExpectState(f, e);
         f.BlendVelocity(Vector3d(0, 0.1, 0), 0.1);
         // The visual weight of 1 is limited to 0.8 in the blend, and the measured velocity is 0.1
         // m / 0.1 s = 1 m/s. Even at stored level 1 nothing is damped.
         EXPECT_NEAR(f.GetVelocity().y(), 0.2 * e.v.y() + 0.8 * 1.0, 1e-15);
       }},
      {"zero displacement: velocity times 0.3 stationary, 0.9 moving",
       [](VSLAM_PoseFilter& f) {
         f.Initialize(Vector3d::Zero());
         f.SetVisualWeight(0.8);
         f.BlendVelocity(Vector3d(0.1, -0.2, 0.3), 0.1);
         const Vector3d v = f.GetVelocity();
         EXPECT_LT((v - 0.8 * Vector3d(1, -2, 3)).norm(), 1e-15);
         f.BlendVelocity(Vector3d::Zero(), 0.1);
         // With no displacement the old velocity decays instead of being blended with a measured
         // zero, which at weight 0.8 would leave only 0.2 of it.
         EXPECT_LT((f.GetVelocity() - 0.9 * v).norm(), 1e-15);
         f.SetMotionState(0, true);
         const Matrix6d P = f.GetCovariance();
         f.BlendVelocity(Vector3d(1e-7, 0, 0), 0.1);  // below 1e-6 m counts as none
         // Both decays multiply: 0.9 * 0.3 = 0.27 of the velocity saved above.
         EXPECT_LT((f.GetVelocity() - 0.27 * v).norm(), 1e-15);
         // The velocity noise enters at a tenth while stationary.
         Matrix6d expected = P;
         // Three equal factors: dt, the velocity noise per second and the tenth used while
         // stationary, together 0.001 on each velocity variance.
         expected.bottomRightCorner<3, 3>() += 0.1 * 0.1 * 0.1 * Matrix3d::Identity();
         EXPECT_LT((f.GetCovariance() - expected).norm(), 1e-15);
       }},
      {"blend weight clamped to [0.1, 0.8]",
       [](VSLAM_PoseFilter& f) {
         f.Initialize(Vector3d::Zero());
         f.SetVisualWeight(1.0);
         f.BlendVelocity(Vector3d(0.1, 0, 0), 0.1);
         EXPECT_NEAR(f.GetVelocity().x(), 0.8, 1e-15);
         // Initialising again clears the velocity; otherwise the 0.8 from before would give 0.9 *
         // 0.8 + 0.1 = 0.82 below.
         f.Initialize(Vector3d::Zero());
         f.SetVisualWeight(0.02);
         f.BlendVelocity(Vector3d(0.1, 0, 0), 0.1);
         EXPECT_NEAR(f.GetVelocity().x(), 0.1, 1e-15);
       }},
      {"suppression at level 1 zeroes the measured vertical velocity and damps the rest",
       [](VSLAM_PoseFilter& f) {
         f.Initialize(Vector3d::Zero());
         f.SetVisualWeight(0.8);
         f.BlendVelocity(Vector3d(0, 0.1, 0), 0.1);  // v_y = 0.8
         f.Suppression().SetLevel(1.0);
         f.BlendVelocity(Vector3d(0.1, 0.1, 0), 0.1);
         EXPECT_NEAR(f.GetVelocity().x(), 0.8, 1e-15);
         // The old 0.8 keeps its share of 0.2, the measured vertical part counts as zero, and the
         // damping is applied last: 0.16 * 0.717, about 0.115. The horizontal velocity above is
         // not damped.
         EXPECT_NEAR(f.GetVelocity().y(), 0.2 * 0.8 * std::exp(-0.1 / 0.3), 1e-15);
         f.Suppression().SetLevel(0.75);  // t = 0.5
         f.BlendVelocity(Vector3d(0, 0.1, 0), 0.1);
         // Half suppression lets half of the measured 1 m/s through: 0.2 * 0.115 + 0.8 * 0.5 is
         // about 0.423. Damping at half the rate then multiplies by 0.846, giving about 0.358.
         const double vy = 0.2 * 0.2 * 0.8 * std::exp(-0.1 / 0.3) + 0.8 * 0.5;
         EXPECT_NEAR(f.GetVelocity().y(), vy * std::exp(-0.5 * 0.1 / 0.3), 1e-15);
       }},
      {"SetLevel clamps; NaN stores 1",
       [](VSLAM_PoseFilter& f) {
         auto& s = f.Suppression();
         s.SetLevel(1.7);
         EXPECT_EQ(s.Level(), 1.0);
         EXPECT_EQ(s.GetNoiseFactor(), 51.0);
         EXPECT_EQ(s.GetUpdateWeight(), 0.0);
         s.SetLevel(-0.2);
         EXPECT_EQ(s.Level(), 0.0);
         // The level was 0 just before, so the 1 read back must come from the NaN. An unusable
         // level thus means full suppression.
         s.SetLevel(std::numeric_limits<double>::quiet_NaN());
         EXPECT_EQ(s.Level(), 1.0);
         // The lower end of the ramp: up to here the update weight is still 1.
         s.SetLevel(0.3);
         EXPECT_EQ(s.GetUpdateWeight(), 1.0);
         s.SetEnabled(false);
         // The enabled flag neutralises the factors but does not block or change the stored level.
         s.SetLevel(0.9);  // stored even while disabled
         EXPECT_EQ(s.Level(), 0.9);
         EXPECT_EQ(s.GetNoiseFactor(), 1.0);
         EXPECT_EQ(s.GetUpdateWeight(), 1.0);
       }},
      {"a lost frame's reset keeps the position and the initialised flag",
       [](VSLAM_PoseFilter& f) {
         f.Initialize(Vector3d(0.5, 0, 0));
         f.BlendVelocity(Vector3d(0.1, 0, 0), 0.1);
         f.Reset();
         EXPECT_TRUE(f.IsInitialized());
         EXPECT_EQ(f.GetPosition(), Vector3d(0.5, 0, 0));
         EXPECT_EQ(f.GetVelocity(), Vector3d::Zero());
         // Reset widens the covariance to the identity, not to the Diag(0.001, 0.01) of a first
         // measurement, so the next update corrects the kept position more strongly.
         EXPECT_EQ(f.GetCovariance(), Matrix6d::Identity());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new filter for each case, so no level, weight or motion state carries over and the cases
    // can be reordered.
    VSLAM_PoseFilter filter;
    c.check(filter);
  }
}

// Mixes all the operations with a fixed seed and checks the covariance after each step, so a
// failure names the run and the step that broke it.
TEST(PoseFilter, CovarianceSymmetricAndFlooredUnderRandomOperations) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> op(0, 7);
  for (int run = 0; run < 6; ++run) {
    VSLAM_PoseFilter f;
    f.Initialize(Vector3d::Zero());
    f.Reset();
    for (int step = 0; step < 1500; ++step) {
      switch (op(rng)) {
        case 0:
        case 1:
          // dt lies between 0 and 0.002 s. Two of the eight operation numbers lead here, so
          // propagation is the commonest step.
          f.Propagate(0.001 * (1.0 + u(rng)));
          break;
        case 2:
          f.BlendVelocity(0.02 * Vector3d(u(rng), u(rng), u(rng)), 0.033 * (1.0 + 0.5 * u(rng)));
          break;
        case 3:
          // About one measurement in twenty is scaled by 3 and can pass the 1 m gate; the others
          // lie within 5 cm of the origin on each axis.
          f.Update(Vector3d(u(rng), u(rng), u(rng)) * (u(rng) > 0.9 ? 3.0 : 0.05));
          break;
        case 4:
          f.SetMotionState(0.1 * (1.0 + u(rng)), u(rng) > 0.5);
          break;
        case 5:
          // Weights from -0.5 to 1.5 reach past both ends of the valid range, so the clamping is
          // exercised too; the suppression level below is drawn the same way.
          f.SetVisualWeight(u(rng) + 0.5);
          break;
        case 6:
          f.Suppression().SetLevel(u(rng) + 0.5);
          f.Suppression().SetEnabled(u(rng) > -0.5);
          break;
        case 7:
          // Only about one in forty of these draws resets, which leaves the covariance long
          // stretches to evolve between resets.
          if (u(rng) > 0.95) f.Reset();
          break;
      }
      const Matrix6d P = f.GetCovariance();
      ASSERT_TRUE(P.allFinite()) << run << ":" << step;
      // Symmetry is required bit for bit, without a tolerance.
      ASSERT_EQ(P, Matrix6d(P.transpose())) << run << ":" << step;
      for (int i = 0; i < 6; ++i) ASSERT_GE(P(i, i), 1e-9) << run << ":" << step;
      if (step % 100 == 0) {
        // A positive diagonal does not rule out a negative eigenvalue. The solver reads only one
        // triangle, so it relies on the symmetry checked above, and the tolerance grows with the
        // norm of P to allow for rounding. Checking every 100th step gives 15 decompositions per
        // run.
        ASSERT_GT(Eigen::SelfAdjointEigenSolver<Matrix6d>(P).eigenvalues().minCoeff(),
                  -1e-12 * std::max(1.0, P.norm()));
      }
    }
  }
}

}  // namespace
