// The headset's cameras and their extrinsics.
#include "common/camera_group.h"

#include <Eigen/Geometry>
#include <string>

#include "common/equidistant_camera.h"
#include "core/engine_log.h"

namespace tamo_hand::common {

std::shared_ptr<Camera> CameraGroup::GetCamera(uint8_t index) const {
  auto it = cameras.find(index);
  // An unknown index gives a null pointer, so callers must test the result, whereas GetExtrinsic
  // falls back to identity.
  return it == cameras.end() ? std::shared_ptr<Camera>() : it->second;
}

Eigen::Matrix4d CameraGroup::GetExtrinsic(uint8_t index) const {
  auto it = extrinsics.find(index);
  return it == extrinsics.end() ? Eigen::Matrix4d::Identity() : it->second;
}

void CameraGroup::AddCamera(uint8_t index, std::shared_ptr<Camera> camera) {
  cameras.emplace(index, std::move(camera));
}

void CameraGroup::AddExtrinsic(uint8_t index, const Eigen::Matrix4d& T_B_C) {
  extrinsics.emplace(index, T_B_C);
}

std::shared_ptr<CameraGroup> BuildCameraGroup(const std::vector<std::vector<float>>& intrinsics,
                                              const std::vector<std::vector<float>>& distortion,
                                              const std::vector<std::vector<float>>& T_B_C) {
  const size_t n = intrinsics.size();
  // The intrinsics list sets the camera count, and surplus entries in the other two are ignored.
  // The limit of 256 matches the uint8_t index: a 257th camera would wrap to index 0.
  if (distortion.size() < n || T_B_C.size() < n || n > 256) {
    EngineLog(
        "%s error:camera calibration lists disagree (%zu intrinsics, %zu distortion, %zu T_B_C)\n",
        "camera_group", n, distortion.size(), T_B_C.size());
    return nullptr;
  }
  // Every entry is checked before anything is built, so a caller never receives a partly filled
  // group.
  for (size_t i = 0; i < n; ++i) {
    // Twelve values are enough for an extrinsic because its fourth row is never read.
    if (intrinsics[i].size() < 4 || distortion[i].size() < 4 || T_B_C[i].size() < 12) {
      EngineLog(
          "%s error:camera %zu calibration too short (%zu intrinsics, %zu distortion, %zu T_B_C "
          "values)\n",
          "camera_group", i, intrinsics[i].size(), distortion[i].size(), T_B_C[i].size());
      return nullptr;
    }
  }
  auto group = std::make_shared<CameraGroup>();
  for (size_t i = 0; i < n; ++i) {
    const auto& K = intrinsics[i];
    const auto& D = distortion[i];
    // The constructor takes the distortion before the intrinsics, the reverse of this function's
    // parameters.
    group->AddCamera(static_cast<uint8_t>(i),
                     std::make_shared<EquidistantCamera>("camera" + std::to_string(i), D[0], D[1],
                                                         D[2], D[3], K[0], K[1], K[2], K[3]));
    const auto& m = T_B_C[i];
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    for (int r = 0; r < 3; ++r) {
      // Row-major with a stride of 4: row 1 takes its rotation from m[4] to m[6] and its
      // translation from m[7].
      for (int c = 0; c < 3; ++c) T(r, c) = m[4 * r + c];
      T(r, 3) = m[4 * r + 3];
    }
    // Rotations given as floats are orthonormal only to rounding. Passing the block through a unit
    // quaternion and back yields a proper rotation in double precision; the translation is
    // untouched.
    Eigen::Quaterniond q(Eigen::Matrix3d(T.topLeftCorner<3, 3>()));
    if (q.norm() != 0.0) q.normalize();
    T.topLeftCorner<3, 3>() = q.toRotationMatrix();
    group->AddExtrinsic(static_cast<uint8_t>(i), T);
  }
  return group;
}

}  // namespace tamo_hand::common
