// The identification driver from a cold start on a rendered, seeded scene: both controllers held
// still side by side in front of the headset (about 0.42 m from camera 0), spot images of their
// LEDs, region boxes from the truth, the exact head pose and resting IMU samples. The engine's
// checks are followed as the camera road applies them (a searching or lost hand whose result
// scores 0.6 starts tracking; a tracked hand below 0.1 coasts, then is lost).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <opencv2/calib3d.hpp>

#include "detect_fixture.h"
#include "idrec_fixture.h"

namespace {

using namespace tamo_hand;
using idrec_test::Scene;
using orvel::test::detect::OracleRegionDetector;

// A still hand's IMU samples (1 kHz) of the last 200 ms before tMs: no rotation, gravity in body
// axes, the true attitude as the estimator's.
std::vector<ImuFrame> StillHandImu(int hand, const QuatTransformation& T_W_H, double tMs) {
  const Eigen::Quaterniond q = T_W_H.Rotation();
  const Eigen::Vector3d g(Scene().gravity[0], Scene().gravity[1], Scene().gravity[2]);
  const Eigen::Vector3d f = q.conjugate() * g;
  std::vector<ImuFrame> frames;
  for (double t = tMs - 200.0; t <= tMs + 1e-9; t += 1.0) {
    ImuFrame s;
    s.hand = hand;
    s.time = t;
    s.accel = {float(f.x()), float(f.y()), float(f.z())};
    s.poseB = {0, 0, 0, float(q.x()), float(q.y()), float(q.z()), float(q.w())};
    frames.push_back(s);
  }
  return frames;
}

// The camera road's checks on the working statuses.
void EngineChecks(std::vector<int>& statuses, const std::vector<HandFrameResult>& results) {
  for (int h = 0; h < 2; ++h) {
    const HandFrameResult& r = results[size_t(h)];
    int& s = statuses[size_t(h)];
    if ((s == TrackSearching || s == TrackLost || r.lost) && r.score >= 0.6f) {
      s = TrackTracking;
    } else if ((s == TrackTracking || s == TrackCoasting) && r.score < 0.1f) {
      s = s == TrackCoasting ? TrackLost : TrackCoasting;
    }
  }
}

struct LedCheck {
  int reported = 0, right = 0;
  double worstPx = 0.0;
};

// Every LED id a result reports, by its normalised point, against the rendered spot of that LED.
void CheckReportedIds(const std::vector<orvel::sim::SpotTruth>& truth, const HandFrameResult& r,
                      LedCheck& check) {
  const HandCalibConfig& calib = Scene().calib;
  for (size_t c = 0; c < r.ledMarks.size() && c < 2; ++c) {
    const auto& k = calib.cameraIntrinsics[c];
    const auto& d = calib.cameraDistortion[c];
    const cv::Matx33d K(k[0], 0, k[2], 0, k[1], k[3], 0, 0, 1);
    const cv::Vec4d D(d[0], d[1], d[2], d[3]);
    for (size_t slot = 0; slot < r.ledMarks[c].size(); ++slot) {
      if (!r.ledMarks[c][slot]) continue;
      ++check.reported;
      std::vector<cv::Point2d> n{{r.ledValuesA[c][slot], r.ledValuesB[c][slot]}}, px;
      cv::fisheye::distortPoints(n, px, K, D);
      for (const auto& t : truth) {
        if (t.camera != int(c) || t.hand != r.hand || t.ledId != int(slot) + 1) continue;
        const double e = cv::norm(t.spot.pixel - px[0]);
        check.worstPx = std::max(check.worstPx, e);
        check.right += e < 1.5;
      }
    }
  }
}

// Both controllers facing camera 0: their blobs with LED ids per camera, each hand's body pose in
// the world (the headset at the origin), and spot images of frame k.
struct StillPair {
  idrec_test::TwoHands scene = idrec_test::RenderTwo(7, 0, 1, 0, 0.0, 0.0);
  QuatTransformation T_W_H[2];
  std::vector<orvel::sim::SpotTruth> truth;
  std::vector<std::vector<cv::KeyPoint>> points = std::vector<std::vector<cv::KeyPoint>>(2);

