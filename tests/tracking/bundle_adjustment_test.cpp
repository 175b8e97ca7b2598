// SE(3) exp/log and manifold oracles, the bundle adjustment's residuals and Jacobians, and its
// outlier pass.
#include <ceres/manifold.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "orvelhmd_6dof/se3_expmap.h"
#include "orvelhmd_6dof/vslam_bundle_adjustment.h"
#include "orvelhmd_log.h"

namespace {

namespace se3 = orvel::vslam::se3;
using Vector6d = Eigen::Matrix<double, 6, 1>;
using Block = std::array<double, 7>;

// The order is fx, fy, cx, cy, in pixels. The two focal lengths differ, so mixing up the axes
// changes the expected values.
const VSLAM_RectifiedIntrinsics kCamera{270.0, 265.0, 320.0, 240.0};

// The cross-product matrix: Hat(w) * v equals w × v. The closed forms below are built from it.
Eigen::Matrix3d Hat(const Eigen::Vector3d& w) {
  Eigen::Matrix3d W;
  W << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
  return W;
}

// A block stores the quaternion as x, y, z, w followed by the translation, while Eigen's
// constructor takes w first, hence x[3] in front.
Eigen::Matrix4d MatrixOf(const Block& x) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = Eigen::Quaterniond(x[3], x[0], x[1], x[2]).toRotationMatrix();
  T.topRightCorner<3, 1>() = Eigen::Vector3d(x[4], x[5], x[6]);
  return T;
}

// The quaternion's sign is whatever Eigen's conversion yields. Since q and -q are the same
// rotation, the tests compare poses as matrices and not as blocks.
Block BlockOf(const Eigen::Matrix4d& T) {
  Eigen::Quaterniond q(Eigen::Matrix3d(T.topLeftCorner<3, 3>()));
  return {q.x(), q.y(), q.z(), q.w(), T(0, 3), T(1, 3), T(2, 3)};
}

// Uses the transpose in place of a general inverse, which holds only while the upper left 3x3 part
// is a pure rotation.
Eigen::Matrix4d Inverse(const Eigen::Matrix4d& T) {
  Eigen::Matrix4d inv = Eigen::Matrix4d::Identity();
  inv.topLeftCorner<3, 3>() = T.topLeftCorner<3, 3>().transpose();
  inv.topRightCorner<3, 1>() = -T.topLeftCorner<3, 3>().transpose() * T.topRightCorner<3, 1>();
  return inv;
}

// The tangent vector has the rotation vector in its first three entries and the translational part
// in the last three, as TangentCases fills it.
Eigen::Matrix4d ExpMatrix(const Vector6d& xi) {
  Block x;
  se3::Exp(xi.data(), x.data());
  return MatrixOf(x);
}

// The angle is uniform between 0 and maxAngle, and the axis comes from three normal samples scaled
// to unit length, which favours no direction.
Eigen::Matrix4d RandomPose(std::mt19937& rng, double maxAngle = M_PI) {
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, maxAngle);
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(u(rng), Eigen::Vector3d(g(rng), g(rng), g(rng)).normalized()).matrix();
  T.topRightCorner<3, 1>() = Eigen::Vector3d(g(rng), g(rng), g(rng));
  return T;
}

// Rotation vectors of several magnitudes, across the series threshold and up to nearly pi.
std::vector<Vector6d> TangentCases(std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<Vector6d> cases;
  // The angles stop short of pi because Log returns the shorter rotation: a vector of length 3.5
  // would come back with length 2π - 3.5 and the opposite axis, and the round trips would fail.
  for (double angle : {0.0, 1e-9, 1e-5, 0.009, 0.011, 0.3, 1.5, 3.0}) {
    Vector6d xi;
    const Eigen::Vector3d axis = Eigen::Vector3d(g(rng), g(rng), g(rng)).normalized();
    xi.head<3>() = angle * axis;
    xi.tail<3>() = Eigen::Vector3d(g(rng), g(rng), g(rng));
    cases.push_back(xi);
  }
  return cases;
}

