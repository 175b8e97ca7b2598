// The stereo tracker on rendered sequences with ground truth: per-frame motion error and drift
// on room-walk (true attitude, and the IMU filter fed by the simulated IMU), the moving box,
// the blank wall and the fast turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "orvelhmd_6dof/vslam_imu_filter.h"
#include "orvelhmd_6dof/vslam_tracker.h"
#include "sim/sequence_generator.h"
#include "tests/tracking/tracker_test_support.h"

namespace orvel::test {
namespace {

constexpr double kImuDelayS = 0.016;  // the delayed IMU record is 16 samples old

// Rendered pairs are kept per (sequence, length) for the tests of one run: rendering costs more
// than tracking.
const sim::StereoPairRecord& CachedPair(const sim::SequenceGenerator& gen, double seconds, int k) {
  static std::map<std::pair<std::string, double>, std::vector<sim::StereoPairRecord>> cache;
  auto& pairs = cache[{gen.Sequence().name, seconds}];
  if (pairs.empty()) {
    pairs.resize(static_cast<size_t>(gen.PairCount()));
    cv::parallel_for_(cv::Range(0, gen.PairCount()), [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) pairs[static_cast<size_t>(i)] = gen.Pair(i);
    });
  }
  return pairs[static_cast<size_t>(k)];
}

enum class Prior { kTrueAttitude, kImuFilter };

// What one frame did, with the truth beside it.
struct FrameReport {
  int k = 0;
  double t = 0;
  int32_t result = 0;
  bool accepted = false;         // a measured (not extrapolated) motion was taken
  double motionError = 0;        // m, of that motion against the true one
  int extrapolation = 0;         // extrapolationCount after the frame
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // visual position, tracking frame
  Eigen::Vector3d truth = Eigen::Vector3d::Zero();     // true position, tracking frame
  Eigen::Vector3d poseBefore = Eigen::Vector3d::Zero();
};

struct TrackerRun {
  std::unique_ptr<sim::SequenceGenerator> gen;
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
  double seconds = 0;

  TrackerRun(const std::string& name, double seconds, Prior prior) : seconds(seconds) {
    std::string error;
    sim::GeneratorOptions options;
    options.maxDurationS = seconds;
    gen = sim::SequenceGenerator::Create(name, options, &error);
    EXPECT_TRUE(gen) << error;
    camera = CameraFromRig(gen->Rig());
    tracker.camera = camera.get();
    tracker.depthEstimator = std::make_unique<VSLAM_DepthEstimator>(camera.get());
    if (prior == Prior::kImuFilter) {
      imu = std::make_unique<VSLAM_ImuFilter>(imuErr);
      tracker.imuFilter = imu.get();
    }
    tracker.Reset();
  }

  Eigen::Vector3d TruePosition(double t) const {
    return gen->Sequence().trajectory->At(t).p_world_cam;
  }

  // Feeds the IMU samples up to time t, as the system's IMU path does.
  void FeedImu(double t) {
    while (nextImu * 1e-3 <= t + 1e-9) {
      const sim::ImuRecord r = gen->Imu(nextImu);
      if (nextImu > 0) imu->Update(1e-3, -r.accelG, r.gyroDegPerSec);
      ++nextImu;
    }
  }

