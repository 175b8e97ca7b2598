// Helpers of the LED identification tests: the test rig and hand models as the engine loads
// them (with LED observations from known poses, sim/led_observation.h) and small coding tables.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "common/equidistant_camera.h"
#include "identify/id_identify.h"
#include "identify/so3.h"
#include "sim/led_observation.h"
#include "tests/common/test_env.h"

namespace identify_test {

inline const std::string kData = ORVEL_TEST_DATA_DIR;
inline const std::string kShippedTable = ORVEL_CODING_TABLE;

using Rig = orvel::sim::LedRig;
using Observation = orvel::sim::LedObservation;
using orvel::sim::RigFromHandFacing;

inline Rig LoadRig() {
  return orvel::sim::LoadLedRig(kData + "/head.yaml", kData + "/template_left_hand.yaml",
                                kData + "/template_right_hand.yaml");
}

inline Observation Observe(const Rig& rig, int hand, const Eigen::Matrix4d& T_rig_hand, double noisePx,
                           uint64_t seed) {
  return orvel::sim::ObserveLeds(rig, hand, T_rig_hand, noisePx, seed);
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

}  // namespace identify_test