  StillPair() {
    for (int h = 0; h < 2; ++h) {
      T_W_H[h] = Scene().HandFromCameraPose(h + 1, 0, {}, scene.truth[h].T_C_GP[0]);
    }
    for (int c = 0; c < 2; ++c) {
      const auto& blobs = scene.frame.pair.observations[size_t(c)];
      size_t b = 0;
      for (int h = 0; h < 2; ++h) {
        for (int led : scene.truth[h].blobIds[size_t(c)]) {
          orvel::sim::SpotTruth t;
          t.camera = c;
          t.hand = h + 1;
          t.ledId = led;
          t.spot.pixel = cv::Point2d(blobs[b].keyPoint.pt);
          truth.push_back(t);
          points[size_t(c)].push_back(blobs[b++].keyPoint);
        }
      }
    }
  }
  std::vector<cv::Mat> Images(int k) const {
    return {idrec_test::SpotImage(points[0], 100 + 2 * uint64_t(k)),
            idrec_test::SpotImage(points[1], 101 + 2 * uint64_t(k)),
            cv::Mat::zeros(480, 640, CV_8UC1), cv::Mat::zeros(480, 640, CV_8UC1)};
  }
  std::unique_ptr<IDRec> Driver() const {
    auto id = idrec_test::MakeIdRec();
    auto oracle = std::make_shared<OracleRegionDetector>();
    oracle->SetTruth(truth);
    id->SetRegionDetector(oracle, 1);
    return id;
  }
};

TEST(IdRecColdStart, BothStillControllersAreTrackedWithinAFewFrames) {
  const StillPair pair;
  const QuatTransformation* T_W_H = pair.T_W_H;
  auto id = pair.Driver();

  constexpr int kFrames = 20;
  constexpr int kFewFrames = 8;
  std::vector<int> statuses{TrackSearching, TrackSearching};
  int firstTracked[2] = {-1, -1};
  int droppedAfter[2] = {0, 0};
  LedCheck leds;
  double worstPositionMm = 0.0;
  for (int k = 0; k < kFrames; ++k) {
    const double t = 1000.0 + 33.0 * k;
    const std::vector<cv::Mat> images = pair.Images(k);
    std::vector<HandFrameResult> results{HandFrameResult(1, t), HandFrameResult(2, t)};
    const std::vector<std::vector<ImuFrame>> imu{StillHandImu(1, T_W_H[0], t),
                                                 StillHandImu(2, T_W_H[1], t)};
    id->process(results, t, images, imu, statuses);
    EngineChecks(statuses, results);
    for (int h = 0; h < 2; ++h) {
      CheckReportedIds(pair.truth, results[size_t(h)], leds);
      if (statuses[size_t(h)] == TrackTracking && firstTracked[h] < 0) firstTracked[h] = k;
      if (firstTracked[h] >= 0 && statuses[size_t(h)] != TrackTracking) ++droppedAfter[h];
      if (statuses[size_t(h)] == TrackTracking && results[size_t(h)].score >= 0.1f) {
        const Pose7& p = results[size_t(h)].trackedPose;
        worstPositionMm =
            std::max(worstPositionMm,
                     1000.0 * (Eigen::Vector3d(p[0], p[1], p[2]) - T_W_H[h].Position()).norm());
      }
    }
  }
  std::printf(
      "[ cold start ] tracked from frame %d (left) and %d (right) of %d; %d of %d "
      "reported LED ids on their spot (worst %.2f px); worst tracked position error "
      "%.1f mm\n",
      firstTracked[0], firstTracked[1], kFrames, leds.right, leds.reported, leds.worstPx,
      worstPositionMm);
  for (int h = 0; h < 2; ++h) {
    EXPECT_GE(firstTracked[h], 0) << "hand " << h + 1 << " never tracked";
    EXPECT_LT(firstTracked[h], kFewFrames) << "hand " << h + 1;
    EXPECT_EQ(droppedAfter[h], 0) << "hand " << h + 1 << " dropped after tracking";
  }
  EXPECT_GT(leds.reported, 0);
  EXPECT_EQ(leds.right, leds.reported) << "every reported LED id is on its LED's spot";
  EXPECT_LT(worstPositionMm, 10.0) << "first measured: 4.8 mm";
}

// Only searching hands and lost hands that no recovery path brought back are identified; hands
// without optical tracking (no IMU, IMU only) are left alone even with their LEDs in view.
TEST(IdRecColdStart, OnlySearchingAndLostHandsAreIdentified) {
  const StillPair pair;
  struct Case {
    int s1, s2;
    bool identified1, identified2;
  };
  const Case cases[] = {
      {1, 2, false, true}, {2, 0, true, false}, {0, 1, false, false}, {5, 2, true, true}};
  for (const Case& c : cases) {
    auto id = pair.Driver();
    // Three frames: the identifier needs a short history before it reports.
    std::vector<HandFrameResult> results;
    bool identified[2] = {false, false};
    for (int k = 0; k < 3; ++k) {
      const double t = 1000.0 + 33.0 * k;
      results = {HandFrameResult(1, t), HandFrameResult(2, t)};
      const std::vector<std::vector<ImuFrame>> imu{StillHandImu(1, pair.T_W_H[0], t),
                                                   StillHandImu(2, pair.T_W_H[1], t)};
      std::vector<int> working{c.s1, c.s2};
      id->process(results, t, pair.Images(k), imu, working);
      for (int h = 0; h < 2; ++h) identified[h] = identified[h] || results[size_t(h)].identified;
    }
    EXPECT_EQ(identified[0], c.identified1) << c.s1 << "," << c.s2;
    EXPECT_EQ(identified[1], c.identified2) << c.s1 << "," << c.s2;
  }
}

}  // namespace