// Checks Exp against the textbook form, in which the translation is V * v with V = I + (1 - cos
// θ)/θ² W + (θ - sin θ)/θ³ W², then feeds the result to Log and expects the starting vector back.
TEST(Se3Expmap, ExpAndLogMatchClosedForms) {
  std::mt19937 rng(7);
  for (const Vector6d& xi : TangentCases(rng)) {
    const Eigen::Vector3d w = xi.head<3>();
    const double theta = w.norm();
    const Eigen::Matrix3d W = Hat(w);
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d V = Eigen::Matrix3d::Identity();
    // At zero there is no axis and both quotients are 0/0. R and V keep the identity, which is
    // their exact limit.
    if (theta > 0) {
      R = Eigen::AngleAxisd(theta, w / theta).matrix();
      V += (1 - std::cos(theta)) / (theta * theta) * W +
           (theta - std::sin(theta)) / (theta * theta * theta) * W * W;
    }
    const Eigen::Matrix4d T = ExpMatrix(xi);
    SCOPED_TRACE("theta " + std::to_string(theta));
    EXPECT_LT((T.topLeftCorner<3, 3>() - R).norm(), 1e-12);
    // V by its closed form only where that form is accurate; the series side is covered by the
    // round trip below and by the finite differences.
    if (theta == 0 || theta > 1e-3) {
      // For tiny angles the closed form loses its digits: at θ = 1e-9, cos θ rounds to 1, so (1 -
      // cos θ)/θ² gives 0 where the limit is 0.5.
      EXPECT_LT((T.topRightCorner<3, 1>() - V * xi.tail<3>()).norm(), 1e-9);
    }

    Vector6d back;
    const Block x = BlockOf(T);
    se3::Log(x.data(), back.data());
    EXPECT_LT((back - xi).norm(), 1e-9 * std::max(1.0, xi.norm()));
  }
}

TEST(Se3Expmap, LogTakesTheShorterRotationForEitherQuaternionSign) {
  std::mt19937 rng(8);
  for (int i = 0; i < 20; ++i) {
    const Eigen::Matrix4d T = RandomPose(rng);
    Block x = BlockOf(T), negated = x;
    // Negating the four quaternion entries leaves the rotation unchanged. Read naively, though, a
    // rotation by 0.5 rad would turn into one by 2π - 0.5, so Log has to settle the sign first.
    for (int k = 0; k < 4; ++k) negated[k] = -negated[k];
    Vector6d a, b;
    se3::Log(x.data(), a.data());
    se3::Log(negated.data(), b.data());
    EXPECT_LT((a - b).norm(), 1e-12);
    EXPECT_LE(a.head<3>().norm(), M_PI + 1e-12);
    EXPECT_LT((ExpMatrix(a) - T).norm(), 1e-9);
  }
}

// Checks both directions: Minus undoes Plus for a given step, and Plus applied to the difference
// of two poses leads from the first to the second. Together with the left-hand update this makes
// Minus(y, x) the logarithm of y·x⁻¹.
TEST(Se3Expmap, PlusAndMinusRoundTrip) {
  std::mt19937 rng(9);
  const se3::Se3ExpmapManifold manifold;
  for (int i = 0; i < 10; ++i) {
    const Block x = BlockOf(RandomPose(rng));
    const Block y = BlockOf(RandomPose(rng));
    for (const Vector6d& delta : TangentCases(rng)) {
      Block xPlus;
      Vector6d back;
      manifold.Plus(x.data(), delta.data(), xPlus.data());
      manifold.Minus(xPlus.data(), x.data(), back.data());
      EXPECT_LT((back - delta).norm(), 1e-9 * std::max(1.0, delta.norm()));
      // Plus applies the update on the left.
      EXPECT_LT((MatrixOf(xPlus) - ExpMatrix(delta) * MatrixOf(x)).norm(), 1e-9);
    }
    Vector6d d;
    Block yBack;
    // Minus takes the target first and the starting point second; with the two swapped the step
    // would lead away from y.
    manifold.Minus(y.data(), x.data(), d.data());
    manifold.Plus(x.data(), d.data(), yBack.data());
    EXPECT_LT((MatrixOf(yBack) - MatrixOf(y)).norm(), 1e-9);
  }
}

