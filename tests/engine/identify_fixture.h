// Helpers of the LED identification tests: the test rig and hand models as the engine loads
// them, small coding tables, and LED observations projected from known poses.
#pragma once

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "common/camera_group.h"
#include "common/equidistant_camera.h"
#include "core/hand_calib_config.h"
#include "core/pose_math.h"
#include "identify/id_identify.h"
#include "identify/so3.h"
#include "tests/common/test_env.h"

namespace identify_test {

inline const std::string kData = ORVEL_TEST_DATA_DIR;
inline const std::string kShippedTable = ORVEL_CODING_TABLE;

// The rig of head.yaml and both hands' LED models (grip = T_B_GP through a unit quaternion).
struct Rig {
  std::shared_ptr<tamo_hand::common::CameraGroup> group;
  std::vector<std::shared_ptr<tamo_hand::common::HandleMode>> models;
};

inline Rig LoadRig() {
  tamo_hand::HandCalibConfig c(kData + "/head.yaml", kData + "/template_left_hand.yaml",
                               kData + "/template_right_hand.yaml");
  Rig rig;
  rig.group = tamo_hand::common::BuildCameraGroup(c.cameraIntrinsics, c.cameraDistortion, c.T_B_C);
  for (int h = 0; h < 2; ++h) {
    std::vector<cv::Point3d> points, normals;
    for (size_t k = 0; k + 2 < c.ledModels[h].size(); k += 3) {
      points.emplace_back(c.ledModels[h][k], c.ledModels[h][k + 1], c.ledModels[h][k + 2]);
      normals.emplace_back(c.ledNormals[h][k], c.ledNormals[h][k + 1], c.ledNormals[h][k + 2]);
    }
    std::vector<float> m16 = c.T_B_GP[h];
    m16.resize(16, 0.0f);
    const Eigen::Matrix4d grip = tamo_hand::Matrix4fToTransformation(m16).Matrix();
    rig.models.push_back(std::make_shared<tamo_hand::common::HandleMode>(points, normals, grip));
  }
  return rig;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A one-entry table file in a fresh folder (its key never occurs for real bearings).
inline std::string TinyTablePath() {
  tamo_hand::CodingTable t;
  t[0xFFFFFFFFFFFFull].records.push_back({{0, 1, 2, 3}, 0});
  const std::string path = orvel::test::MakeTempSubdir("coding") + "/coding_table.bin";
  WriteBytes(path, tamo_hand::SerializeCodingTable(t));
  return path;
}

inline Eigen::Matrix4d Pose(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = t;
  return T;
}

inline Eigen::Matrix3d Rot(double angle, const Eigen::Vector3d& axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

inline double AngleOf(const Eigen::Matrix3d& R) { return tamo_hand::so3::Log(R).norm(); }

// The rig-from-hand pose that puts camera `camera` at `distance` from the LED centroid along
// `direction` (model frame), looking at the centroid.
inline Eigen::Matrix4d RigFromHandFacing(const Rig& rig, int hand, int camera, const Eigen::Vector3d& direction,
                                         double distance) {
  const auto& model = *rig.models[size_t(hand)];
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const auto& p : model.ledPoints) centroid += Eigen::Vector3d(p.x, p.y, p.z);
  centroid /= double(model.ledPoints.size());
  const Eigen::Vector3d eye = centroid + distance * direction.normalized();
  const Eigen::Vector3d z = (centroid - eye).normalized();
  const Eigen::Vector3d x = z.unitOrthogonal();
  Eigen::Matrix3d R_model_cam;
  R_model_cam << x, z.cross(x), z;
  const Eigen::Matrix4d T_model_cam = Pose(R_model_cam, eye);
  const Eigen::Matrix4d T_rig_cam = rig.group->GetExtrinsic(uint8_t(camera));
  return T_rig_cam * tamo_hand::so3::RigidInverse(T_model_cam) * tamo_hand::so3::RigidInverse(model.grip);
}

// What the cameras see of one hand: per camera the pixel and normalised points of the LEDs that
// face the camera (within 75 degrees), lie in front of it and inside the 640 x 480 image, in a
// shuffled order, with Gaussian pixel noise; truth holds the LED index of each point.
struct Observation {
  std::vector<std::vector<Eigen::Vector2d>> pixels, normalized;
  std::vector<std::vector<uint8_t>> truth;
};

inline Observation Observe(const Rig& rig, int hand, const Eigen::Matrix4d& T_rig_hand, double noisePx,
                           uint64_t seed, int cameras = 2) {
  Observation o;
  o.pixels.resize(size_t(cameras));
  o.normalized.resize(size_t(cameras));
  o.truth.resize(size_t(cameras));
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const auto& model = *rig.models[size_t(hand)];
  for (int c = 0; c < cameras; ++c) {
    const auto camera = rig.group->GetCamera(uint8_t(c));
    const Eigen::Matrix4d T_cam_model =
        tamo_hand::so3::RigidInverse(rig.group->GetExtrinsic(uint8_t(c))) * T_rig_hand * model.grip;
    std::vector<size_t> order;
    std::vector<Eigen::Vector2d> pixels;
    std::vector<uint8_t> leds;
    for (size_t i = 0; i < model.ledPoints.size(); ++i) {
      const auto& lp = model.ledPoints[i];
      const auto& ln = model.ledNormals[i];
      const Eigen::Vector3d p = T_cam_model.topLeftCorner<3, 3>() * Eigen::Vector3d(lp.x, lp.y, lp.z) +
                                T_cam_model.topRightCorner<3, 1>();
      const Eigen::Vector3d n = T_cam_model.topLeftCorner<3, 3>() * Eigen::Vector3d(ln.x, ln.y, ln.z);
      if (p.z() <= 0.05 || n.normalized().dot(-p.normalized()) < std::cos(75.0 * M_PI / 180.0)) continue;
      double px[2];
      camera->Project(p.data(), px);
      if (px[0] < 5 || px[0] >= 635 || px[1] < 5 || px[1] >= 475) continue;
      pixels.emplace_back(px[0] + noisePx * noise(rng), px[1] + noisePx * noise(rng));
      leds.push_back(uint8_t(i));
    }
    for (size_t k = 0; k < pixels.size(); ++k) order.push_back(k);
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t k : order) {
      double ray[3];
      camera->Lift(pixels[k].data(), ray, nullptr);
      o.pixels[size_t(c)].push_back(pixels[k]);
      o.normalized[size_t(c)].emplace_back(ray[0] / ray[2], ray[1] / ray[2]);
      o.truth[size_t(c)].push_back(leds[k]);
    }
  }
  return o;
}

}  // namespace identify_test
