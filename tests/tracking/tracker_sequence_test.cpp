// The stereo tracker on rendered sequences with ground truth: per-frame motion error and drift
// on room-walk (true attitude, and the IMU filter fed by the simulated IMU), the blank wall, the
// fast turn with and without failed estimates, and the moving box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <opencv2/core/utility.hpp>

#include "sim/room_scene.h"
#include "sim/sequence_generator.h"
#include "sim/stereo_renderer.h"
#include "tests/tracking/tracker_sequence_run.h"

namespace orvel::test {
namespace {

// A named sequence cut to `seconds`, optionally with its scene changed; pairs are rendered on
// all cores, only the ones asked for, once each in the process.
class RenderedSequence {
 public:
  RenderedSequence(const std::string& name, double seconds,
                   const std::function<void(sim::SceneOptions&)>& changeScene = {}) {
    std::string error;
    sim::GeneratorOptions options;
    options.maxDurationS = seconds;
    options.perfectImu = true;  // the tracker's figures, without the IMU's errors
    gen_ = sim::SequenceGenerator::Create(name, options, &error);
    EXPECT_TRUE(gen_) << error;
    if (changeScene) {
      sim::SceneOptions scene = gen_->Sequence().scene;
      changeScene(scene);
      scene_ = std::make_shared<sim::Scene>(scene);
      renderer_ = std::make_shared<sim::StereoRenderer>(
          std::make_shared<sim::StereoRig>(gen_->Rig().Options()), scene_, options.imageNoiseSigma,
          options.seed);
    }
  }

  const sim::SequenceGenerator& Generator() const { return *gen_; }
  const sim::Scene& Scene() const { return scene_ ? *scene_ : gen_->Renderer()->GetScene(); }

  // The frames first, first + step, ... of the sequence, rendered.
  std::vector<int> Frames(int first = 0, int step = 1) {
    std::vector<int> ks;
    for (int k = first; k < gen_->PairCount(); k += step) {
      if (!pairs_.count(k)) ks.push_back(k);
    }
    std::vector<sim::StereoPairRecord> rendered(ks.size());
    cv::parallel_for_(cv::Range(0, static_cast<int>(ks.size())), [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) rendered[i] = Render(ks[i]);
    });
    for (size_t i = 0; i < ks.size(); ++i) pairs_[ks[i]] = std::move(rendered[i]);
    std::vector<int> all;
    for (int k = first; k < gen_->PairCount(); k += step) all.push_back(k);
    return all;
  }
  const sim::StereoPairRecord& Pair(int k) const { return pairs_.at(k); }

 private:
  sim::StereoPairRecord Render(int k) const {
    if (!renderer_) return gen_->Pair(k);
    sim::StereoPairRecord p;
    p.timeNs = sim::SequenceGenerator::PairTimeNs(k);
    p.truth = gen_->Sequence().trajectory->At(std::min(p.timeNs * 1e-9, gen_->Duration()));
    p.left.create(gen_->Rig().Height(), gen_->Rig().Width(), CV_8UC1);
    p.right.create(gen_->Rig().Height(), gen_->Rig().Width(), CV_8UC1);
    renderer_->Render(p.truth, static_cast<uint64_t>(k), false, p.left.data, p.right.data);
    return p;
  }