TEST(Se3Expmap, ManifoldJacobiansMatchFiniteDifferences) {
  std::mt19937 rng(10);
  const std::unique_ptr<ceres::Manifold> manifold = MakeSe3ExpmapManifold();
  ASSERT_EQ(manifold->AmbientSize(), 7);
  ASSERT_EQ(manifold->TangentSize(), 6);
  for (int i = 0; i < 10; ++i) {
    const Block x = BlockOf(RandomPose(rng));
    // Ceres writes Jacobians in row-major order, so the storage order has to be stated; Eigen's
    // column-major default would scramble the entries.
    Eigen::Matrix<double, 7, 6, Eigen::RowMajor> plusJ;
    Eigen::Matrix<double, 6, 7, Eigen::RowMajor> minusJ;
    ASSERT_TRUE(manifold->PlusJacobian(x.data(), plusJ.data()));
    ASSERT_TRUE(manifold->MinusJacobian(x.data(), minusJ.data()));
    const double h = 1e-6;
    for (int k = 0; k < 6; ++k) {
      Vector6d d = Vector6d::Zero();
      Block a, b;
      d[k] = h;
      // Steps of +h and -h around zero give a central difference, whose error shrinks with h²
      // instead of h.
      manifold->Plus(x.data(), d.data(), a.data());
      d[k] = -h;
      manifold->Plus(x.data(), d.data(), b.data());
      for (int r = 0; r < 7; ++r) {
        EXPECT_NEAR(plusJ(r, k), (a[r] - b[r]) / (2 * h), 1e-7) << "row " << r << " col " << k;
      }
    }
    // Follows from Minus(Plus(x, δ), x) = δ by the chain rule. The order matters: the product the
    // other way round is a 7x7 matrix of rank 6 and cannot be the identity.
    EXPECT_LT((minusJ * plusJ - Eigen::Matrix<double, 6, 6>::Identity()).norm(), 1e-9);
  }
}

// --- residuals ------------------------------------------------------------------------------

// g2o's SE3Quat::log written out on a 4x4 transform, as the relative-pose error's oracle.
Vector6d G2oLog(const Eigen::Matrix4d& E) {
  const Eigen::Matrix3d R = E.topLeftCorner<3, 3>();
  // The trace of a rotation is 1 + 2 cos θ, so d is cos θ; no rotation gives trace 3 and d = 1.
  const double d = 0.5 * (R.trace() - 1.0);
  const Eigen::Vector3d dR(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));
  Eigen::Vector3d omega;
  Eigen::Matrix3d Vinv;
  // With d close to 1 the angle is under about 0.0045 rad, and θ / (2 sin θ) would be a quotient
  // of two vanishing numbers. Its limit 0.5 is used instead, and 1/12 is the limit of the W²
  // factor in the other branch.
  if (std::abs(d) > 0.99999) {
    omega = 0.5 * dR;
    const Eigen::Matrix3d W = Hat(omega);
    Vinv = Eigen::Matrix3d::Identity() - 0.5 * W + (1.0 / 12.0) * W * W;
  } else {
    const double theta = std::acos(d);
    // dR is 2 sin θ times the axis and the square root is sin θ, so this scales the axis to length
    // θ.
    omega = theta / (2 * std::sqrt(1 - d * d)) * dR;
    const Eigen::Matrix3d W = Hat(omega);
    Vinv = Eigen::Matrix3d::Identity() - 0.5 * W +
           (1 - theta / (2 * std::tan(theta / 2))) / (theta * theta) * W * W;
  }
  Vector6d out;
  out << omega, Vinv * E.topRightCorner<3, 1>();
  return out;
}

