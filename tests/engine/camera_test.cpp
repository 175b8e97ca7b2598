// Equidistant fisheye camera and camera group: closed-form values, round trips and Jacobians
// against central differences.
#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>

#include "common/camera_group.h"
#include "common/equidistant_camera.h"

namespace {

using tamo_hand::common::BuildCameraGroup;
using tamo_hand::common::CameraGroup;
using tamo_hand::common::EquidistantCamera;

// A 640x480 fisheye of the headset's kind.
EquidistantCamera Fisheye() {
  return EquidistantCamera("camera0", -0.012, 0.034, -0.018, 0.0035, 278.5, 278.1, 319.2, 241.7);
}

TEST(EquidistantCamera, ClosedFormProjections) {
  const EquidistantCamera ideal("camera0", 0, 0, 0, 0, 300.0, 310.0, 320.0, 240.0);
  double px[2];
  const double P[3] = {1, 0, 1};
  EXPECT_TRUE(ideal.Project(P, px));
  EXPECT_NEAR(px[0], 300.0 * M_PI / 4 + 320.0, 1e-9);
  EXPECT_NEAR(px[1], 240.0, 1e-12);

  const double onAxis[3] = {0, 0, 2.5};
  ideal.Project(onAxis, px);
  EXPECT_EQ(px[0], 320.0);
  EXPECT_EQ(px[1], 240.0);

  // Behind the camera: theta = 3/4 pi, still projected.
  const double behind[3] = {1, 0, -1};
  EXPECT_TRUE(ideal.Project(behind, px));
  EXPECT_NEAR(px[0], 300.0 * 3 * M_PI / 4 + 320.0, 1e-9);
}

TEST(EquidistantCamera, LiftProjectRoundTripAcrossFieldOfView) {
  const EquidistantCamera cam = Fisheye();
  double ray[3], und[2];
  const double principal[2] = {319.2, 241.7};
  cam.Lift(principal, ray, und);
  EXPECT_EQ(ray[0], 0.0);
  EXPECT_EQ(ray[1], 0.0);
  EXPECT_EQ(ray[2], 1.0);
  EXPECT_NEAR(und[0], 319.2, 1e-12);

  // Pixels over the whole image, up to about 75 degrees off axis in the corners.
  double worst = 0.0;
  for (double u = 0; u <= 640; u += 40) {
    for (double v = 0; v <= 480; v += 40) {
      const double px[2] = {u, v};
      cam.Lift(px, ray, nullptr);
      EXPECT_NEAR(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2], 1.0, 1e-12);
      double back[2];
      cam.Project(ray, back);
      worst = std::max(worst, std::hypot(back[0] - u, back[1] - v));
    }
  }
  EXPECT_LT(worst, 1e-6);

  // The undistorted pixel is where a pinhole with the same intrinsics sees the ray.
  const double px[2] = {500.0, 100.0};
  cam.Lift(px, ray, und);
  EXPECT_NEAR(und[0], 278.5 * ray[0] / ray[2] + 319.2, 1e-9);
  EXPECT_NEAR(und[1], 278.1 * ray[1] / ray[2] + 241.7, 1e-9);
}

TEST(EquidistantCamera, JacobiansMatchFiniteDifferences) {
  const EquidistantCamera cam = Fisheye();
  // The last point lies on the optical axis, where the general derivative expressions vanish.
  const double points[][3] = {
      {0.1, -0.05, 0.4}, {-0.3, 0.2, 0.25}, {0.5, 0.4, 0.1}, {0.02, 0.3, -0.2}, {0, 0, 0.35}};
  for (const auto& P : points) {
    // Column stride 3: rows are padded, as a caller embedding the block in a larger matrix would.
    double J[9], Ji[16], px[2];
    cam.Project(P, px, J, 3, Ji);
    const double h = 1e-6;
    for (int c = 0; c < 3; ++c) {
      double Pp[3] = {P[0], P[1], P[2]}, Pm[3] = {P[0], P[1], P[2]};
      Pp[c] += h;
      Pm[c] -= h;
      double a[2], b[2];
      cam.Project(Pp, a);
      cam.Project(Pm, b);
      for (int r = 0; r < 2; ++r)
        EXPECT_NEAR(J[c * 3 + r], (a[r] - b[r]) / (2 * h), 1e-4 * (1 + std::fabs(J[c * 3 + r])));
    }
    // Intrinsic columns: fx, fy, cx, cy, k1..k4; storage order is k1..k4, fx, fy, cx, cy.
    const int storageIndex[8] = {4, 5, 6, 7, 0, 1, 2, 3};
    std::vector<double> base;
    cam.GetParameters(base);
    for (int c = 0; c < 8; ++c) {
      EquidistantCamera plus = cam, minus = cam;
      std::vector<double> p = base, m = base;
      p[storageIndex[c]] += h;
      m[storageIndex[c]] -= h;
      plus.SetParameters(p);
      minus.SetParameters(m);
      double a[2], b[2];
      plus.Project(P, a);
      minus.Project(P, b);
      for (int r = 0; r < 2; ++r)
        EXPECT_NEAR(Ji[c * 2 + r], (a[r] - b[r]) / (2 * h), 1e-4 * (1 + std::fabs(Ji[c * 2 + r])))
            << c;
    }
  }
}

