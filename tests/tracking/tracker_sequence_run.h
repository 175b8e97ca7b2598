// The stereo tracker driven over a rendered sequence with its ground truth: Track run stage by
// stage (each stage timed, a failed motion estimate injectable), the tracking frame tied to the
// truth at the first tracked frame, per-frame motion errors and the end error. Shared by the
// tracker's sequence tests and its benchmark.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvelhmd_6dof/vslam_imu_filter.h"
#include "orvelhmd_6dof/vslam_tracker.h"
#include "sim/sequence_generator.h"
#include "tests/tracking/stereo_test_support.h"

namespace orvel::test {

inline constexpr double kImuDelayS = 0.016;  // the delayed IMU record is 16 samples old

// Milliseconds spent in each stage of Track, summed over the frames tracked.
struct TrackStageTimes {
  double frameMs = 0;   // frame construction, stereo extraction, detector threshold
  double matchMs = 0;   // descriptor matching against the reference frame
  double motionMs = 0;  // EstimateMotion and the acceptance of its result
  double mapMs = 0;     // landmarks, keyframe, frame displacement
  double Total() const { return frameMs + matchMs + motionMs + mapMs; }
};

// What TrackByStages did besides Track's result.
struct StagedTrackResult {
  int32_t result = 0;
  bool estimated = false;  // a motion estimate was made (or failed on purpose)
  Eigen::Matrix4d tested = Eigen::Matrix4d::Identity();  // the motion given to AcceptMotion
  VSLAM_MotionAcceptance acceptance = VSLAM_MotionAcceptance::kIgnored;
};

// VSLAM_Tracker::Track on good input (finite time and IMU prior), through the tracker's public
// stages in Track's order. failEstimate: the motion estimate fails (identity), as it does when
// PnP finds no consistent solution.
inline StagedTrackResult TrackByStages(VSLAM_Tracker& tracker, double timestamp, uint8_t* left,
                                       uint8_t* right, bool failEstimate = false,
                                       TrackStageTimes* times = nullptr) {
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  TrackStageTimes local;
  TrackStageTimes& t = times ? *times : local;
  StagedTrackResult out;
  auto start = Clock::now();
  bool ok = false;
  VSLAM_StereoFrame frame = tracker.BuildFrame(timestamp, left, right, &ok);
  t.frameMs += since(start);
  if (!ok) {
    tracker.MarkLost();
    out.result = -1;
    return out;
  }
  if (!tracker.referenceFrame.valid) {
    tracker.Initialise(frame);
  } else {
    VSLAM_FramePair pair;
    start = Clock::now();
    const bool matched = tracker.MatchReference(frame, pair);
    t.matchMs += since(start);
    start = Clock::now();
    if (!matched) {
      tracker.ResetReferenceTo(frame);
    } else {
      out.estimated = true;
      const Eigen::Matrix4d estimate =
          failEstimate ? Eigen::Matrix4d::Identity() : EstimateMotion(tracker, pair, 0.4);
      out.tested = tracker.ResolveMotion(estimate);
      out.acceptance = tracker.AcceptMotion(out.tested, frame);
    }
    t.motionMs += since(start);
    start = Clock::now();
    tracker.UpdateMap(frame, timestamp);
    t.mapMs += since(start);
  }
  start = Clock::now();
  tracker.AdaptThreshold(frame);
  t.frameMs += since(start);
  out.result = static_cast<int32_t>(tracker.keyframes.size());
  return out;
}

enum class Prior { kTrueAttitude, kImuFilter };

// What one frame did, with the truth beside it.
struct FrameReport {
  int k = 0;
  double t = 0;
  StagedTrackResult track;
  bool accepted = false;   // a measured (not extrapolated) motion was taken
  double motionError = 0;  // m, of that motion against the true one
  int extrapolation = 0;   // extrapolationCount after the frame
  Eigen::Vector3d position = Eigen::Vector3d::Zero();            // visual position, tracking frame
  Eigen::Vector3d truth = Eigen::Vector3d::Zero();               // true position, tracking frame
  Eigen::Vector3d poseBefore = Eigen::Vector3d::Zero();          // translation of `pose` before
  Eigen::Matrix3d rotationBefore = Eigen::Matrix3d::Identity();  // rotation of `pose` before
};

// One tracker over one sequence. The prior is the true attitude 16 ms old (with the gyroscope
// rate of the truth), or the IMU filter fed with the sequence's simulated IMU up to each frame.
struct TrackerRun {
  const sim::SequenceGenerator& gen;
  std::unique_ptr<VSLAM_StereoCamera> camera;
  std::ostringstream out;
  VSLAM_Tracker tracker{out};
  std::unique_ptr<VSLAM_ImuFilter> imu;
  std::ostringstream imuErr;
  Eigen::Matrix3d R_track_world = Eigen::Matrix3d::Identity();
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  bool aligned = false;
  int64_t nextImu = 0;
  std::vector<FrameReport> frames;
  TrackStageTimes times;