// Each round adds two edges between the same poses: one whose measurement agrees with them, which
// must give a zero residual, and one that is off, which must match G2oLog after division by the
// sigmas.
TEST(BundleAdjustmentResiduals, RelativePoseIsZeroWhenConsistentAndMatchesG2oError) {
  std::mt19937 rng(11);
  for (int i = 0; i < 10; ++i) {
    const Eigen::Matrix4d Pa = RandomPose(rng), Pb = RandomPose(rng);  // camera to world
    const double sigmaT = 0.01, sigmaR = 0.02;
    VSLAM_BundleAdjustment ba(kCamera, false);
    const int a = ba.AddPoseVertex(Pa, false), b = ba.AddPoseVertex(Pb, false);
    // Measurement as the engine forms it: Pb⁻¹·Pa.
    const int consistent = ba.AddRelativePoseEdge(a, b, Inverse(Pb) * Pa, sigmaT, sigmaR);
    std::mt19937 noise(100 + i);
    // The random vector has entries between -1 and 1, so the disturbance turns by at most 0.2 *
    // √3, about 0.35 rad. The error keeps that angle and stays well away from pi, where logarithms
    // become ambiguous.
    const Eigen::Matrix4d C = Inverse(Pb) * Pa * ExpMatrix(Vector6d::Random() * 0.2);
    const int off = ba.AddRelativePoseEdge(a, b, C, sigmaT, sigmaR);
    ASSERT_GE(consistent, 0);
    ASSERT_GE(off, 0);

    Vector6d r;
    ASSERT_TRUE(ba.EvaluateEdge(consistent, false, r.data()));
    EXPECT_LT(r.norm(), 1e-8);

    ASSERT_TRUE(ba.EvaluateEdge(off, false, r.data()));
    // Vertex estimates are T = P⁻¹; error = Log(T_b⁻¹·C·T_a).
    Vector6d expected = G2oLog(Pb * C * Inverse(Pa));
    // Rotation comes first in the error, while the edge takes the translation sigma first. The
    // factors here are 1 / 0.02 = 50 for rotation and 1 / 0.01 = 100 for translation.
    expected.head<3>() /= sigmaR;
    expected.tail<3>() /= sigmaT;
    EXPECT_LT((r - expected).norm(), 1e-7 * std::max(1.0, expected.norm()));
    const VSLAM_BundleAdjustment::EdgeInfo& info = ba.Edge(off);
    // The rotation entry comes first: 1 / 0.02² = 2500, then 1 / 0.01² = 10000 for translation.
    EXPECT_DOUBLE_EQ(info.information[0], 1 / (sigmaR * sigmaR));
    EXPECT_DOUBLE_EQ(info.information[1], 1 / (sigmaT * sigmaT));
    EXPECT_EQ(info.huberDelta, 0.0);
  }
}

// Besides the values this pins down the signs: the projection residual is observed minus
// predicted, the acceleration residual is computed minus measured.
TEST(BundleAdjustmentResiduals, ProjectionAndAccelerationMatchHandComputedValues) {
  VSLAM_BundleAdjustment ba(kCamera, false);
  Eigen::Matrix4d P = Eigen::Matrix4d::Identity();
  P.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, -0.2, 0.3);
  const int pose = ba.AddPoseVertex(P, false);
  const int point = ba.AddPointVertex(Eigen::Vector3d(0.5, 0.4, 2.3), false);
  // The last argument weights the squared error, so the residual itself is scaled by √0.25 = 0.5.
  // It comes to (13, 5.25), and the chi² is 196.5625.
  const int proj = ba.AddProjectionEdge(point, pose, Eigen::Vector2d(400.0, 330.0), 0.25);
  ASSERT_GE(proj, 0);
  Eigen::Vector2d r;
  ASSERT_TRUE(ba.EvaluateEdge(proj, false, r.data()));
  // Camera coordinates (0.4, 0.6, 2.0): pixel (374, 319.5).
  EXPECT_NEAR(r.x(), 0.5 * (400.0 - 374.0), 1e-9);
  EXPECT_NEAR(r.y(), 0.5 * (330.0 - 319.5), 1e-9);
  EXPECT_NEAR(ba.EdgeChi2(proj), r.squaredNorm(), 1e-9);
  EXPECT_EQ(ba.Edge(proj).huberDelta, VSLAM_BundleAdjustment::kProjectionDelta);
  EXPECT_EQ(VSLAM_BundleAdjustment::kProjectionDelta, 2.4476518630981445);

  // Centres 0, 0.01 and 0.03 along x over dt = 0.1: second difference 0.01 / 0.01 = 1 m/s².
  const int p0 = ba.AddPoseVertex(Eigen::Matrix4d::Identity(), false);
  Eigen::Matrix4d P1 = Eigen::Matrix4d::Identity(), P2 = Eigen::Matrix4d::Identity();
  P1(0, 3) = 0.01;
  P2(0, 3) = 0.03;
  // The middle camera is turned without moving its centre. The expected values do not change,
  // which would fail if the edge used the translation of the inverse pose instead of the centre.
  P1.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()).matrix();
  const int p1 = ba.AddPoseVertex(P1, false), p2 = ba.AddPoseVertex(P2, false);
  const int acc = ba.AddAccelEdge(p0, p1, p2, 0.1, Eigen::Vector3d(0.0, 0.5, 0.0), 4.0, 10.0);
  ASSERT_GE(acc, 0);
  Eigen::Vector3d ra;
  ASSERT_TRUE(ba.EvaluateEdge(acc, false, ra.data()));
  // The weight 10 is divided by the square of 4: 10 / 16 = 0.625 is the information value, and its
  // square root scales the residual.
  const double s = std::sqrt(10.0 / 16.0);
  EXPECT_NEAR(ra.x(), s * 1.0, 1e-9);
  EXPECT_NEAR(ra.y(), s * -0.5, 1e-9);
  EXPECT_NEAR(ra.z(), 0.0, 1e-9);
  EXPECT_DOUBLE_EQ(ba.Edge(acc).information[0], 0.625);
  EXPECT_EQ(ba.Edge(acc).huberDelta, 2.7955321496988725);
}

