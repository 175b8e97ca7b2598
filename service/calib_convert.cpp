// Conversion of "orvelhmd_conf.json" into the engine's camera-rig file "head.yaml".
#include "service/calib_convert.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "service_common/async_logger.h"
#include "service_common/service_utils.h"

namespace tamo {
namespace {

// Turns the left and right camera calibrations of a JSON file into the YAML description of a
// four-camera rig. ConvertFile parses the input, ReadCamera checks and extracts each camera,
// BuildDocument assembles the tree, and WriteReplacing puts the finished text in place. Just the
// intrinsics and distortion come from the JSON; poses, limits, ids and camera-to-camera transforms
// are constants here. The target is replaced in the last step, so a failure before it returns
// false and leaves the old file as it was.
constexpr char kTag[] = "OrvelCalibConvert";

struct CameraCalib {
  double fx, fy, cx, cy;
  double k[4];
};

// Elements 0 (fx), 4 (fy), 2 (cx), 5 (cy) of the row-major camera matrix and k1..k4.
bool ReadCamera(const nlohmann::json& doc, const char* matrixKey, const char* distortionKey,
                CameraCalib& out) {
  // The const operator[] used below does not cope with a missing key, so contains() has to prove
  // each key first.
  if (!doc.is_object() || !doc.contains(matrixKey) || !doc.contains(distortionKey)) return false;
  const nlohmann::json& m = doc[matrixKey];
  const nlohmann::json& d = doc[distortionKey];
  if (!m.is_object() || !d.is_object() || !m.contains("data") || !d.contains("data")) return false;
  const nlohmann::json& md = m["data"];
  const nlohmann::json& dd = d["data"];
  // Six matrix elements are enough because the highest index read is 5; the third row of a full
  // nine-element matrix is ignored, as are distortion values after the fourth.
  if (!md.is_array() || !dd.is_array() || md.size() < 6 || dd.size() < 4) return false;
  for (size_t i = 0; i < 6; ++i)
    if (!md[i].is_number()) return false;
  for (size_t i = 0; i < 4; ++i)
    if (!dd[i].is_number()) return false;
  // The engine reads every value as a float: one that no float holds would make it refuse the
  // file that replaced a usable one.
  const auto floatable = [](const nlohmann::json& v) {
    const double x = v.get<double>();
    return std::isfinite(x) && std::fabs(x) <= std::numeric_limits<float>::max();
  };
  // Runs after the type checks because get<double>() throws on a non-number. For example 1e39 is
  // finite as a double but above the float maximum of about 3.4e38, so it is refused.
  for (size_t i = 0; i < 6; ++i)
    if (!floatable(md[i])) return false;
  for (size_t i = 0; i < 4; ++i)
    if (!floatable(dd[i])) return false;
  // Element (row, col) of the 3x3 matrix sits at row * 3 + col, so fy at (1, 1) is 4 and cy at (1,
  // 2) is 5. `out` is written only once all checks have passed.
  out.fx = md[0].get<double>();
  out.fy = md[4].get<double>();
  out.cx = md[2].get<double>();
  out.cy = md[5].get<double>();
  for (int i = 0; i < 4; ++i) out.k[i] = dd[i].get<double>();
  return true;
}

// Flow style writes the numbers in brackets instead of one dashed line per element.
YAML::Node FlowList(const std::vector<double>& values) {
  YAML::Node n(YAML::NodeType::Sequence);
  n.SetStyle(YAML::EmitterStyle::Flow);
  for (double v : values) n.push_back(v);
  return n;
}

// `data` has to hold cols * rows values: four for the 1x4 parameter columns, sixteen for a 4x4
// pose.
YAML::Node Matrix(int cols, int rows, const std::vector<double>& data) {
  YAML::Node n;
  n["cols"] = cols;
  n["rows"] = rows;
  n["data"] = FlowList(data);
  return n;
}

// Camera poses in the headset body frame: cam0 at y -0.038 m, the others at +0.038 m.
const std::vector<double> kTBCLeft = {0, -1, 0, 0.01345, 1, 0, 0, -0.038, 0, 0, 1, 0, 0, 0, 0, 1};
// Row-major 4x4 with the translation in elements 3, 7 and 11. The rotation equals the left one, so
// the cameras lie 0.076 m apart, the same distance as the shift in the first kCamera2Camera entry.
const std::vector<double> kTBCRight = {0, -1, 0, 0.01345, 1, 0, 0, 0.038, 0, 0, 1, 0, 0, 0, 0, 1};

const std::vector<double> kCamera2Camera[3] = {
    {1, 0, 0, 0.076, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
    {-0.8230502440033567, -0.15512719648715947, -0.5463733683087106, -0.03557138721189544,
     -0.5280643087267322, -0.14520826646021748, 0.8366974670465556, 0.03709409061894635,
     -0.20913245278886836, 0.9771643260634656, 0.0375965610570721, -0.04385155506652531, 0, 0, 0,
     1},
    {-0.6815061854275263, 0.16702510803763204, -0.7124969655170682, -0.05095441308169112,
     0.7305927167175233, 0.21147073276006872, -0.6492414085787306, -0.10472237430855534,
     0.04223264354870564, -0.9630071384955775, -0.26614594759120946, -0.07384780363935839, 0, 0, 0,
     1},
};

// `limitsAsInt`: the unused slots carry integer 0 limits.
YAML::Node CameraEntry(int index, const CameraCalib& c, double distortionLimit,
                       double undistortionLimit, bool limitsAsInt,
                       const std::vector<double>& T_B_C) {
  YAML::Node camera;
  camera["label"] = "cam" + std::to_string(index);
  camera["id"] = "54812562fa109c40fe90b29a59dd7798";
  camera["line-delay-nanoseconds"] = 0;
  camera["image_height"] = 640;
  camera["image_width"] = 480;
  camera["type"] = "pinhole";
  camera["intrinsics"] = Matrix(1, 4, {c.fx, c.fy, c.cx, c.cy});
  YAML::Node distortion;
  distortion["type"] = "equidistant";
  distortion["parameters"] = Matrix(1, 4, {c.k[0], c.k[1], c.k[2], c.k[3]});
  camera["distortion"] = distortion;
  // With `limitsAsInt` set, the two limit arguments are ignored.
  if (limitsAsInt) {
    camera["distortion_limit"] = 0;
    camera["undistortion_limit"] = 0;
  } else {
    camera["distortion_limit"] = distortionLimit;
    camera["undistortion_limit"] = undistortionLimit;
  }
  YAML::Node entry;
  entry["camera"] = camera;
  entry["T_B_C"] = Matrix(4, 4, T_B_C);
  return entry;
}

YAML::Node BuildDocument(const CameraCalib& left, const CameraCalib& right) {
  YAML::Node root;
  root["label"] = "Euroc";
  root["id"] = "412eab8e4058621f7036b5e765dfe812";
  // Slots 2 and 3 have no calibration of their own: they get zero parameters and repeat the right
  // camera's pose.
  const CameraCalib none{0, 0, 0, 0, {0, 0, 0, 0}};
  YAML::Node cameras(YAML::NodeType::Sequence);
  cameras.push_back(CameraEntry(0, left, 10.28, 1.469007, false, kTBCLeft));
  cameras.push_back(CameraEntry(1, right, 9.6, 1.465006, false, kTBCRight));
  cameras.push_back(CameraEntry(2, none, 0, 0, true, kTBCRight));
  cameras.push_back(CameraEntry(3, none, 0, 0, true, kTBCRight));
  root["cameras"] = cameras;

  YAML::Node c2c(YAML::NodeType::Sequence);
  const char* labels[3] = {"01", "02", "03"};
  for (int j = 0; j < 3; ++j) {
    // A yaml-cpp node is a handle to shared data, so these nodes are created anew on each pass; a
    // single reused entry would make all three list items show the last camera.
    YAML::Node extrinsics;
    extrinsics["rows"] = 4;
    extrinsics["cols"] = 4;
    extrinsics["data"] = FlowList(kCamera2Camera[j]);
    YAML::Node camera;
    camera["label"] = std::string(labels[j]);
    camera["extrinsics"] = extrinsics;
    YAML::Node entry;
    entry["camera"] = camera;
    c2c.push_back(entry);
  }
  root["camera2camera"] = c2c;

  root["hand_params"]["left"]["calib_file"] = "left_hand.yaml";
  root["hand_params"]["right"]["calib_file"] = "right_hand.yaml";
  return root;
}

// Writes beside the target and renames over it, so a failed write never leaves a truncated
// head.yaml behind.
bool WriteReplacing(const std::string& path, const std::string& text) {
  // The temporary file lies in the target's directory, which keeps the rename within one file
  // system.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Flushing before the test brings out errors, such as a full disk, that would otherwise
    // surface only when the destructor closes the file and nobody looks at the result.
    out.flush();
    if (!out) {
      out.close();
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool CalibConvert::Convert() {
  const std::string dir = CurrentDirectory();
  return ConvertFile(dir + "/orvelhmd_conf.json", dir + "/head.yaml");
}

bool CalibConvert::ConvertFile(const std::string& jsonPath, const std::string& yamlPath) {
  LogPrintf("%s debug:Convert\n", kTag);
  std::ifstream in(jsonPath, std::ios::binary);
  // The stream is tested as well, so a file that exists but cannot be opened ends here too.
  if (!FileExists(jsonPath) || !in) {
    LogPrintf("%s error:orvelhmd_conf.json not exists\n", kTag);
    return false;
  }
  // With exceptions off, a syntax error or an empty file yields a discarded value, which the next
  // test catches.
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    LogPrintf("%s error:orvelhmd_conf.json is not valid JSON\n", kTag);
    return false;
  }
  CameraCalib left{}, right{};
  if (!ReadCamera(doc, "LeftCameraInstric", "LeftCameraDistortion", left) ||
      !ReadCamera(doc, "RightCameraInstric", "RightCameraDistortion", right)) {
    LogPrintf("%s error:orvelhmd_conf.json lacks a usable camera matrix or distortion\n", kTag);
    return false;
  }
  // The whole text is built in memory first, so an exception while building it cannot affect the
  // file on disk.
  std::string text;
  try {
    std::ostringstream os;
    os << BuildDocument(left, right);
    text = os.str();
  } catch (const std::exception& e) {
    LogPrintf("%s error:head.yaml not built: %s\n", kTag, e.what());
    return false;
  }
  if (!WriteReplacing(yamlPath, text)) {
    LogPrintf("%s error:head.yaml cannot be written: %s\n", kTag, yamlPath.c_str());
    return false;
  }
  std::printf("YAML file generated successfully.\n");
  std::fflush(stdout);
  return true;
}

}  // namespace tamo