  TrackerRun(const sim::SequenceGenerator& generator, Prior prior) : gen(generator) {
    camera = CameraFromRig(gen.Rig());
    tracker.camera = camera.get();
    tracker.depthEstimator = std::make_unique<VSLAM_DepthEstimator>(camera.get());
    if (prior == Prior::kImuFilter) {
      imu = std::make_unique<VSLAM_ImuFilter>(imuErr);
      tracker.imuFilter = imu.get();
    }
    tracker.Reset();
  }

  Eigen::Vector3d TruePosition(double t) const {
    return gen.Sequence().trajectory->At(t).p_world_cam;
  }

  // Feeds the IMU samples up to time t, as the system's IMU path does.
  void FeedImu(double t) {
    while (nextImu * 1e-3 <= t + 1e-9) {
      const sim::ImuRecord r = gen.Imu(nextImu);
      if (nextImu > 0) imu->Update(1e-3, -r.accelG, r.gyroDegPerSec);
      ++nextImu;
    }
  }

  const FrameReport& Frame(int k, const sim::StereoPairRecord& pair, bool failEstimate = false) {
    const double t = pair.timeNs * 1e-9;
    VSLAM_ImuRecord record;
    if (imu) {
      FeedImu(t);
      record = imu->GetDelayedState();
    } else {
      const sim::TrajectorySample delayed =
          gen.Sequence().trajectory->At(std::max(0.0, t - kImuDelayS));
      record.attitude = delayed.R_world_cam;
      record.gyroMean = delayed.omega_cam.norm() * 180.0 / M_PI;
      record.motionVariance = 0.0;
      record.stationary = false;
      record.motionQuality = 1.0;
    }
    tracker.imuPrior = record;

    FrameReport f;
    f.k = k;
    f.t = t;
    const bool wasValid = tracker.referenceFrame.valid;
    const double refTime = tracker.referenceFrame.timestamp;
    const Eigen::Vector3d before = (tracker.pose * tracker.pendingOffset).topRightCorner<3, 1>();
    f.poseBefore = tracker.pose.topRightCorner<3, 1>();
    f.rotationBefore = tracker.pose.topLeftCorner<3, 3>();
    cv::Mat l = pair.left.clone(), r = pair.right.clone();
    f.track = TrackByStages(tracker, t, l.data, r.data, failEstimate, &times);
    if (f.track.result >= 0 && !aligned) {
      // The tracking frame: the first frame's camera centre, axes from the prior against the
      // truth at the prior's time.
      const double tp = std::max(0.0, t - kImuDelayS);
      R_track_world = record.attitude * gen.Sequence().trajectory->At(tp).R_world_cam.transpose();
      origin = TruePosition(t);
      aligned = true;
    }
    f.position = (tracker.pose * tracker.pendingOffset).topRightCorner<3, 1>();
    f.truth = R_track_world * (TruePosition(t) - origin);
    f.extrapolation = tracker.extrapolationCount;
    if (f.track.result >= 0 && wasValid && tracker.extrapolationCount == 0 &&
        (f.position - before).norm() > 0) {
      f.accepted = true;
      const Eigen::Vector3d measured = f.position - f.poseBefore;
      const Eigen::Vector3d truth = R_track_world * (TruePosition(t) - TruePosition(refTime));
      f.motionError = (measured - truth).norm();
    }
    frames.push_back(f);
    return frames.back();
  }

  double PathLength() const {
    double s = 0;
    for (size_t i = 1; i < frames.size(); ++i) s += (frames[i].truth - frames[i - 1].truth).norm();
    return s;
  }
  double EndError() const {
    return frames.empty() ? 0.0 : (frames.back().position - frames.back().truth).norm();
  }
};

}  // namespace orvel::test