TEST(EquidistantCamera, ParameterExchange) {
  EquidistantCamera cam = Fisheye();
  EXPECT_EQ(cam.ModelType(), 0);
  EXPECT_EQ(cam.CameraName(), "camera0");
  std::vector<double> before;
  cam.GetParameters(before);
  ASSERT_EQ(before.size(), 8u);
  for (size_t n : {0u, 7u, 9u}) {
    cam.SetParameters(std::vector<double>(n, 1.0));
    std::vector<double> after;
    cam.GetParameters(after);
    EXPECT_EQ(after, before) << n;
  }
  const std::vector<double> values = {1, 2, 3, 4, 5, 6, 7, 8};
  cam.SetParameters(values);
  std::vector<double> out(20, -1.0);
  cam.GetParameters(out);
  EXPECT_EQ(out, values);
  EXPECT_EQ(cam.Parameters().fx, 5.0);
  EXPECT_EQ(cam.Parameters().cy, 8.0);
}

TEST(EquidistantCamera, UnusedSlotWithZeroFocalLengthStaysFinite) {
  const EquidistantCamera empty("camera2", 0, 0, 0, 0, 0, 0, 0, 0);
  const double px[2] = {100, 200};
  double ray[3], und[2];
  empty.Lift(px, ray, und);
  for (double v : ray) EXPECT_TRUE(std::isfinite(v));
  for (double v : und) EXPECT_TRUE(std::isfinite(v));
  const double P[3] = {0.1, 0.2, 0.5};
  double out[2];
  empty.Project(P, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.0);
}

TEST(CameraGroup, LookupsAndBuilding) {
  CameraGroup empty;
  EXPECT_EQ(empty.GetCamera(3), nullptr);
  EXPECT_TRUE(empty.GetExtrinsic(3).isIdentity());

  // Camera 1's rotation block is slightly off orthogonal, as a rounded calibration file gives.
  const std::vector<std::vector<float>> K = {{278.5f, 278.1f, 319.2f, 241.7f},
                                             {279.0f, 278.9f, 322.0f, 238.5f}};
  const std::vector<std::vector<float>> D = {{-0.01f, 0.03f, -0.02f, 0.003f},
                                             {-0.011f, 0.031f, -0.019f, 0.004f}};
  const std::vector<std::vector<float>> T = {
      {0, -1, 0, 0.01345f, 1, 0, 0, -0.038f, 0, 0, 1, 0, 0, 0, 0, 1},
      {0.001f, -1.002f, 0, 0.01345f, 1, 0.003f, 0, 0.038f, 0, 0, 0.999f, 0, 0, 0, 0, 1}};
  auto group = BuildCameraGroup(K, D, T);
  ASSERT_NE(group, nullptr);
  ASSERT_NE(group->GetCamera(1), nullptr);
  EXPECT_EQ(group->GetCamera(1)->CameraName(), "camera1");
  std::vector<double> p;
  group->GetCamera(1)->GetParameters(p);
  EXPECT_FLOAT_EQ(static_cast<float>(p[4]), 279.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(p[0]), -0.011f);
  const Eigen::Matrix4d T1 = group->GetExtrinsic(1);
  const Eigen::Matrix3d R = T1.topLeftCorner<3, 3>();
  EXPECT_TRUE((R.transpose() * R).isApprox(Eigen::Matrix3d::Identity(), 1e-12));
  EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
  EXPECT_NEAR(T1(1, 3), 0.038, 1e-7);
  EXPECT_EQ(T1.row(3), Eigen::RowVector4d(0, 0, 0, 1));

  // The first insertion under an index wins.
  group->AddExtrinsic(1, Eigen::Matrix4d::Zero());
  EXPECT_EQ(group->GetExtrinsic(1), T1);

  // Short entries are refused as a whole.
  EXPECT_EQ(BuildCameraGroup({{1, 2, 3}}, {{0, 0, 0, 0}}, {std::vector<float>(16, 0)}), nullptr);
  EXPECT_EQ(BuildCameraGroup(K, {D[0]}, T), nullptr);
}

}  // namespace