// Builds the same three-pose, two-point graph with every kind of edge from given vertex values,
// so that finite differences can move one vertex at a time through the public interface.
struct SmallGraph {
  std::vector<Eigen::Matrix4d> poses;
  std::vector<Eigen::Vector3d> points;

  // Builds a new problem on each call, adding vertices and edges in a fixed order, so entry e of
  // the result means the same edge for the original and for a shifted graph. The Jacobian blocks
  // of successive edges are appended to one flat list.
  std::vector<Eigen::VectorXd> Residuals(std::vector<std::vector<double>>* jac = nullptr,
                                         std::vector<int>* edgeIds = nullptr) const {
    VSLAM_BundleAdjustment ba(kCamera, false);
    std::vector<int> p, x;
    for (const auto& P : poses) p.push_back(ba.AddPoseVertex(P, false));
    for (const auto& X : points) x.push_back(ba.AddPointVertex(X, false));
    std::vector<int> ids = {
        ba.AddProjectionEdge(x[0], p[0], Eigen::Vector2d(300, 250), 0.7),
        ba.AddProjectionEdge(x[1], p[2], Eigen::Vector2d(200, 150), 1.0),
        ba.AddRelativePoseEdge(p[0], p[1], ExpMatrix(Vector6d::Constant(0.05)), 0.01, 0.02),
        ba.AddAccelEdge(p[0], p[1], p[2], 0.3, Eigen::Vector3d(0.1, -0.2, 0.3), 4.0, 1.0)};
    std::vector<Eigen::VectorXd> out;
    if (jac) jac->clear();
    for (int id : ids) {
      const auto& e = ba.Edge(id);
      const int dim = e.kind == VSLAM_BundleAdjustment::EdgeKind::kProjection     ? 2
                      : e.kind == VSLAM_BundleAdjustment::EdgeKind::kRelativePose ? 6
                                                                                  : 3;
      Eigen::VectorXd r(dim);
      std::vector<std::vector<double>> blocks;
      std::vector<double*> ptrs;
      for (int v : e.vertices) {
        // Edges with fewer vertices than slots mark the unused ones with a negative id, and those
        // come after the used ones.
        if (v < 0) break;
        // A block has one row per residual entry and one column per degree of freedom, 6 for a
        // pose and 3 for a point. For a pose the Jacobian is thus taken in the tangent space, not
        // over the seven stored numbers.
        blocks.emplace_back(static_cast<size_t>(dim * (ba.IsPoseVertex(v) ? 6 : 3)));
      }
      for (auto& b : blocks) ptrs.push_back(b.data());
      EXPECT_TRUE(ba.EvaluateEdge(id, false, r.data(), jac ? ptrs.data() : nullptr));
      if (jac) jac->insert(jac->end(), blocks.begin(), blocks.end());
      out.push_back(r);
    }
    if (edgeIds) *edgeIds = ids;
    return out;
  }
};

