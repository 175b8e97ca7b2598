// The headset's cameras and their extrinsics, looked up by camera index.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/camera.h"

namespace tamo_hand::common {

// Built once and then only read; not locked.
struct CameraGroup {
  std::map<uint8_t, std::shared_ptr<Camera>> cameras;
  std::map<uint8_t, Eigen::Matrix4d> extrinsics;  // T_B_C per camera, last row (0, 0, 0, 1)

  std::shared_ptr<Camera> GetCamera(uint8_t index) const;
  Eigen::Matrix4d GetExtrinsic(uint8_t index) const;               // identity when none was added
  void AddCamera(uint8_t index, std::shared_ptr<Camera> camera);   // the first insertion wins
  void AddExtrinsic(uint8_t index, const Eigen::Matrix4d& T_B_C);  // the first insertion wins
};

// Builds the group from the calibration lists: per camera the intrinsics (fx, fy, cx, cy), the
// distortion (k1..k4) and T_B_C (16 floats, row-major). The rotation block of each extrinsic is
// re-orthonormalised. Returns nullptr (and logs) when a list is shorter than required or the
// lists disagree in length.
std::shared_ptr<CameraGroup> BuildCameraGroup(const std::vector<std::vector<float>>& intrinsics,
                                              const std::vector<std::vector<float>>& distortion,
                                              const std::vector<std::vector<float>>& T_B_C);

}  // namespace tamo_hand::common
