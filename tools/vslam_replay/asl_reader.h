// Readers of sequence folders in the ASL layout of public visual-inertial data sets: the IMU
// stream converted to the headset's axes, units and rate, and the ground truth.
//
// A sequence folder has the ASL layout of public visual-inertial data sets: cam0/ and cam1/
// (data.csv "time ns,file name", data/*.png, sensor.yaml with T_BS), imu0/ (data.csv "time ns,
// gyro rad/s x3, accel m/s^2 x3", sensor.yaml with T_BS), the calibration document
// "orvelhmd_conf.json" and optionally the ground truth ("groundtruth.csv", else
// state_groundtruth_estimate0/data.csv: "time ns, p x3, q w x y z"). A recording of the headset
// also holds its IMU temperature (imu0/temperature.csv, "time ns, degrees Celsius") and the
// MCU's four temperature curves (imu0/temperature_curves.csv, one curve of 16 numbers a line, as
// the MCU answers them).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvel::replay {

// One headset IMU sample: left-camera axes turned by F (x right, y up, z back), accelerometer in
// g reading +1 g up at rest, gyroscope in degrees per second.
struct HeadsetImuSample {
  int64_t timeNs = 0;
  Eigen::Vector3f accelG = Eigen::Vector3f::Zero();
  Eigen::Vector3f gyroDegPerSec = Eigen::Vector3f::Zero();
  float temperatureC = 0.0f;  // 0 without a temperature record
};

struct PoseSample {
  int64_t timeNs = 0;
  Eigen::Vector3d p = Eigen::Vector3d::Zero();
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
};

// imu0/data.csv converted to headset samples at 1 kHz: into the left camera's axes by the two
// T_BS extrinsics, then F; units converted; linearly resampled on a 1 ms grid from the first
// sample; the temperature, when recorded, likewise (held at its ends). False with "file:line: what"
// in *error on a missing file or a malformed row.
bool ReadHeadsetImu(const std::string& folder, std::vector<HeadsetImuSample>* out,
                    std::string* error);
// The IMU temperature curves: four when the folder has them, none when it has not. False with
// "file:line: what" on a malformed file (not four lines of 16 finite numbers).
bool ReadTemperatureCurves(const std::string& folder, std::vector<std::array<float, 16>>* out,
                           std::string* error);
// The ground truth, when the folder has one (false with a message when it is malformed; true
// with an empty list when there is none).
bool ReadGroundTruth(const std::string& folder, std::vector<PoseSample>* out, std::string* error);

// Ground truth at time t (linear position, slerped attitude); false outside its range.
bool TruthAt(const std::vector<PoseSample>& truth, int64_t t, PoseSample* out);

}  // namespace orvel::replay
