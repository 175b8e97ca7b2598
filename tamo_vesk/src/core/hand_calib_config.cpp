// The engine's calibration bundle.
#include "core/hand_calib_config.h"

#include <algorithm>
#include <utility>

namespace tamo_hand {
namespace {

// node[key], or a CalibFileError naming file and key path.
YAML::Node Child(const YAML::Node& node, const char* key, const std::string& file,
                 const std::string& path) {
  // The IsMap test comes first because yaml-cpp throws its own error when a scalar is subscripted.
  // The path argument is a prefix that ends in a dot, or is empty at the top level, so that the
  // message reads as one key path.
  if (!node.IsMap() || !node[key]) throw CalibFileError(file + ": key " + path + key + " missing");
  return node[key];
}

// The float sequence under `data` of node, at least minCount values.
std::vector<float> ReadData(const YAML::Node& node, const std::string& file,
                            const std::string& path, size_t minCount = 0) {
  const YAML::Node data = Child(node, "data", file, path);
  if (!data.IsSequence()) throw CalibFileError(file + ": " + path + "data is not a list");
  std::vector<float> values;
  values.reserve(data.size());
  for (const auto& v : data) {
    try {
      values.push_back(v.as<float>());
    } catch (const YAML::Exception&) {
      throw CalibFileError(file + ": " + path + "data holds a value that is not a number");
    }
  }
  // With the default minCount of 0 an empty list is accepted; callers that index the result pass
  // the length they need.
  if (values.size() < minCount) {
    throw CalibFileError(file + ": " + path + "data holds " + std::to_string(values.size()) +
                         " values, " + std::to_string(minCount) + " needed");
  }
  return values;
}

YAML::Node LoadYamlFile(const std::string& path) {
  try {
    // Only a file that cannot be opened is translated here. Syntax errors leave as yaml-cpp's own
    // exceptions, which Load and LoadHandFile also catch.
    return YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    throw CalibFileError(path + ": cannot be opened");
  }
}

}  // namespace

HandCalibConfig::HandCalibConfig() = default;

HandCalibConfig::HandCalibConfig(const std::string& head, const std::string& left,
                                 const std::string& right) {
  headNode.reset(LoadYamlFile(head));
  ReadCameraRig(headNode, head);
  T_B_GP.resize(2);
  ledModels.resize(2);
  ledNormals.resize(2);
  leftNode.reset(LoadYamlFile(left));
  ReadHandFile(leftNode, 0, left);
  rightNode.reset(LoadYamlFile(right));
  ReadHandFile(rightNode, 1, right);
}

HandCalibConfig& HandCalibConfig::operator=(const HandCalibConfig& other) {
  if (this == &other) return *this;
  // After this both bundles refer to the same YAML documents, while the vectors below are separate
  // copies.
  headNode.reset(other.headNode);
  leftNode.reset(other.leftNode);
  rightNode.reset(other.rightNode);
  cameraIntrinsics = other.cameraIntrinsics;
  cameraDistortion = other.cameraDistortion;
  T_B_C = other.T_B_C;
  cameraExtrinsics = other.cameraExtrinsics;
  std::copy(other.imuIntrinsics, other.imuIntrinsics + kImuIntrinsicsCount, imuIntrinsics);
  T_B_GP = other.T_B_GP;
  ledModels = other.ledModels;
  ledNormals = other.ledNormals;
  return *this;
}

HandCalibConfig& HandCalibConfig::operator=(HandCalibConfig&& other) noexcept {
  if (this == &other) return *this;
  // The nodes are shared, not taken: the source keeps its handles and its IMU floats, and loses
  // only the vectors.
  headNode.reset(other.headNode);
  leftNode.reset(other.leftNode);
  rightNode.reset(other.rightNode);
  cameraIntrinsics = std::move(other.cameraIntrinsics);
  cameraDistortion = std::move(other.cameraDistortion);
  T_B_C = std::move(other.T_B_C);
  cameraExtrinsics = std::move(other.cameraExtrinsics);
  std::copy(other.imuIntrinsics, other.imuIntrinsics + kImuIntrinsicsCount, imuIntrinsics);
  T_B_GP = std::move(other.T_B_GP);
  ledModels = std::move(other.ledModels);
  ledNormals = std::move(other.ledNormals);
  // A moved-from vector has unspecified contents, so clearing makes the source's lists reliably
  // empty.
  other.cameraIntrinsics.clear();
  other.cameraDistortion.clear();
  other.T_B_C.clear();
  other.cameraExtrinsics.clear();
  other.T_B_GP.clear();
  other.ledModels.clear();
  other.ledNormals.clear();
  return *this;
}

bool HandCalibConfig::Load(HandCalibConfig& out, const std::string& head, const std::string& left,
                           const std::string& right, std::string& error) {
  try {
    // The new bundle is complete before it is assigned, so a throw while reading leaves out as it
    // was.
    out = HandCalibConfig(head, left, right);
    return true;
  } catch (const YAML::Exception& e) {
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

void HandCalibConfig::ReadCameraRig(const YAML::Node& head, const std::string& file) {
  const YAML::Node cameras = Child(head, "cameras", file, "");
  if (!cameras.IsSequence()) throw CalibFileError(file + ": cameras is not a list");
  const YAML::Node c2c = Child(head, "camera2camera", file, "");
  if (!c2c.IsSequence()) throw CalibFileError(file + ": camera2camera is not a list");

  // Intrinsics, distortion and T_B_C share the camera index i. No minimum length is asked for
  // here, so code that indexes these lists must check them, as SelectCameraAndHand does for its
  // four values.
  const size_t n = cameras.size();
  cameraIntrinsics.resize(n);
  cameraDistortion.resize(n);
  T_B_C.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string at = "cameras[" + std::to_string(i) + "].";
    const YAML::Node camera = Child(cameras[i], "camera", file, at);
    cameraIntrinsics[i] = ReadData(Child(camera, "intrinsics", file, at + "camera."), file,
                                   at + "camera.intrinsics.");
    const YAML::Node distortion = Child(camera, "distortion", file, at + "camera.");
    cameraDistortion[i] = ReadData(Child(distortion, "parameters", file, at + "camera.distortion."),
                                   file, at + "camera.distortion.parameters.");
    T_B_C[i] = ReadData(Child(cameras[i], "T_B_C", file, at), file, at + "T_B_C.");
  }
  // Sized from the camera2camera list itself; its length is not compared with the number of
  // cameras.
  cameraExtrinsics.resize(c2c.size());
  for (size_t j = 0; j < c2c.size(); ++j) {
    const std::string at = "camera2camera[" + std::to_string(j) + "].";
    const YAML::Node camera = Child(c2c[j], "camera", file, at);
    cameraExtrinsics[j] = ReadData(Child(camera, "extrinsics", file, at + "camera."), file,
                                   at + "camera.extrinsics.");
  }
}

void HandCalibConfig::ReadHandFile(const YAML::Node& node, int hand, const std::string& file) {
  const YAML::Node intr = Child(node, "imu_intrinsics", file, "");
  float* imu = imuIntrinsics;
  struct Block {
    const char* sensor;
    // Offsets of hand 0 within the 60 floats; they must agree with the accessors in the header.
    // Gyro K of hand 1 goes to 48 + 3 * 1 = 51 up to 53, where GyroK(1) points.
    int tOffset, kOffset, bOffset;
  } blocks[2] = {{"acc", 0, 18, 24}, {"gyro", 30, 48, 54}};
  // Read everything first so a failing key leaves the bundle as it was.
  float staged[kImuIntrinsicsCount];
  // Starting from the current values keeps the other hand's numbers when the whole array is copied
  // back.
  std::copy(imu, imu + kImuIntrinsicsCount, staged);
  for (const Block& b : blocks) {
    const std::string at = std::string("imu_intrinsics.") + b.sensor + ".";
    const YAML::Node sensor = Child(intr, b.sensor, file, "imu_intrinsics.");
    const std::vector<float> T = ReadData(Child(sensor, "T", file, at), file, at + "T.", 9);
    const std::vector<float> K = ReadData(Child(sensor, "K", file, at), file, at + "K.", 9);
    const std::vector<float> B = ReadData(Child(sensor, "B", file, at), file, at + "B.", 3);
    std::copy(T.begin(), T.begin() + 9, staged + b.tOffset + 9 * hand);
    staged[b.kOffset + 3 * hand + 0] = K[0];  // diagonal of the 3x3 scale matrix
    staged[b.kOffset + 3 * hand + 1] = K[4];
    staged[b.kOffset + 3 * hand + 2] = K[8];
    std::copy(B.begin(), B.begin() + 3, staged + b.bOffset + 3 * hand);
  }
  const YAML::Node extr = Child(node, "imu_extrinsics", file, "");
  // Twelve values cover the first three rows of a row-major 4x4 matrix; any further values are
  // kept as read.
  std::vector<float> gp =
      ReadData(Child(extr, "T_B_GP", file, "imu_extrinsics."), file, "imu_extrinsics.T_B_GP.", 12);

  bool freshModels = false, freshNormals = false;
  std::vector<float> models, normals;
  // The LED model is optional: without a gp map, or without one of its lists, the bundle keeps
  // what it had for this hand.
  if (node.IsMap() && node["gp"] && node["gp"].IsMap()) {
    const YAML::Node g = node["gp"];
    if (g["models"]) {
      models = ReadData(g["models"], file, "gp.models.");
      freshModels = true;
    }
    if (g["models_norm"]) {
      normals = ReadData(g["models_norm"], file, "gp.models_norm.");
      freshNormals = true;
    }
  }

  std::copy(staged, staged + kImuIntrinsicsCount, imu);
  // A default-constructed bundle has empty lists, so they are sized here before being indexed by
  // hand.
  if (T_B_GP.size() < 2) T_B_GP.resize(2);
  if (ledModels.size() < 2) ledModels.resize(2);
  if (ledNormals.size() < 2) ledNormals.resize(2);
  T_B_GP[hand] = std::move(gp);
  // Normals are stored before the models because the shift below reads ledNormals[hand]. If the
  // file brings models alone, the normals already held are used.
  if (freshNormals) ledNormals[hand] = std::move(normals);
  if (freshModels) {
    ledModels[hand] = std::move(models);
    // Move each freshly read LED inwards along its normal. Positions kept from an earlier read
    // were shifted then and are not shifted again.
    std::vector<float>& pos = ledModels[hand];
    const std::vector<float>& nrm = ledNormals[hand];
    // Works on whole triples present in both lists: 7 position floats against 9 normal floats move
    // two LEDs and leave the seventh float alone.
    for (size_t k = 0; k + 2 < pos.size() && k + 2 < nrm.size(); k += 3) {
      // A z of 0.0200 with normal (0, 0, 1) becomes 0.0191.
      for (size_t a = 0; a < 3; ++a) pos[k + a] = pos[k + a] - kLedInwardShift * nrm[k + a];
    }
  }
}

bool HandCalibConfig::LoadHandFile(int hand, const std::string& path, std::string& error) {
  // The hand number indexes two-element lists and the IMU offsets, so anything else is refused
  // before the file is opened.
  if (hand != 0 && hand != 1) {
    error = "hand index " + std::to_string(hand) + " is not 0 or 1";
    return false;
  }
  try {
    const YAML::Node node = LoadYamlFile(path);
    // The read goes into a copy, and this bundle is replaced only after it succeeds. The node
    // handle is rebound last, so it matches the data just taken over.
    HandCalibConfig staged(*this);
    staged.ReadHandFile(node, hand, path);
    *this = std::move(staged);
    (hand == 0 ? leftNode : rightNode).reset(node);
    return true;
  } catch (const YAML::Exception& e) {
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

}  // namespace tamo_hand
