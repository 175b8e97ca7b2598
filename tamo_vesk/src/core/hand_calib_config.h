// The engine's calibration bundle: camera rig ("head.yaml") and, per hand, IMU intrinsics,
// IMU-to-grip extrinsic and LED model (template hand files).
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace tamo_hand {

// A missing key, a value of the wrong kind or a list too short, with the file and key path in
// its message. A YAML exception, like the library's own.
class CalibFileError : public YAML::Exception {
 public:
  explicit CalibFileError(const std::string& message)
      : YAML::Exception(YAML::Mark::null_mark(), message) {}
};

// A value type: copied into every component that needs the calibration; no lock.
class HandCalibConfig {
 public:
  static constexpr int kImuIntrinsicsCount = 60;
  static constexpr float kLedInwardShift = 0.0009f;  // metres along the LED normal

  HandCalibConfig();
  // Loads the three files; raises YAML exceptions (CalibFileError for a bad key) on failure.
  HandCalibConfig(const std::string& head, const std::string& left, const std::string& right);
  HandCalibConfig(const HandCalibConfig&) = default;
  // Assignment rebinds the three nodes as handles. (A plain YAML::Node assignment would rewrite
  // the document that every other copy of this bundle still holds.)
  HandCalibConfig& operator=(const HandCalibConfig& other);
  HandCalibConfig& operator=(HandCalibConfig&& other) noexcept;
  ~HandCalibConfig() = default;

  // Non-throwing load: false with a readable message in error when a file is missing or malformed.
  static bool Load(HandCalibConfig& out, const std::string& head, const std::string& left,
                   const std::string& right, std::string& error);

  // Loads one hand file (hand 0 left, 1 right) into this bundle. The bundle changes only when the
  // whole file was read; on failure it is left as it was and error says why.
  bool LoadHandFile(int hand, const std::string& path, std::string& error);

  // Views into the 60 IMU floats, per hand.
  const float* AccelT(int hand) const { return imuIntrinsics + 9 * hand; }
  const float* AccelK(int hand) const { return imuIntrinsics + 18 + 3 * hand; }
  const float* AccelB(int hand) const { return imuIntrinsics + 24 + 3 * hand; }
  const float* GyroT(int hand) const { return imuIntrinsics + 30 + 9 * hand; }
  const float* GyroK(int hand) const { return imuIntrinsics + 48 + 3 * hand; }
  const float* GyroB(int hand) const { return imuIntrinsics + 54 + 3 * hand; }

  YAML::Node headNode;
  YAML::Node leftNode;
  YAML::Node rightNode;
  std::vector<std::vector<float>> cameraIntrinsics;  // fx, fy, cx, cy per camera
  std::vector<std::vector<float>> cameraDistortion;  // k1..k4 per camera
  std::vector<std::vector<float>> T_B_C;             // 16 floats row-major per camera
  std::vector<std::vector<float>> cameraExtrinsics;  // camera2camera entries, 16 floats row-major
  // accel T (2x9), accel K (2x3), accel B (2x3), gyro T (2x9), gyro K (2x3), gyro B (2x3).
  float imuIntrinsics[kImuIntrinsicsCount] = {};
  std::vector<std::vector<float>> T_B_GP;      // per hand, 16 floats row-major
  std::vector<std::vector<float>> ledModels;   // per hand, x, y, z per LED
  std::vector<std::vector<float>> ledNormals;  // per hand, x, y, z per LED

 private:
  void ReadCameraRig(const YAML::Node& head, const std::string& file);
  void ReadHandFile(const YAML::Node& node, int hand, const std::string& file);
};

}  // namespace tamo_hand
