// Replay of a recorded stereo + IMU sequence through the head-tracking exports, with accuracy and
// timing figures against the sequence's ground truth.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "lumoralinkserver/imu_conditioning.h"
#include "tools/vslam_replay/asl_reader.h"

namespace orvel::replay {

struct ReplayOptions {
  std::string folder;
  bool relocalization = false;
  // The heuristic suppression holds the height during steady motion (the product's default); off,
  // the figures show the visual-inertial tracking alone.
  bool suppression = true;
  double maxSeconds = 0;  // > 0: stop after this much sequence time
  int pairStride = 1;     // > 1: only every Nth pair reaches the tracker (IMU samples all do)
  // IMU samples reach head tracking as recorded, without the server's conditioning.
  bool rawImu = false;
};

// The IMU path of a replay: as the server's IMU thread, the recorded samples go through the
// temperature compensation of the recording's curves (none: no compensation) and the stillness
// bias, and the compensation's accelerometer values to head tracking; raw, they go as recorded.
class ReplayImuPath {
 public:
  ReplayImuPath(const std::vector<std::array<float, 16>>& curves, bool raw);
  // What head tracking gets for the next sample: the accelerometer bias (null when raw: none is
  // uploaded), accelerometer (g) and gyroscope (degrees per second).
  void Next(const HeadsetImuSample& sample, float accelBias[3], float accel[3], float gyro[3]);
  // The next sample into head tracking at `time` (s).
  void Upload(double time, const HeadsetImuSample& sample);

 private:
  bool raw_;
  server::ImuCalibrationTables tables_{};
  server::ImuConditioner conditioner_;
};

// One stereo pair of the replay.
struct FrameRecord {
  int64_t timeNs = 0;
  Eigen::Matrix4d published = Eigen::Matrix4d::Identity();  // olVSLAM_GetPose at the image time
  Eigen::Matrix4d visual = Eigen::Matrix4d::Identity();     // the export section after the pair
  bool exported = false;    // the section's pose changed or the frame was tracked
  bool tracked = false;     // the tracker ran on the pair
  int32_t trackResult = 0;  // below 0: lost
  double totalMs = 0, trackMs = 0, keyframeMs = 0, relocalizeMs = 0, fusionMs = 0;
};

struct ReplayRun {
  std::vector<FrameRecord> frames;
  std::vector<PoseSample> groundTruth;
  int64_t imuSamples = 0;
  double imuTotalUs = 0;
  int relocalizations = 0;  // relocalisation lines written
};

// Opens the folder's calibration with olVSLAM_OpenDataSet and feeds IMU samples up to each image
// time + 16 ms, then the pair, on the calling thread. False with a message on bad input (and
// when the calibration is unreadable: the IMU time stays -1 after the first sample).
bool Replay(const ReplayOptions& options, ReplayRun* run, std::string* error);

struct Figures {
  int frames = 0;
  int keyframes = 0;                             // frames that brought keyframe records
  double ateVisualMm = -1, atePublishedMm = -1;  // RMSE after SE(3) alignment
  double rotationErrorDeg = -1;                  // RMSE of the published attitude
  double rpeMmPerS = -1, rpeDegPerS = -1;        // RMSE of 1 s relative motions (visual)
  double trackedShare = 0;                       // of the frames the tracker ran on
  double recoveryS = -1;                         // longest loss, first lost to next tracked
  double msMean = 0, msP95 = 0;                  // per stereo pair, all-in
  double trackMsMean = 0, keyframeMsMean = 0, relocalizeMsMean = 0, fusionMsMean = 0;
  double usPerImuSample = 0;
  // Rotation from the tracking frame into the truth's frame, fitted on the attitudes.
  Eigen::Matrix3d R_truth_tracking = Eigen::Matrix3d::Identity();
  // Error of the visual position per frame after alignment (m), NaN where there is none.
  std::vector<double> positionError;
};

// `fromS`/`toS` (> 0) limit the accuracy figures to frames in that time range. `alignUntilS`
// (> 0) fits the alignment on the frames up to that time only (errors after a loss then show
// how far the recovered track is from where it was before).
Figures Evaluate(const ReplayRun& run, double fromS = 0, double toS = 0, double alignUntilS = 0);

// Estimated and true displacement between two frames, the estimate turned into the truth's frame
// by f.R_truth_tracking: how far a loss between them moved the track off (m); -1 when a frame
// has no visual pose or no truth.
double DisplacementError(const ReplayRun& run, const Figures& f, size_t from, size_t to);

// "time[s] tx ty tz qx qy qz qw" per frame, published pose then visual pose, published frame.
bool WriteTrajectory(const std::string& path, const ReplayRun& run, std::string* error);
void PrintFigures(std::ostream& out, const Figures& f);

}  // namespace orvel::replay