// Moves one degree of freedom at a time, rebuilds the graph on either side and compares the slope
// of the residual with the matching analytic column.
TEST(BundleAdjustmentResiduals, JacobiansMatchFiniteDifferences) {
  std::mt19937 rng(12);
  SmallGraph g;
  for (int i = 0; i < 3; ++i) {
    Eigen::Matrix4d P = Eigen::Matrix4d::Identity();
    P.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.1 * (i + 1), Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).matrix();
    P.topRightCorner<3, 1>() = Eigen::Vector3d(0.05 * i, -0.02 * i, 0.03 * i);
    g.poses.push_back(P);
  }
  g.points = {Eigen::Vector3d(0.3, 0.2, 2.0), Eigen::Vector3d(-0.4, -0.3, 1.5)};

  std::vector<std::vector<double>> jac;
  std::vector<int> ids;
  const std::vector<Eigen::VectorXd> r0 = g.Residuals(&jac, &ids);
  // Which (vertex kind, index) each Jacobian block belongs to, in edge order.
  struct BlockRef {
    bool pose;
    int index;
  };
  const std::vector<std::vector<BlockRef>> refs = {{{false, 0}, {true, 0}},
                                                   {{false, 1}, {true, 2}},
                                                   {{true, 0}, {true, 1}},
                                                   {{true, 0}, {true, 1}, {true, 2}}};
  const double h = 1e-6;
  // Runs through the flat Jacobian list across edges, so refs must name the vertices in the order
  // the edges hold them: the point before the pose for a projection, and poses in time order for
  // an acceleration.
  size_t block = 0;
  for (size_t e = 0; e < refs.size(); ++e) {
    for (const BlockRef& ref : refs[e]) {
      const int cols = ref.pose ? 6 : 3;
      const int rows = static_cast<int>(r0[e].size());
      for (int c = 0; c < cols; ++c) {
        SmallGraph plus = g, minus = g;
        if (ref.pose) {
          Vector6d d = Vector6d::Zero();
          d[c] = h;
          // The block holds T = P⁻¹ and moves as Exp(δ)·T.
          plus.poses[ref.index] = Inverse(ExpMatrix(d) * Inverse(g.poses[ref.index]));
          minus.poses[ref.index] = Inverse(ExpMatrix(-d) * Inverse(g.poses[ref.index]));
        } else {
          plus.points[ref.index][c] += h;
          minus.points[ref.index][c] -= h;
        }
        const Eigen::VectorXd fd = (plus.Residuals()[e] - minus.Residuals()[e]) / (2 * h);
        for (int r = 0; r < rows; ++r) {
          // Blocks are row-major: in a pose block with 6 columns, row 1 and column 2 is entry 8.
          const double analytic = jac[block][static_cast<size_t>(r * cols + c)];
          // The tolerance grows with the slope, since the sigmas of 0.01 and 0.02 scale some
          // entries by 50 or 100, and the error of the difference grows with them.
          EXPECT_NEAR(analytic, fd[r], 1e-5 * std::max(1.0, std::abs(fd[r])))
              << "edge " << e << " row " << r << " col " << c;
        }
      }
      ++block;
    }
  }
}

