// Helpers of the LED identification tests: the test rig and hand models as the engine loads
// them (with LED observations from known poses, sim/led_observation.h) and small coding tables.
#pragma once

#include <Eigen/Geometry>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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

inline Observation Observe(const Rig& rig, int hand, const Eigen::Matrix4d& T_rig_hand,
                           double noisePx, uint64_t seed) {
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

// The pre-integration of 1 kHz IMU readings from t0 to t1 (seconds); reading(t, accel, gyro).
template <typename Reading>
std::shared_ptr<tamo_hand::PreIntegrationMeasurement> ImuWindow(double t0, double t1,
                                                                const Reading& reading) {
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  Eigen::Vector3d accel, gyro;
  reading(t0, accel, gyro);
  auto w = std::make_shared<tamo_hand::PreIntegrationMeasurement>(t0, accel, gyro, zero, zero,
                                                                  Eigen::Vector3d(9.8015, 0, 0));
  const int steps = int(std::lround((t1 - t0) * 1000));
  for (int k = 1; k <= steps; ++k) {
    const double t = t0 + (t1 - t0) * k / steps;
    reading(t, accel, gyro);
    w->PushBack(t, accel, gyro);
  }
  return w;
}

}  // namespace identify_test