  std::unique_ptr<sim::SequenceGenerator> gen_;
  std::shared_ptr<const sim::Scene> scene_;
  std::shared_ptr<const sim::StereoRenderer> renderer_;
  std::map<int, sim::StereoPairRecord> pairs_;
};

// Tracks the given frames of the sequence.
void TrackAll(TrackerRun& run, RenderedSequence& seq, const std::vector<int>& frames) {
  for (int k : frames) run.Frame(k, seq.Pair(k));
}

struct Summary {
  int accepted = 0, within5mm = 0, lost = 0;
  double maxError = 0, meanError = 0, drift = 0, path = 0;
};

Summary Summarise(const TrackerRun& run, const char* label) {
  Summary s;
  for (const FrameReport& f : run.frames) {
    if (f.track.result < 0) ++s.lost;
    if (!f.accepted) continue;
    ++s.accepted;
    if (f.motionError < 0.005) ++s.within5mm;
    s.maxError = std::max(s.maxError, f.motionError);
    s.meanError += f.motionError;
  }
  if (s.accepted > 0) s.meanError /= s.accepted;
  s.path = run.PathLength();
  s.drift = run.EndError();
  std::printf(
      "[ info ] %s: %zu frames, %d lost, %d accepted motions (mean error %.2f mm, max %.2f "
      "mm, %d within 5 mm), path %.2f m, end error %.3f m = %.2f %% of the path\n",
      label, run.frames.size(), s.lost, s.accepted, s.meanError * 1e3, s.maxError * 1e3,
      s.within5mm, s.path, s.drift, 100.0 * s.drift / s.path);
  return s;
}

// Room-walk's first 5 s: walking at up to 0.6 m/s while turning at up to 70 degrees per second.
TEST(TrackerSequence, RoomWalkWithTheTrueAttitude) {
  RenderedSequence seq("room-walk", 5.0);
  TrackerRun run(seq.Generator(), Prior::kTrueAttitude);
  TrackAll(run, seq, seq.Frames());
  const Summary s = Summarise(run, "room-walk, true attitude");
  EXPECT_EQ(s.lost, 0);
  EXPECT_GT(s.accepted, 0.9 * static_cast<double>(run.frames.size()));
  EXPECT_EQ(s.within5mm, s.accepted);
  EXPECT_LT(s.drift, 0.02 * s.path);
}

TEST(TrackerSequence, RoomWalkWithTheImuFilter) {
  RenderedSequence seq("room-walk", 5.0);
  TrackerRun run(seq.Generator(), Prior::kImuFilter);
  TrackAll(run, seq, seq.Frames());
  const Summary s = Summarise(run, "room-walk, IMU filter");
  EXPECT_EQ(s.lost, 0);
  EXPECT_GT(s.accepted, 0.9 * static_cast<double>(run.frames.size()));
  EXPECT_EQ(s.within5mm, s.accepted);
  EXPECT_LT(s.drift, 0.02 * s.path);
}

// Facing the plain wall the tracker is lost; the first textured frame after it initialises again
// from the translation the pose had.
TEST(TrackerSequence, BlankWallIsLostAndInitialisesAgainKeepingItsTranslation) {
  RenderedSequence seq("blank-wall", 5.0);
  TrackerRun run(seq.Generator(), Prior::kTrueAttitude);
  TrackAll(run, seq, seq.Frames(70));  // 2.33 s to 5 s: up to the wall, facing it, turning away
  const Summary s = Summarise(run, "blank-wall");
  EXPECT_GT(s.lost, 10);
  int reinitialised = 0;
  for (size_t i = 1; i < run.frames.size(); ++i) {
    const FrameReport& prev = run.frames[i - 1];
    const FrameReport& f = run.frames[i];
    if (prev.track.result < 0 && f.track.result >= 0) {
      ++reinitialised;
      EXPECT_EQ(f.position, prev.position) << "frame " << f.k;
    }
  }
  EXPECT_GE(reinitialised, 1);
  EXPECT_TRUE(run.tracker.referenceFrame.valid);
}

// Turning at up to 95 degrees per second with the true attitude (the fast half-periods around
// 0 s and 2 s): tracked without loss or failed estimate.
TEST(TrackerSequence, FastTurnIsTracked) {
  RenderedSequence seq("fast-turn", 2.5);
  TrackerRun run(seq.Generator(), Prior::kTrueAttitude);
  TrackAll(run, seq, seq.Frames());
  const Summary s = Summarise(run, "fast-turn");
  int bridged = 0, longest = 0;
  for (const FrameReport& f : run.frames) {
    if (f.extrapolation > 0) ++bridged;
    longest = std::max(longest, f.extrapolation);
  }
  std::printf("[ info ] fast-turn: %d frames bridged, longest run %d\n", bridged, longest);
  EXPECT_EQ(s.lost, 0);
  EXPECT_LE(longest, 11);
  EXPECT_EQ(s.within5mm, s.accepted);
  EXPECT_LT(s.drift, 0.05 * std::max(s.path, 0.2));
}

// The rendered turn never makes the estimate fail, so failures are forced on two runs of frames
// at the fastest turning: 5 in a row, then 12 in a row. Each failed frame n tests 0.9^n of the
// last measured motion (translation scaled, rotation slerped), the eleventh tests identity and
// ends the bridge; the first estimate after a run starts over; the bridged frames stay within a
// few centimetres of the truth and tracking goes on within 5 mm per frame.
TEST(TrackerSequence, FastTurnBridgesFailedEstimatesWithTheDecayingExtrapolation) {
  RenderedSequence seq("fast-turn", 2.3);
  TrackerRun run(seq.Generator(), Prior::kTrueAttitude);
  const auto failing = [](int k) { return (k >= 10 && k < 15) || (k >= 50 && k < 62); };
  Eigen::Matrix4d last = Eigen::Matrix4d::Identity();
  int n = 0, bridgedFrames = 0, ended = 0;
  double worstBridge = 0;
  for (int k : seq.Frames()) {
    SCOPED_TRACE(k);
    const FrameReport& f = run.Frame(k, seq.Pair(k), failing(k));
    ASSERT_GE(f.track.result, 0);
    if (!failing(k)) {
      // A measured motion starts over; an estimate failing of its own accord is bridged alike.
      if (f.track.estimated) {
        n = f.extrapolation;
        if (n == 0) last = run.tracker.lastMotion;
      }
      continue;
    }
    ASSERT_TRUE(f.track.estimated);
    ++n;
    if (n > 10) {
      ++ended;
      EXPECT_EQ(f.track.tested, Eigen::Matrix4d::Identity());
      EXPECT_FALSE(run.tracker.haveLastMotion);
      continue;
    }
    ++bridgedFrames;
    const double w = std::pow(0.9, n);
    EXPECT_EQ(f.extrapolation, n);
    EXPECT_EQ(run.tracker.lastMotion, last);
    EXPECT_LT((f.track.tested.topRightCorner<3, 1>() - w * last.topRightCorner<3, 1>()).norm(),
              1e-12);
    const double angle = Eigen::AngleAxisd(Eigen::Matrix3d(last.topLeftCorner<3, 3>())).angle();
    EXPECT_NEAR(Eigen::AngleAxisd(Eigen::Matrix3d(f.track.tested.topLeftCorner<3, 3>())).angle(),
                w * angle, 1e-9);
    if (f.track.acceptance == VSLAM_MotionAcceptance::kMovedReference) {
      EXPECT_LT((run.tracker.pose.topRightCorner<3, 1>() -
                 (f.poseBefore + f.rotationBefore * f.track.tested.topRightCorner<3, 1>()))
                    .norm(),
                1e-12);
    }
    worstBridge = std::max(worstBridge, (f.position - f.truth).norm());
  }
  const Summary s = Summarise(run, "fast-turn with failed estimates");
  std::printf("[ info ] fast-turn: %d frames bridged, worst bridged position %.1f mm off\n",
              bridgedFrames, worstBridge * 1e3);
  EXPECT_GE(bridgedFrames, 10);  // 15 unless an estimate fails of its own just before a run
  EXPECT_GE(ended, 1);
  EXPECT_LT(worstBridge, 0.05);
  EXPECT_EQ(s.within5mm, s.accepted);
  EXPECT_GT(s.accepted, 20);
}

// How the landmarks created on the moving box (the surface seen at their pixel when they appear
// is the box's) were followed.
struct BoxLandmarks {
  int created = 0;
  int longestFrames = 0;    // frames the longest-lived box landmark was followed after creation
  double longestCarry = 0;  // m the box moved while one of its landmarks was still followed
  int observations = 0, inconsistent = 0;  // landmark pixels against their stored positions
  double worstReprojection = 0;
  double worstBoxReprojection = 0;  // px, of the box landmarks
};

struct BoxWatch {
  struct Life {
    bool onBox = false;
    int frames = 0;
    Eigen::Vector3d boxAtCreation = Eigen::Vector3d::Zero();
  };
  std::map<int32_t, Life> lives;
  BoxLandmarks stats;