TEST(BundleAdjustment, PoseRoundTripAndMissingVertices) {
  std::mt19937 rng(13);
  VSLAM_BundleAdjustment ba(kCamera, false);
  for (int i = 0; i < 20; ++i) {
    // Rotations up to nearly pi, where the stored quaternion's sign is flipped to w >= 0.
    const Eigen::Matrix4d P = RandomPose(rng, 3.1);
    // Only the first pose is added as fixed. The checks below rely on vertex ids counting up from
    // 0 in the order of adding.
    EXPECT_LT((ba.GetPose(ba.AddPoseVertex(P, i == 0)) - P).norm(), 1e-12);
  }
  EXPECT_TRUE(ba.IsVertexFixed(0));
  EXPECT_FALSE(ba.IsVertexFixed(1));
  EXPECT_EQ(ba.PoseVertexIds().size(), 20u);

  // The callback is a lambda without captures, so it can reach the list only if it is static. The
  // list then outlives the test body and has to be cleared for a repeated run.
  static std::vector<std::string> lines;
  lines.clear();
  RegisterDebugCallback([](const char* text, uint64_t size) { lines.emplace_back(text, size); });
  const Eigen::Vector3d missing = ba.GetPoint(3);  // a pose vertex, not a point
  // Unregistered straight after the call under test, so that later messages are not collected.
  RegisterDebugCallback(nullptr);
  EXPECT_EQ(missing, Eigen::Vector3d::Zero());
  bool logged = false;
  for (const std::string& l : lines) {
    logged = logged || (l.find("[orvelhmd_mapping_engine GetPoint L.214][ERROR]"
                               "Point vertex 3 not found") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  // An unknown id yields the identity and no failure, so a caller cannot tell it from a real pose
  // at the origin by the value alone.
  EXPECT_EQ(ba.GetPose(999), Eigen::Matrix4d::Identity());

  VSLAM_BundleAdjustment noCamera(std::nullopt, false);
  const int pose = noCamera.AddPoseVertex(Eigen::Matrix4d::Identity(), false);
  const int point = noCamera.AddPointVertex(Eigen::Vector3d(0, 0, 1), false);
  // Without intrinsics nothing can be projected. The refusal is reported as -1, and the edge count
  // stays at 0, so no half-made edge remains.
  EXPECT_EQ(noCamera.AddProjectionEdge(point, pose, Eigen::Vector2d(1, 2), 1.0), -1);
  EXPECT_EQ(noCamera.EdgeCount(), 0);
  // Wrong vertex kinds and unusable weights or sigmas are refused too.
  EXPECT_EQ(ba.AddProjectionEdge(0, 1, Eigen::Vector2d(1, 2), 1.0), -1);
  EXPECT_EQ(ba.AddRelativePoseEdge(0, 1, Eigen::Matrix4d::Identity(), 0.0, 0.01), -1);
  EXPECT_EQ(ba.AddAccelEdge(0, 1, 2, 0.0, Eigen::Vector3d::Zero(), 4.0, 1.0), -1);
}

TEST(BundleAdjustment, OutlierPassThresholdAndALandmarkLeftWithoutEdges) {
  // Two poses looking along +z; the second is 0.2 m to the right.
  VSLAM_BundleAdjustment ba(kCamera, false);
  Eigen::Matrix4d P1 = Eigen::Matrix4d::Identity();
  P1(0, 3) = 0.2;
  const int a = ba.AddPoseVertex(Eigen::Matrix4d::Identity(), true);
  const int b = ba.AddPoseVertex(P1, false);
  // With the first pose at the identity, the consistent measurement Pb⁻¹·Pa is just the inverse of
  // P1. The edge also fixes the scale, which image observations alone leave open.
  ba.AddRelativePoseEdge(a, b, Inverse(P1), 0.01, 0.01);
  // Repeats the pinhole projection outside the class, so observations made with it leave a
  // residual of zero up to rounding.
  auto project = [&](const Eigen::Matrix4d& P, const Eigen::Vector3d& X) {
    const Eigen::Vector3d c = Inverse(P).topLeftCorner<3, 4>() * X.homogeneous();
    return Eigen::Vector2d(kCamera.fx * c.x() / c.z() + kCamera.cx,
                           kCamera.fy * c.y() / c.z() + kCamera.cy);
  };
  std::vector<int> good;
  for (int i = 0; i < 12; ++i) {
    // The twelve points spread over x from -0.5 to 0.6 at depths from 1.5 to 2.6 m, in front of
    // both cameras.
    const Eigen::Vector3d X(-0.5 + 0.1 * i, 0.3 * std::sin(i), 1.5 + 0.1 * i);
    const int v = ba.AddPointVertex(X, false);
    good.push_back(ba.AddProjectionEdge(v, a, project(Eigen::Matrix4d::Identity(), X), 1.0));
    good.push_back(ba.AddProjectionEdge(v, b, project(P1, X), 1.0));
  }
  // chi² just below and just above 5.991 (exact observations, offsets along u), and a landmark
  // whose only observation is far off.
  const Eigen::Vector3d X(0.1, 0.1, 2.0);
  // With weight 1 the chi² is the squared pixel offset, 5.990999 here and 5.991001 for the next
  // edge. These two points are fixed and seen by the fixed pose, so the surviving offset cannot
  // pull on anything in the later solve.
  const int below = ba.AddProjectionEdge(
      ba.AddPointVertex(X, true), a,
      project(Eigen::Matrix4d::Identity(), X) + Eigen::Vector2d(std::sqrt(5.991 - 1e-6), 0), 1.0);
  const int above = ba.AddProjectionEdge(
      ba.AddPointVertex(X, true), a,
      project(Eigen::Matrix4d::Identity(), X) + Eigen::Vector2d(std::sqrt(5.991 + 1e-6), 0), 1.0);
  const Eigen::Vector3d lonely(0.2, -0.1, 1.8);
  const int lonelyVertex = ba.AddPointVertex(lonely, false);
  // An offset of 80 pixels gives a chi² of 6400. Once this edge is dropped, nothing refers to the
  // landmark any more.
  const int far =
      ba.AddProjectionEdge(lonelyVertex, b, project(P1, lonely) + Eigen::Vector2d(80, 0), 1.0);

  // The count covers the edge just above the limit and the far one. The pass runs before any
  // solve, so the chi² values still come from the exact vertices set above.
  EXPECT_EQ(ba.RemoveOutlierProjections(VSLAM_BundleAdjustment::kOutlierChi2), 2);
  EXPECT_TRUE(ba.Edge(below).active);
  EXPECT_FALSE(ba.Edge(above).active);
  EXPECT_FALSE(ba.Edge(far).active);
  for (int id : good) EXPECT_TRUE(ba.Edge(id).active);
  // A removed edge keeps its id and reports -1, a value no real chi² can take.
  EXPECT_EQ(ba.EdgeChi2(far), -1.0);

  // The landmark without edges keeps its value; the problem stays solvable.
  const VSLAM_BundleAdjustment::StageResult stage = ba.Optimize(5);
  EXPECT_TRUE(stage.usable);
  EXPECT_EQ(stage.iterations, 5);
  // Compared exactly and not within a tolerance, because a vertex without active edges must not be
  // touched by the solver.
  EXPECT_EQ(ba.GetPoint(lonelyVertex), lonely);
  EXPECT_LT((ba.GetPose(b) - P1).norm(), 1e-6);
}

TEST(BundleAdjustment, StagesWithOnlyFixedOrNoLandmarksStillSolve) {
  // One keyframe with fixed landmarks only, and two poses without landmarks: the Schur
  // elimination has nothing to eliminate in either.
  VSLAM_BundleAdjustment ba(kCamera, false);
  const int a = ba.AddPoseVertex(Eigen::Matrix4d::Identity(), true);
  const int v = ba.AddPointVertex(Eigen::Vector3d(0, 0, 2), true);
  // The point projects to (320, 240), so one pixel of error remains. Pose and point are both
  // fixed, which leaves no free parameter, and the result must still count as usable.
  ba.AddProjectionEdge(v, a, Eigen::Vector2d(321, 240), 1.0);
  EXPECT_TRUE(ba.Optimize(5).usable);

  VSLAM_BundleAdjustment poses(kCamera, false);
  const int p0 = poses.AddPoseVertex(Eigen::Matrix4d::Identity(), true);
  Eigen::Matrix4d P1 = Eigen::Matrix4d::Identity();
  P1(2, 3) = 0.05;
  const int p1 = poses.AddPoseVertex(P1, false);
  // The measurement says the two poses coincide while the second starts 0.05 m away. As the first
  // is fixed, the solve has to bring the second to the origin, which also shows that it really
  // ran.
  poses.AddRelativePoseEdge(p0, p1, Eigen::Matrix4d::Identity(), 0.01, 0.01);
  const VSLAM_BundleAdjustment::StageResult stage = poses.Optimize(5);
  EXPECT_TRUE(stage.usable);
  EXPECT_LT((poses.GetPose(p1).topRightCorner<3, 1>()).norm(), 1e-6);
}

}  // namespace
