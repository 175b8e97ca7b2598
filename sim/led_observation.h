// LED observations of a hand controller from a known pose: the rig and LED models as the engine
// loads them from its calibration files, a viewpoint helper, and the blobs the cameras see.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/camera_group.h"
#include "identify/id_identify.h"

namespace orvel::sim {

// The cameras of a head.yaml and both hands' LED models (grip = T_B_GP through a unit
// quaternion), as the identification uses them.
struct LedRig {
  std::shared_ptr<tamo_hand::common::CameraGroup> group;
  std::vector<std::shared_ptr<tamo_hand::common::HandleMode>> models;
};
LedRig LoadLedRig(const std::string& head, const std::string& left, const std::string& right);

// The rig-from-hand pose that puts camera `camera` at `distance` from the LED centroid along
// `direction` (model frame), looking at the centroid.
Eigen::Matrix4d RigFromHandFacing(const LedRig& rig, int hand, int camera,
                                  const Eigen::Vector3d& direction, double distance);

// What the cameras see of one hand: per camera the pixel and normalised points of the LEDs that
// face the camera (within 75 degrees), lie in front of it and inside the 640 x 480 image, in a
// shuffled order, with Gaussian pixel noise; truth holds the LED index of each point.
struct LedObservation {
  std::vector<std::vector<Eigen::Vector2d>> pixels, normalized;
  std::vector<std::vector<uint8_t>> truth;
};
LedObservation ObserveLeds(const LedRig& rig, int hand, const Eigen::Matrix4d& T_rig_hand,
                           double noisePx, uint64_t seed, int cameras = 2);

}  // namespace orvel::sim
