// The hand templates every controller test reads: fifteen LEDs per hand with unit normals, a
// pattern without symmetry (every LED is told apart by its distances to the others), and the right
// hand the mirror image of the left.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>

#include "engine_fixture.h"

namespace {

struct Template {
  std::vector<float> points, normals, T_B_GP;
};

Template Load(const std::string& path) {
  const YAML::Node n = YAML::LoadFile(path);
  EXPECT_EQ(n["gp"]["models"]["rows"].as<int>(), 15) << path;
  EXPECT_EQ(n["gp"]["models_norm"]["rows"].as<int>(), 15) << path;
  return {n["gp"]["models"]["data"].as<std::vector<float>>(),
          n["gp"]["models_norm"]["data"].as<std::vector<float>>(),
          n["imu_extrinsics"]["T_B_GP"]["data"].as<std::vector<float>>()};
}

TEST(HandTemplates, FifteenAsymmetricLedsWithNormalsRightMirrorsLeft) {
  const Template left = Load(engine_test::kLeft), right = Load(engine_test::kRight);
  for (const Template* t : {&left, &right}) {
    ASSERT_EQ(t->points.size(), 45u);
    ASSERT_EQ(t->normals.size(), 45u);
    std::vector<std::vector<float>> signatures;
    for (int i = 0; i < 15; ++i) {
      const float* n = &t->normals[3 * i];
      EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1.0f, 1e-4f)
          << "normal " << i + 1;
      std::vector<float> d;
      for (int j = 0; j < 15; ++j) {
        if (j == i) continue;
        const float* a = &t->points[3 * i];
        const float* b = &t->points[3 * j];
        d.push_back(std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                              (a[2] - b[2]) * (a[2] - b[2])));
      }
      std::sort(d.begin(), d.end());
      signatures.push_back(d);
    }
    // No two LEDs share their sorted distances to the others (by more than 0.5 mm somewhere), so no
    // rigid motion other than the identity maps the pattern onto itself.
    for (int i = 0; i < 15; ++i) {
      for (int j = i + 1; j < 15; ++j) {
        float differs = 0.0f;
        for (size_t k = 0; k < signatures[i].size(); ++k)
          differs = std::max(differs, std::fabs(signatures[i][k] - signatures[j][k]));
        EXPECT_GT(differs, 0.0005f) << "LEDs " << i + 1 << " and " << j + 1;
      }
    }
  }
  for (int i = 0; i < 15; ++i) {
    EXPECT_FLOAT_EQ(right.points[3 * i], -left.points[3 * i]);
    EXPECT_FLOAT_EQ(right.points[3 * i + 1], left.points[3 * i + 1]);
    EXPECT_FLOAT_EQ(right.points[3 * i + 2], left.points[3 * i + 2]);
    EXPECT_FLOAT_EQ(right.normals[3 * i], -left.normals[3 * i]);
    EXPECT_FLOAT_EQ(right.normals[3 * i + 1], left.normals[3 * i + 1]);
    EXPECT_FLOAT_EQ(right.normals[3 * i + 2], left.normals[3 * i + 2]);
  }
  EXPECT_EQ(right.T_B_GP, left.T_B_GP);
}

}  // namespace