  // True when the first surface along the pixel's ray is the moving box (the last box).
  static bool SeesTheBox(const TrackerRun& run, const sim::Scene& scene,
                         const sim::TrajectorySample& truth, float x, float y) {
    const sim::StereoRig& rig = run.gen.Rig();
    const int col = std::clamp(static_cast<int>(std::lround(x)), 0, rig.Width() - 1);
    const int row = std::clamp(static_cast<int>(std::lround(y)), 0, rig.Height() - 1);
    const Eigen::Vector3f ray = rig.Rays(0)[static_cast<size_t>(row * rig.Width() + col)];
    if (!ray.allFinite()) return false;
    const Eigen::Vector3f direction = (truth.R_world_cam.cast<float>() * ray).normalized();
    const Eigen::Vector3f origin = truth.p_world_cam.cast<float>();
    std::vector<sim::Scene::BoxState> boxes = scene.BoxesAt(truth.t);
    float grey = 0, withBox = 0, without = 0;
    if (!scene.Trace(boxes, origin, direction, &grey, &withBox)) return false;
    boxes.pop_back();
    if (!scene.Trace(boxes, origin, direction, &grey, &without)) return false;
    return withBox < without - 0.01f;
  }

  void After(const TrackerRun& run, const sim::Scene& scene) {
    const double t = run.frames.back().t;
    const Eigen::Vector3d box = scene.BoxesAt(t).back().min.cast<double>();
    const sim::TrajectorySample truth = run.gen.Sequence().trajectory->At(t);
    for (const VSLAM_Landmark& l : run.tracker.landmarks) {
      const Eigen::Vector3d world = run.R_track_world.transpose() * l.position + run.origin;
      auto [it, isNew] = lives.try_emplace(l.id);
      Life& life = it->second;
      if (isNew) {
        life.onBox = SeesTheBox(run, scene, truth, l.x, l.y);
        life.boxAtCreation = box;
        if (life.onBox) ++stats.created;
      } else {
        ++life.frames;
      }
      if (life.onBox) {
        stats.longestFrames = std::max(stats.longestFrames, life.frames);
        stats.longestCarry = std::max(stats.longestCarry, (box - life.boxAtCreation).norm());
      }
      // Stored position back into the true left camera.
      const Eigen::Vector3d cam = truth.R_world_cam.transpose() * (world - truth.p_world_cam);
      cv::Point2d px;
      if (cam.z() <= 0 || !run.gen.Rig().Project(0, cam, &px)) continue;
      const double e = std::hypot(px.x - l.x, px.y - l.y);
      ++stats.observations;
      stats.worstReprojection = std::max(stats.worstReprojection, e);
      if (life.onBox) stats.worstBoxReprojection = std::max(stats.worstBoxReprojection, e);
      if (e > 15.0) ++stats.inconsistent;
    }
  }