  void Frame(int k) {
    const sim::StereoPairRecord& pair = CachedPair(*gen, seconds, k);
    const double t = pair.timeNs * 1e-9;
    VSLAM_ImuRecord record;
    if (imu) {
      FeedImu(t);
      record = imu->GetDelayedState();
    } else {
      const sim::TrajectorySample delayed = gen->Sequence().trajectory->At(std::max(0.0, t - kImuDelayS));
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
    cv::Mat l = pair.left.clone(), r = pair.right.clone();
    f.result = tracker.Track(t, l.data, r.data);
    if (f.result >= 0 && !aligned) {
      // The tracking frame: the first frame's camera centre, axes from the prior against the
      // truth at the prior's time.
      const double tp = imu ? t - kImuDelayS : std::max(0.0, t - kImuDelayS);
      R_track_world = record.attitude * gen->Sequence().trajectory->At(std::max(0.0, tp)).R_world_cam.transpose();
      origin = TruePosition(t);
      aligned = true;
    }
    f.position = (tracker.pose * tracker.pendingOffset).topRightCorner<3, 1>();
    f.truth = R_track_world * (TruePosition(t) - origin);
    f.extrapolation = tracker.extrapolationCount;
    if (f.result >= 0 && wasValid && tracker.extrapolationCount == 0 &&
        (f.position - before).norm() > 0) {
      f.accepted = true;
      const Eigen::Vector3d measured = f.position - f.poseBefore;
      const Eigen::Vector3d truth = R_track_world * (TruePosition(t) - TruePosition(refTime));
      f.motionError = (measured - truth).norm();
    }
    frames.push_back(f);
  }

  void All(int first = 0, int step = 1) {
    for (int k = first; k < gen->PairCount(); k += step) Frame(k);
  }

  double PathLength() const {
    double s = 0;
    for (size_t i = 1; i < frames.size(); ++i) s += (frames[i].truth - frames[i - 1].truth).norm();
    return s;
  }
};

struct Summary {
  int accepted = 0, within5mm = 0, lost = 0;
  double maxError = 0, meanError = 0, drift = 0, path = 0;
};

Summary Summarise(const TrackerRun& run, const char* label) {
  Summary s;
  for (const FrameReport& f : run.frames) {
    if (f.result < 0) ++s.lost;
    if (!f.accepted) continue;
    ++s.accepted;
    if (f.motionError < 0.005) ++s.within5mm;
    s.maxError = std::max(s.maxError, f.motionError);
    s.meanError += f.motionError;
  }
  if (s.accepted > 0) s.meanError /= s.accepted;
  s.path = run.PathLength();
  s.drift = (run.frames.back().position - run.frames.back().truth).norm();
  std::printf("[ info ] %s: %zu frames, %d lost, %d accepted motions (mean error %.2f mm, max %.2f "
              "mm, %d within 5 mm), path %.2f m, end error %.3f m = %.2f %% of the path\n",
              label, run.frames.size(), s.lost, s.accepted, s.meanError * 1e3, s.maxError * 1e3,
              s.within5mm, s.path, s.drift, 100.0 * s.drift / s.path);
  return s;
}

TEST(TrackerSequence, RoomWalkWithTheTrueAttitude) {
  TrackerRun run("room-walk", 10.0, Prior::kTrueAttitude);
  run.All();
  const Summary s = Summarise(run, "room-walk, true attitude");
  EXPECT_EQ(s.lost, 0);
  EXPECT_GT(s.accepted, 100);
  EXPECT_EQ(s.within5mm, s.accepted);
  EXPECT_LT(s.drift, 0.02 * s.path);
}

TEST(TrackerSequence, RoomWalkWithTheImuFilter) {
  TrackerRun run("room-walk", 10.0, Prior::kImuFilter);
  run.All();
  const Summary s = Summarise(run, "room-walk, IMU filter");
  EXPECT_EQ(s.lost, 0);
  EXPECT_GT(s.accepted, 100);
  EXPECT_EQ(s.within5mm, s.accepted);
  EXPECT_LT(s.drift, 0.02 * s.path);
}

// Facing the plain wall the tracker is lost; the first textured frame after it initialises again
// from the translation the pose had.
TEST(TrackerSequence, BlankWallIsLostAndInitialisesAgainKeepingItsTranslation) {
  TrackerRun run("blank-wall", 5.0, Prior::kTrueAttitude);
  run.All(70);  // 2.33 s to 5 s: walking up to the wall, facing it, turning away
  const Summary s = Summarise(run, "blank-wall");
  EXPECT_GT(s.lost, 10);
  int reinitialised = 0;
  for (size_t i = 1; i < run.frames.size(); ++i) {
    const FrameReport& prev = run.frames[i - 1];
    const FrameReport& f = run.frames[i];
    if (prev.result < 0 && f.result >= 0) {
      ++reinitialised;
      EXPECT_EQ(f.position, prev.position) << "frame " << f.k;
    }
  }
  EXPECT_GE(reinitialised, 1);
  EXPECT_TRUE(run.tracker.referenceFrame.valid);
}

// Turning at up to 95 degrees per second with the true attitude: tracked without loss; any failed
// estimate is bridged by the decaying extrapolation, at most ten frames in a row (the bridge
// itself is proven on injected failures in TrackerExtrapolation).
TEST(TrackerSequence, FastTurnIsTracked) {
  TrackerRun run("fast-turn", 4.0, Prior::kTrueAttitude);
  run.All();
  const Summary s = Summarise(run, "fast-turn");
  int bridged = 0, longest = 0;
  for (const FrameReport& f : run.frames) {
    if (f.extrapolation > 0) ++bridged;
    longest = std::max(longest, f.extrapolation);
  }
  std::printf("[ info ] fast-turn: %d frames bridged, longest run %d\n", bridged, longest);
  EXPECT_EQ(s.lost, 0);
  EXPECT_LE(longest, 11);
  EXPECT_LT(s.drift, 0.05 * std::max(s.path, 0.2));
}

// The swinging box does not disturb the motion estimate. The landmarks' consistency with the
// truth (pixel against the true projection of the stored position) is printed.
TEST(TrackerSequence, MovingBoxIsTracked) {
  TrackerRun run("moving-box", 5.0, Prior::kTrueAttitude);
  double worst = 0;
  int inconsistent = 0, observed = 0;
  for (int k = 0; k < run.gen->PairCount(); ++k) {
    run.Frame(k);
    const sim::TrajectorySample truth = run.gen->Sequence().trajectory->At(run.frames.back().t);
    for (const VSLAM_Landmark& l : run.tracker.landmarks) {
      // Stored position (tracking frame) back into the true left camera.
      const Eigen::Vector3d world = run.R_track_world.transpose() * l.position + run.origin;
      const Eigen::Vector3d cam = truth.R_world_cam.transpose() * (world - truth.p_world_cam);
      cv::Point2d px;
      if (cam.z() <= 0 || !run.gen->Rig().Project(0, cam, &px)) continue;
      const double e = std::hypot(px.x - l.x, px.y - l.y);
      ++observed;
      worst = std::max(worst, e);
      if (e > 15.0) ++inconsistent;
    }
  }
  const Summary s = Summarise(run, "moving-box");
  std::printf("[ info ] moving-box: %d landmark observations, worst reprojection %.1f px, %d above "
              "15 px\n", observed, worst, inconsistent);
  EXPECT_EQ(s.lost, 0);
  EXPECT_GT(observed, 100);
  EXPECT_LT(s.drift, 0.02 * s.path);
}

}  // namespace
}  // namespace orvel::test
