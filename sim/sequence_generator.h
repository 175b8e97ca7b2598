// Synthetic stereo + IMU sequences with ground truth: in process, and as a folder in the ASL
// layout of public visual-inertial datasets with the calibration document beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "sim/imu_model.h"
#include "sim/named_sequences.h"
#include "sim/stereo_renderer.h"
#include "sim/stereo_rig.h"

namespace orvel::sim {

inline constexpr int kStereoPairsPerSecond = 30;
inline constexpr int kImuSamplesPerSecond = 1000;

struct GeneratorOptions {
  uint64_t seed = 1;  // textures and image noise
  RigOptions rig;
  double maxDurationS = 0;  // > 0: the sequence is cut to this length
  double imageNoiseSigma = 1.5;
  // The errors of a consumer MEMS IMU (see ConsumerMemsImu); the headset's calibration tables
  // describe its temperature part.
  ImuErrorModel imuErrors = ConsumerMemsImu(1);
  // A perfect IMU: exact samples, whatever imuErrors says.
  bool perfectImu = false;

  // The errors the samples carry.
  ImuErrorModel Imu() const { return perfectImu ? ImuErrorModel{} : imuErrors; }
};

struct StereoPairRecord {
  int64_t timeNs = 0;
  TrajectorySample truth;  // left camera
  bool rightCovered = false;
  cv::Mat left, right;  // CV_8UC1
  cv::Mat leftDepth;    // CV_32F, z in left-camera axes (only when asked)
};

struct ImuRecord {
  int64_t timeNs = 0;
  TrajectorySample truth;
  Eigen::Vector3d accelG = Eigen::Vector3d::Zero();  // as the headset reports it
  Eigen::Vector3d gyroDegPerSec = Eigen::Vector3d::Zero();
  double temperatureC = 0;
};

// Stereo pairs at k / 30 s and IMU samples at j / 1000 s on one clock (ns from the start).
// Const methods may run on several threads.
class SequenceGenerator {
 public:
  // Null, with a message, for an unknown sequence name.
  static std::unique_ptr<SequenceGenerator> Create(const std::string& name,
                                                   const GeneratorOptions& options,
                                                   std::string* error);

  const NamedSequence& Sequence() const { return sequence_; }
  const StereoRig& Rig() const { return *rig_; }
  std::shared_ptr<const StereoRenderer> Renderer() const { return renderer_; }
  double Duration() const { return duration_; }

  int PairCount() const;
  static int64_t PairTimeNs(int k);
  StereoPairRecord Pair(int k, bool withDepth = false) const;
  int64_t ImuCount() const;
  ImuRecord Imu(int64_t j) const;
  const ImuErrorModel& ImuErrors() const { return imuErrors_; }

  // Writes cam0/, cam1/ (PNGs named by time in ns, data.csv, sensor.yaml), imu0/ (data.csv in
  // SI units, sensor.yaml, and the headset's own: temperature.csv "time ns,degrees Celsius" and
  // temperature_curves.csv, the four calibration curves as the MCU answers them, one a line),
  // groundtruth.csv, and orvelhmd_conf.json; depth0/ (16-bit PNG, 0.1 mm) when asked. False with a
  // message when the folder cannot be written.
  bool WriteFolder(const std::string& folder, bool withDepth, std::string* error) const;

 private:
  SequenceGenerator() = default;

  GeneratorOptions options_;
  ImuErrorModel imuErrors_;
  NamedSequence sequence_;
  double duration_ = 0;
  std::shared_ptr<const StereoRig> rig_;
  std::shared_ptr<const StereoRenderer> renderer_;
};

// A sequence folder read back: the calibration document and the image lists.
class SequenceFolder {
 public:
  // False with a message when the folder has no readable calibration or image lists.
  bool Open(const std::string& folder, std::string* error);
  int Width() const { return width_; }
  int Height() const { return height_; }
  // The calibration document's matrices, as a reader of the document sees them.
  const cv::Mat& Matrix(const std::string& key) const;
  size_t PairCount() const { return pairs_.size(); }
  int64_t PairTimeNs(size_t k) const { return pairs_[k].timeNs; }
  // Grey images of pair k. False with a message when a file is missing or unreadable or its
  // size differs from the calibration's.
  bool ReadPair(size_t k, cv::Mat* left, cv::Mat* right, std::string* error) const;

 private:
  struct Entry {
    int64_t timeNs;
    std::string left, right;
  };
  std::string folder_;
  int width_ = 0, height_ = 0;
  std::vector<std::pair<std::string, cv::Mat>> matrices_;
  std::vector<Entry> pairs_;
};

}  // namespace orvel::sim
