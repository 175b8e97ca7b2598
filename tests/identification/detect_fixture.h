// Shared helpers of the detection tests: engine log capture, reference files of the generated
// detector models, the simulated two-controller scene with its truth, an oracle region detector.
#pragma once

#include <Eigen/Geometry>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine_log.h"
#include "core/hand_calib_config.h"
#include "detect/region_detector.h"
#include "sim/controller_motion.h"
#include "sim/led_spot_renderer.h"

namespace orvel::test::detect {

inline const std::string kDetectorData = ORVEL_TEST_DATA_DIR "/detector";
inline const std::string kAssetModel = ORVEL_DETECTOR_ASSET;
inline const std::string kSimAssets = ORVEL_SIM_ASSETS_DIR;

// Collects every engine log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
    tamo_hand::SetEngineLogSink(&Sink);
  }
  ~LogCapture() { tamo_hand::SetEngineLogSink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }
  bool Has(const std::string& text) const {
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Sink(const char* fmt, va_list args) {
    char buffer[2048];
    std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(buffer);
  }
};

struct RefTensor {
  std::vector<int> shape;
  std::vector<float> values;
};

// The text reference files of scripts/gen-detector-model.
inline std::map<std::string, RefTensor> ReadReferences(const std::string& path) {
  std::map<std::string, RefTensor> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("tensor ", 0) != 0) continue;
    std::istringstream head(line.substr(7));
    std::string name;
    int ndim = 0;
    head >> name >> ndim;
    RefTensor t;
    size_t total = 1;
    for (int i = 0; i < ndim; ++i) {
      int d;
      head >> d;
      t.shape.push_back(d);
      total *= d;
    }
    std::getline(in, line);
    std::istringstream values(line);
    t.values.resize(total);
    for (size_t i = 0; i < total; ++i) values >> t.values[i];
    out[name] = t;
  }
  return out;
}

// The simulated rig (sim/assets) and both controllers at one instant of a trajectory.
struct SceneFrame {
  std::vector<cv::Mat> images;               // four slots, 640 x 480, slots 2 and 3 black
  std::vector<orvel::sim::SpotTruth> truth;  // controller spots of cameras 0 and 1
  std::vector<orvel::sim::SpotTruth> distractors;
};

class Scene {
 public:
  explicit Scene(double rate = 1.0, bool headMoves = true)
      : motion_(MotionOptions(rate, headMoves)) {
    std::string error;
    if (!tamo_hand::HandCalibConfig::Load(calib_, kSimAssets + "/head.yaml",
                                          kSimAssets + "/template_left_hand.yaml",
                                          kSimAssets + "/template_right_hand.yaml", error)) {
      throw std::runtime_error(error);
    }
  }
  const tamo_hand::HandCalibConfig& Calibration() const { return calib_; }

  // Renders both cameras at time t with `distractors` stray spots per camera.
  SceneFrame Render(double t, uint64_t seed, int distractors = 0) const;

 private:
  static orvel::sim::ControllerMotion::Options MotionOptions(double rate, bool headMoves) {
    orvel::sim::ControllerMotion::Options o;
    o.rate = rate;
    o.headMoves = headMoves;
    return o;
  }
  tamo_hand::HandCalibConfig calib_;
  orvel::sim::ControllerMotion motion_;
};

// Boxes from the truth: each hand's visible spots' bounding box + 4 px, score 0.9, in stacked
// (640 x 960) coordinates.
class OracleRegionDetector final : public tamo_hand::RegionDetector {
 public:
  void SetTruth(const std::vector<orvel::sim::SpotTruth>& truth) { truth_ = truth; }
  std::vector<float> Predict(const cv::Mat& stacked) override;
  int calls = 0;

 private:
  std::vector<orvel::sim::SpotTruth> truth_;
};

}  // namespace orvel::test::detect
