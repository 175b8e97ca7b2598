// Shared maths (rotation to quaternion, the F flip) and the point clusterings.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "orvelhmd_6dof/vslam_clustering.h"
#include "orvelhmd_6dof/vslam_math.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using orvel::vslam::RotationToQuaternion;

Eigen::Vector4d Xyzw(const Eigen::Quaterniond& q) { return q.coeffs(); }

TEST(VslamMath, TraceMethodBranchesAndTies) {
  struct Case {
    const char* name;
    Matrix3d R;
    Eigen::Vector4d xyzw;
  };
  const double h = std::sqrt(0.5);
  auto halfTurn = [](const Vector3d& axis) {
    return Matrix3d(Eigen::AngleAxisd(M_PI, axis.normalized()));
  };
  Matrix3d cycle;  // 120 degrees about (1, 1, 1): x -> y -> z -> x
  cycle << 0, 0, 1, 1, 0, 0, 0, 1, 0;
  const Case cases[] = {
      {"identity (positive trace)", Matrix3d::Identity(), {0, 0, 0, 1}},
      {"half turn about x (largest element 0)", Vector3d(1, -1, -1).asDiagonal(), {1, 0, 0, 0}},
      {"half turn about y (largest element 1)", Vector3d(-1, 1, -1).asDiagonal(), {0, 1, 0, 0}},
      {"half turn about z (largest element 2)", Vector3d(-1, -1, 1).asDiagonal(), {0, 0, 1, 0}},
      // Ties go to the lower index, which fixes the sign of the result.
      {"tie 0 and 1", halfTurn(Vector3d(1, -1, 0)), {h, -h, 0, 0}},
      {"tie 1 and 2", halfTurn(Vector3d(0, 1, -1)), {0, h, -h, 0}},
      {"tie 0 and 2", halfTurn(Vector3d(-1, 0, 1)), {h, 0, -h, 0}},
      {"three-way tie", cycle, {0.5, 0.5, 0.5, 0.5}},
      {"three-way tie, reversed", cycle.transpose(), {0.5, 0.5, 0.5, -0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT((Xyzw(RotationToQuaternion(c.R)) - c.xyzw).norm(), 1e-15)
        << Xyzw(RotationToQuaternion(c.R)).transpose();
  }
  // Any rotation comes back as a unit quaternion of that rotation.
  std::mt19937 rng(3);
  std::normal_distribution<double> n(0.0, 1.0);
  for (int i = 0; i < 200; ++i) {
    const Eigen::Quaterniond q = Eigen::Quaterniond(n(rng), n(rng), n(rng), n(rng)).normalized();
    const Eigen::Quaterniond back = RotationToQuaternion(q.toRotationMatrix());
    EXPECT_NEAR(back.norm(), 1.0, 1e-12);
    EXPECT_LT((back.toRotationMatrix() - q.toRotationMatrix()).norm(), 1e-12);
  }
}

TEST(VslamMath, ConjugationByF) {
  std::mt19937 rng(5);
  std::normal_distribution<double> n(0.0, 1.0);
  const Matrix3d F = orvel::vslam::FlipF();
  EXPECT_EQ(F, Matrix3d(Vector3d(1, -1, -1).asDiagonal()));
  for (int i = 0; i < 10; ++i) {
    Matrix3d M;
    for (int k = 0; k < 9; ++k) M(k / 3, k % 3) = n(rng);
    EXPECT_EQ(orvel::vslam::ConjugateByF(M), F * M * F);
  }
  EXPECT_EQ(orvel::vslam::FlipByF(Vector3d(1, 2, 3)), Vector3d(1, -2, -3));
}

TEST(Clustering, Cases) {
  struct Case {
    const char* name;
    std::vector<Vector3d> points;
    float radius;
    int minPoints;
    std::vector<int32_t> labels;
  };
  const Case cases[] = {
      // The middle point has three neighbours (the ends at exactly 0.1 count); the first end is
      // noise when visited and becomes a border point of the middle's cluster.
      {"line, minimum 3", {{0, 0, 0}, {0.1, 0, 0}, {0.2, 0, 0}}, 0.1f, 3, {0, 0, 0}},
      {"line, minimum 4", {{0, 0, 0}, {0.1, 0, 0}, {0.2, 0, 0}}, 0.1f, 4, {-1, -1, -1}},
      {"isolated point", {{0, 0, 0}, {1, 0, 0}, {1.05, 0, 0}, {1.1, 0, 0}}, 0.1f, 3, {-1, 0, 0, 0}},
      {"two groups, numbered by their first point",
       {{5, 5, 5}, {0, 0, 0}, {5.05, 5, 5}, {0, 0.05, 0}, {5, 5.05, 5}, {0.05, 0, 0}},
       0.1f,
       3,
       {0, 1, 0, 1, 0, 1}},
      {"a chain grows through core points",
       {{0, 0, 0}, {0.05, 0, 0}, {0.1, 0, 0}, {0.15, 0, 0}, {0.2, 0, 0}, {0.25, 0, 0}, {0.5, 0, 0}},
       0.06f,
       3,
       {0, 0, 0, 0, 0, 0, -1}},
      {"empty", {}, 0.1f, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClusterPoints3D(c.points, c.radius, c.minPoints), c.labels);
    // The 2-D clustering is the same algorithm.
    std::vector<Eigen::Vector2f> flat;
    for (const auto& p : c.points)
      flat.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()));
    bool planar = true;
    for (const auto& p : c.points) planar = planar && p.z() == 0;
    if (planar) {
      EXPECT_EQ(ClusterPoints2D(flat, c.radius, c.minPoints), c.labels);
    }
  }
}

TEST(Clustering, TwoDimensionalBoundaryDecidedInSinglePrecision) {
  // 40.000001 apart: the single-precision difference rounds to 40 exactly, inside the radius;
  // the same points in double precision are outside it.
  const std::vector<Eigen::Vector2f> pixels = {{-1e-6f, 0.0f}, {40.0f, 0.0f}};
  EXPECT_EQ(ClusterPoints2D(pixels, 40.0f, 2), (std::vector<int32_t>{0, 0}));
  const std::vector<Vector3d> points = {{static_cast<double>(-1e-6f), 0, 0}, {40, 0, 0}};
  EXPECT_EQ(ClusterPoints3D(points, 40.0f, 2), (std::vector<int32_t>{-1, -1}));
  // Just beyond: 40.00001 stays 40.00001 in single precision.
  const std::vector<Eigen::Vector2f> apart = {{-1e-5f, 0.0f}, {40.0f, 0.0f}};
  EXPECT_EQ(ClusterPoints2D(apart, 40.0f, 2), (std::vector<int32_t>{-1, -1}));
}

}  // namespace