  // Frames each box landmark was followed after its creation, shortest first.
  std::vector<int> BoxLives() const {
    std::vector<int> out;
    for (const auto& [id, life] : lives) {
      if (life.onBox) out.push_back(life.frames);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void Print(const char* label) const {
    std::printf(
        "[ info ] %s: %zu landmarks, %d created on the box, the longest followed for %d "
        "frames, carried up to %.3f m; %d landmark observations, worst reprojection %.1f "
        "px (%.1f px on the box), %d above 15 px\n",
        label, lives.size(), stats.created, stats.longestFrames, stats.longestCarry,
        stats.observations, stats.worstReprojection, stats.worstBoxReprojection,
        stats.inconsistent);
  }
};

// The box swinging at up to 0.5 m/s about 1 m ahead moves its landmarks by 4 pixels a frame, far
// inside the rotation check's 33 pixels at that depth and along the epipolar lines of the mostly
// sideways head motion: its landmarks may be followed. They never reach the motion estimate.
TEST(TrackerSequence, MovingBoxIsTracked) {
  RenderedSequence seq("moving-box", 4.0);
  TrackerRun run(seq.Generator(), Prior::kTrueAttitude);
  BoxWatch watch;
  for (int k : seq.Frames()) {
    run.Frame(k, seq.Pair(k));
    watch.After(run, seq.Scene());
  }
  const Summary s = Summarise(run, "moving-box");
  watch.Print("moving-box");
  EXPECT_EQ(s.lost, 0);
  EXPECT_EQ(s.within5mm, s.accepted);
  EXPECT_GT(watch.stats.observations, 100);
  EXPECT_LT(s.drift, 0.02 * s.path);
}

// The same scene with the box swinging ten times as fast (up to 5 m/s, 35 pixels a frame at its
// depth), landmarks rebuilt on every frame so that the box keeps getting some: most landmarks
// created on the box are dropped within two frames, by the rotation check or by the optical flow
// losing them (one whose flow slips onto the background behind the box stays, as a static
// landmark), and the motion estimate stays within 5 mm per frame.
TEST(TrackerSequence, FastMovingBoxLandmarksAreDropped) {
  RenderedSequence seq("moving-box", 2.0,
                       [](sim::SceneOptions& scene) { scene.boxes.back().swingHz *= 10.0; });
  TrackerRun run(seq.Generator(), Prior::kTrueAttitude);
  BoxWatch watch;
  for (int k : seq.Frames()) {
    run.tracker.refreshLandmarks = true;
    run.Frame(k, seq.Pair(k));
    watch.After(run, seq.Scene());
  }
  const Summary s = Summarise(run, "moving-box, fast box");
  watch.Print("moving-box, fast box");
  const std::vector<int> lives = watch.BoxLives();
  ASSERT_GE(lives.size(), 10u);
  const int median = lives[lives.size() / 2];
  std::printf("[ info ] moving-box, fast box: box landmarks followed for a median of %d frames\n",
              median);
  EXPECT_LE(median, 2);
  EXPECT_EQ(s.lost, 0);
  EXPECT_EQ(s.within5mm, s.accepted);
}

}  // namespace
}  // namespace orvel::test