namespace {

// Both hands lost with a trusted IMU: the stereo recovery brings them back; a frame that regains
// a hand does not identify it, and the regained frames start the hand's optimiser.
TEST(IdRecColdStart, RegainedLostHandsAreNotIdentifiedInTheirFrame) {
  const StillPair pair;
  auto id = pair.Driver();
  id->imuUnreliable[0] = id->imuUnreliable[1] = false;
  int regainedFrames[2] = {0, 0};
  float bestScore[2] = {0.0f, 0.0f};
  for (int k = 0; k < 4; ++k) {
    const double t = 1000.0 + 33.0 * k;
    std::vector<HandFrameResult> results{HandFrameResult(1, t), HandFrameResult(2, t)};
    const std::vector<std::vector<ImuFrame>> imu{StillHandImu(1, pair.T_W_H[0], t),
                                                 StillHandImu(2, pair.T_W_H[1], t)};
    std::vector<int> statuses{TrackLost, TrackLost};
    id->process(results, t, pair.Images(k), imu, statuses);
    EXPECT_EQ(statuses, (std::vector<int>{TrackLost, TrackLost}))
        << "regained hands stay lost here";
    for (int h = 0; h < 2; ++h) {
      const bool regained = results[size_t(h)].recoveryPose.size() == 7;
      regainedFrames[h] += regained;
      if (regained) {
        EXPECT_FALSE(results[size_t(h)].identified) << "frame " << k << " hand " << h + 1;
      }
      bestScore[h] = std::max(bestScore[h], results[size_t(h)].score);
    }
  }
  for (int h = 0; h < 2; ++h) {
    EXPECT_GT(regainedFrames[h], 0) << "hand " << h + 1;
    EXPECT_GE(bestScore[h], 0.6f) << "hand " << h + 1 << " would start tracking";
  }
}

}  // namespace
