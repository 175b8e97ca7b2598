// Stereo recovery of lost controllers on rendered frames of the tests' hand scene: the epipolar
// search and its gates, triangulation and votes, the hand assignment of the two-hand path, and
// controllers regained from both cameras with the orientation their IMU kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/vesk_api.h"
#include "recovery/pose_recovery.h"
#include "recovery/two_hand_pose_recovery.h"
#include "recovery_fixture.h"
#include "stereo_fixture.h"

namespace {

using recovery_test::FacingCamera;
using recovery_test::Headset;
using recovery_test::OneHandFrame;
using recovery_test::Scene;
using recovery_test::Stereo;
using recovery_test::TwoHandFrame;
using tamo_hand::HandRecoveryResult;
using tamo_hand::PoseRecovery;
using tamo_hand::QuatTransformation;
using tamo_hand::TrackingFrame;
using tamo_hand::TwoHandIdHypothesis;
using tamo_hand::TwoHandPoseRecovery;

const std::vector<int> kBothLost{tamo_hand::TrackLost, tamo_hand::TrackLost};

std::shared_ptr<tamo_hand::Id2RefineCls> Refiner() {
  return std::make_shared<tamo_hand::Id2RefineCls>(Scene().calib, int(Scene().ledPoints[0].size()));
}

template <typename T>
T MakeRecovery() {
  return T(Refiner(), Scene().calib, Scene().ledPoints, Scene().ledNormals);
}

struct PoseError {
  double mm, deg;
};

PoseError WorldError(const HandRecoveryResult& r, const QuatTransformation& T_W_H) {
  const QuatTransformation got =
      tamo_hand::PoseVec7ToTransformation(r.worldPoses[size_t(r.camera)].at(0));
  return {(got.Position() - T_W_H.Position()).norm() * 1000.0,
          engine_test::RotationErrorDeg(got.Rotation(), T_W_H.Rotation())};
}

// What the recovery must leave as it was in the caller's frame.
struct FrameSnapshot {
  std::vector<std::vector<int>> labels;
  std::vector<tamo_hand::PoseVec7> predicted[2];
  std::vector<size_t> ledCounts[2];
  explicit FrameSnapshot(const TrackingFrame& f) {
    for (const auto& list : f.pair.observations) {
      labels.emplace_back();
      for (const auto& b : list) labels.back().push_back(b.label);
    }
    for (int h = 0; h < 2; ++h) {
      predicted[h] = f.pair.predictedPose[h];
      for (const auto& m : f.pair.projectedLeds[h]) ledCounts[h].push_back(m.size());
    }
  }
  bool operator==(const FrameSnapshot&) const = default;
};

TEST(StereoRayGeometry, SampleDepths) {
  const std::vector<float> one = tamo_hand::OneHandRayDepths();
  ASSERT_EQ(one.size(), 174u);
  EXPECT_FLOAT_EQ(one.front(), 0.05f);
  EXPECT_NEAR(one.back(), 1.33, 0.02);
  const std::vector<float> two = tamo_hand::TwoHandRayDepths();
  ASSERT_EQ(two.size(), 41u);
  EXPECT_NEAR(two.back(), 1.35, 1e-5);
  EXPECT_LE(double(two.back()), 1.35);
}

TEST(StereoRayGeometry, GateAndMatchDistances) {
  // One segment from (100, 100) to (110, 100); the gate counts from the segment's start.
  const std::vector<cv::Point2f> curve{{100.0f, 100.0f}, {110.0f, 100.0f}};
  struct Case {
    cv::Point2f blob;
    float distance;
  } cases[] = {
      {{97.0f, 104.0f}, 4.0f},    // exactly 5.0 px from the start: still gated
      {{96.9f, 104.0f}, 999.0f},  // just beyond the gate: no distance at all
      {{102.0f, 103.5f}, 3.5f},   // a candidate that is never a match
      {{102.0f, 103.49f}, 3.49f},
      {{112.0f, 100.0f}, 999.0f},  // near the last sample only, which starts no segment
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(tamo_hand::CurveDistance(curve, c.blob, 5.0f), c.distance, 1e-4) << c.blob;
  }
  std::vector<int> sources, others;
  std::vector<float> distances;
  tamo_hand::AppendBestMatches(7, {{0, 3.5f}, {1, 3.49f}}, sources, others, distances);
  EXPECT_EQ(others, std::vector<int>{1});
  // Three blobs near one ray: the two closest, closest first.
  sources.clear(), others.clear(), distances.clear();
  tamo_hand::AppendBestMatches(2, {{4, 1.0f}, {5, 0.5f}, {6, 2.0f}}, sources, others, distances);
  EXPECT_EQ(others, (std::vector<int>{5, 4}));
  EXPECT_EQ(sources, (std::vector<int>{2, 2}));

  // A ray whose samples all leave the image gives no curve and matches nothing.
  cv::Mat K, D;
  recovery_test::CameraMatrices(1, K, D);
  const auto outside =
      tamo_hand::EpipolarCurve({40.0f, 40.0f}, Eigen::Matrix3d::Identity(),
                               Eigen::Vector3d(-0.06, 0, 0), tamo_hand::TwoHandRayDepths(), K, D);
  EXPECT_TRUE(outside.empty());
  EXPECT_EQ(tamo_hand::CurveDistance(outside, {320.0f, 240.0f}, 5.0f), 999.0f);
}

TEST(StereoRayGeometry, TriangulationAndVotes) {
  const QuatTransformation cam1FromCam0 =
      tamo_hand::Matrix4fToTransformation(Scene().calib.cameraExtrinsics.at(0)).Inverse();
  const Eigen::Vector3d X(0.05, -0.03, 0.45);
  const Eigen::Vector3d X1 = cam1FromCam0.Transform(X);
  const auto seed =
      tamo_hand::TriangulateRays({float(X.x() / X.z()), float(X.y() / X.z())},
                                 {float(X1.x() / X1.z()), float(X1.y() / X1.z())}, cam1FromCam0);
  ASSERT_TRUE(seed);
  EXPECT_NEAR(seed->z, 0.45, 1e-3);
  EXPECT_NEAR(seed->x, 0.05, 1e-4);
  // Parallel rays (the same direction in both cameras of a rig without rotation) and a point that
  // is not finite give no seed.
  const QuatTransformation shifted(Eigen::Quaterniond::Identity(),
                                   Eigen::Vector3d(-0.06, 0.0, 0.0));
  EXPECT_FALSE(tamo_hand::TriangulateRays({0.1f, 0.2f}, {0.1f, 0.2f}, shifted));
  EXPECT_FALSE(tamo_hand::TriangulateRays({NAN, 0.2f}, {0.1f, 0.2f}, cam1FromCam0));

  // Two matches of one source blob at 0.5 and 1.5 px; a third match shares the second's blob.
  const auto votes = tamo_hand::MatchVotes({0, 0, 1}, {3, 4, 4}, {0.5f, 1.5f, 2.5f});
  EXPECT_EQ(votes, (std::vector<int>{2, 0, 0}));
  EXPECT_EQ(tamo_hand::MatchVotes({0, 0}, {3, 4}, {0.5f, 1.5f}), (std::vector<int>{2, 1}));
  EXPECT_EQ(tamo_hand::OrderByVotes({1, 3, 0, 2, 3}), (std::vector<size_t>{1, 4, 3, 0, 2}));
}

TEST(PoseRecovery, RegainsALostHandSeenByBothCameras) {
  const PoseRecovery recovery = MakeRecovery<PoseRecovery>();
  struct Case {
    int hand;
    Eigen::Vector3d at;
    double tiltDeg, imuErrorDeg;
    double maxMm, maxDeg;
  } cases[] = {
      // One camera's PnP on 4 to 6 LEDs with 0.2 px noise; measured 0.5 mm 0.7 deg, 4.2 mm 2.3 deg,
      // 4.7 mm 2.1 deg, 6.8 mm 2.2 deg, 11.3 mm 6.0 deg.
      {1, {0.02, 0.01, 0.2}, 17.0, 3.0, 3.0, 2.0},   {2, {-0.03, 0.02, 0.35}, 10.0, 3.0, 8.0, 4.0},
      {1, {0.05, -0.04, 0.6}, 20.0, 5.0, 10.0, 4.0}, {2, {0.0, 0.05, 0.8}, 15.0, 5.0, 12.0, 4.0},
      {1, {-0.05, 0.0, 1.0}, 12.0, 3.0, 20.0, 9.0},
  };
  for (const Case& c : cases) {
    const Stereo s = OneHandFrame(c.hand, FacingCamera(c.at, c.tiltDeg), c.imuErrorDeg, 5);
    const FrameSnapshot before(s.frame);
    HandRecoveryResult r;
    r.hand = c.hand;
    ASSERT_TRUE(recovery.RecoverOneHand(s.frame, r, kBothLost)) << "depth " << c.at.z();
    EXPECT_EQ(FrameSnapshot(s.frame), before);
    const PoseError e = WorldError(r, s.T_W_H[c.hand - 1]);
    std::printf("one hand %d at %.2f m: %.2f mm, %.2f deg (camera %d, %zu LEDs)\n", c.hand,
                c.at.z(), e.mm, e.deg, r.camera, r.ledIds[size_t(r.camera)].size());
    EXPECT_LT(e.mm, c.maxMm) << "depth " << c.at.z();
    EXPECT_LT(e.deg, c.maxDeg) << "depth " << c.at.z();
    // The camera pose in the LED-model frame agrees with the world pose.
    const int f = r.camera;
    const auto T_C_GP = Scene().CameraFromModel(c.hand, f, Headset(), s.T_W_H[c.hand - 1]);
    const auto handCamera = tamo_hand::PoseVec7ToTransformation(r.handCameraPoses[size_t(f)].at(0));
    const auto T_C0_GP = tamo_hand::QuatTransformation(tamo_hand::Matrix4fToTransformation(
                             Scene().calib.cameraExtrinsics.at(0))) *
                         T_C_GP;
    EXPECT_LT(
        (handCamera.Inverse().Position() - (f == 0 ? T_C_GP : T_C0_GP).Position()).norm() * 1000.0,
        c.maxMm);
    EXPECT_EQ(r.cameraErrors[size_t(f)], 0.0f);
    // The regained blobs carry the LED ids they were rendered from.
    const auto& blobs = s.frame.pair.observations[size_t(f)];
    ASSERT_EQ(r.ledIds[size_t(f)].size(), r.keypoints[size_t(f)].size());
    ASSERT_GE(r.keypoints[size_t(f)].size(), 3u);
    for (size_t k = 0; k < r.keypoints[size_t(f)].size(); ++k) {
      const auto it = std::find_if(blobs.begin(), blobs.end(), [&](const auto& b) {
        return b.keyPoint.pt == r.keypoints[size_t(f)][k].pt;
      });
      ASSERT_NE(it, blobs.end());
      EXPECT_EQ(s.frame.ledIds[size_t(f)][size_t(it - blobs.begin())], r.ledIds[size_t(f)][k]);
      EXPECT_EQ(it->normalizedPoint, r.normalizedPoints[size_t(f)][k]);
    }
  }
}

TEST(PoseRecovery, NothingToRegain) {
  const PoseRecovery recovery = MakeRecovery<PoseRecovery>();
  // Seen by camera 0 only: no stereo candidate, the result untouched.
  Stereo one = OneHandFrame(1, FacingCamera({0.0, 0.0, 0.4}), 3.0);
  one.frame.pair.observations[1].clear();
  one.frame.handNormalizedPoints[1].clear();
  HandRecoveryResult r;
  r.hand = 1;
  EXPECT_FALSE(recovery.RecoverOneHand(one.frame, r, kBothLost));
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.worldPoses[0].size(), 0u);
  // The other hand's blobs are never matched, and a frame without hand number is refused.
  Stereo other = OneHandFrame(1, FacingCamera({0.0, 0.0, 0.4}), 3.0);
  for (auto& b : other.frame.pair.observations[1]) b.label = 1;
  EXPECT_TRUE(recovery.TriangulateHandCandidates(other.frame).empty());
  Stereo none = OneHandFrame(1, FacingCamera({0.0, 0.0, 0.4}), 3.0);
  none.frame.handNumber = 0;
  EXPECT_FALSE(recovery.RecoverOneHand(none.frame, r, kBothLost));
}

bool Finite(const std::vector<tamo_hand::PoseVec7>& poses) {
  for (const auto& p : poses) {
    for (float v : p) {
      if (!std::isfinite(v)) return false;
    }
  }
  return !poses.empty();
}

// A blob whose position is not a number, as a broken detector stage could leave it.
tamo_hand::BlobObservation NanBlob(int label) {
  tamo_hand::BlobObservation b;
  b.keyPoint = cv::KeyPoint(cv::Point2f(NAN, NAN), 5.0f);
  b.undistortedPixel = b.normalizedPoint = cv::Point2f(NAN, NAN);
  b.label = label;
  return b;
}

TEST(PoseRecovery, BadInput) {
  const PoseRecovery recovery = MakeRecovery<PoseRecovery>();
  const QuatTransformation T_C0_GP = FacingCamera({0.02, 0.0, 0.4});
  // Blobs that are not numbers in both cameras change nothing of the pose.
  Stereo s = OneHandFrame(1, T_C0_GP, 3.0);
  for (int c = 0; c < 2; ++c) {
    s.frame.pair.observations[c].insert(s.frame.pair.observations[c].begin(), NanBlob(0));
    s.frame.handNormalizedPoints[c].insert(s.frame.handNormalizedPoints[c].begin(),
                                           cv::Point2f(NAN, NAN));
  }
  for (const auto& c : recovery.TriangulateHandCandidates(s.frame)) {
    EXPECT_TRUE(std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z));
  }
  HandRecoveryResult r;
  ASSERT_TRUE(recovery.RecoverOneHand(s.frame, r, kBothLost));
  EXPECT_TRUE(Finite(r.worldPoses[size_t(r.camera)]));
  EXPECT_LT(WorldError(r, s.T_W_H[0]).mm, 8.0);

  // A kept orientation that is not a number: no crash, and a pose only when it is finite.
  Stereo broken = OneHandFrame(1, T_C0_GP, 3.0);
  broken.frame.state.cameraInHand.assign(7, NAN);
  HandRecoveryResult rb;
  if (recovery.RecoverOneHand(broken.frame, rb, kBothLost)) {
    EXPECT_TRUE(Finite(rb.worldPoses[size_t(rb.camera)]));
  }

  // An orientation that turns the LED face away from the cameras predicts no LED for any
  // candidate: every candidate is passed over and the result is untouched.
  Stereo away = OneHandFrame(1, T_C0_GP, 180.0);
  HandRecoveryResult ra;
  EXPECT_FALSE(recovery.RecoverOneHand(away.frame, ra, kBothLost));
  EXPECT_FALSE(ra.valid);
  EXPECT_TRUE(ra.ledIds[0].empty() && ra.ledIds[1].empty());
}

TEST(PoseRecovery, EligibleBlobsAndCandidateOrder) {
  const PoseRecovery recovery = MakeRecovery<PoseRecovery>();
  Stereo s = OneHandFrame(1, FacingCamera({0.02, 0.0, 0.4}), 3.0);
  for (auto& b : s.frame.pair.observations[1]) b.label = 2;  // either hand
  // With the hand's key points in the secondary camera only its own label is eligible.
  EXPECT_TRUE(recovery.TriangulateHandCandidates(s.frame).empty());
  s.frame.handKeypoints[1].clear();
  const auto candidates = recovery.TriangulateHandCandidates(s.frame);
  ASSERT_FALSE(candidates.empty());
  // The best candidate lies on the hand (its LEDs are within a few centimetres of the model
  // origin).
  EXPECT_NEAR(candidates.front().z, 0.4, 0.06);
  for (const auto& c : candidates)
    EXPECT_TRUE(std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z));
}

// A blob of camera c at the image of X (camera-0 coordinates), exact to the pixel.
tamo_hand::BlobObservation BlobAt(int c, const Eigen::Vector3d& X0, int label) {
  const Eigen::Vector3d X =
      c == 0 ? X0
             : tamo_hand::Matrix4fToTransformation(Scene().calib.cameraExtrinsics.at(0))
                   .Inverse()
                   .Transform(X0);
  double P[3] = {X.x(), X.y(), X.z()}, uv[2];
  Scene().cameras[size_t(c)].Project(P, uv);
  tamo_hand::BlobObservation b;
  b.keyPoint = cv::KeyPoint(cv::Point2f(float(uv[0]), float(uv[1])), 5.0f);
  b.normalizedPoint = cv::Point2f(float(X.x() / X.z()), float(X.y() / X.z()));
  const auto& k = Scene().calib.cameraIntrinsics[size_t(c)];
  b.undistortedPixel =
      cv::Point2f(k[0] * b.normalizedPoint.x + k[2], k[1] * b.normalizedPoint.y + k[3]);
  b.label = label;
  return b;
}

TEST(PoseRecovery, CameraChoiceAndTriedCandidates) {
  const PoseRecovery recovery = MakeRecovery<PoseRecovery>();
  const QuatTransformation T_C0_GP = FacingCamera({0.02, 0.0, 0.3});
  // Camera 1 holding more of the hand's blobs is the LED-id camera; the pose comes back through
  // that camera's transform.
  Stereo s = OneHandFrame(1, T_C0_GP, 3.0);
  s.frame.pair.observations[0].front().label = 1;
  HandRecoveryResult r;
  ASSERT_TRUE(recovery.RecoverOneHand(s.frame, r, kBothLost));
  EXPECT_EQ(r.camera, 1);
  EXPECT_TRUE(r.ledIds[0].empty());
  const PoseError e = WorldError(r, s.T_W_H[0]);
  EXPECT_LT(
      e.mm,
      15.0);  // measured 9.9 mm, 5.2 deg: camera 1 sees fewer LEDs; a wrong transform is 76 mm off
  EXPECT_LT(e.deg, 8.0);

  // Stray lights far behind the hand, each seen exactly by both cameras, give the best-voted
  // candidates ahead of the hand's own: with four the hand's candidate is the fifth and still
  // tried, with five it would be the sixth and recovery fails.
  for (int strays : {4, 5}) {
    Stereo lit = OneHandFrame(1, T_C0_GP, 3.0);
    for (int k = strays - 1; k >= 0; --k) {
      const Eigen::Vector3d X(-0.4 + 0.2 * k, -0.5 + 0.06 * k, 1.2);  // rows 14 px apart
      for (int c = 0; c < 2; ++c) {
        auto& list = lit.frame.pair.observations[size_t(c)];
        list.insert(list.begin(), BlobAt(c, X, 0));
        lit.frame.handNormalizedPoints[size_t(c)].insert(
            lit.frame.handNormalizedPoints[size_t(c)].begin(), list.front().normalizedPoint);
      }
    }
    const auto candidates = recovery.TriangulateHandCandidates(lit.frame);
    ASSERT_GT(candidates.size(), size_t(strays));
    for (int k = 0; k < strays; ++k) EXPECT_NEAR(candidates[size_t(k)].z, 1.2, 0.01) << k;
    EXPECT_LT(candidates[size_t(strays)].z, 0.5);
    HandRecoveryResult rl;
    EXPECT_EQ(recovery.RecoverOneHand(lit.frame, rl, kBothLost), strays == 4) << strays;
  }
}

TEST(PoseRecovery, PredictionCarriesTheKeptOrientation) {
  const PoseRecovery recovery = MakeRecovery<PoseRecovery>();
  const QuatTransformation T_C0_GP = FacingCamera({0.0, 0.02, 0.5});
  Stereo s = OneHandFrame(2, T_C0_GP, 0.0);
  recovery.PredictFromCandidate(s.frame, {{0.0f, 0.02f, 0.48f}, {0.0f, 0.02f, 0.52f}});
  const auto P0 = tamo_hand::PoseVec7ToTransformation(s.frame.pair.predictedPose[1][0]);
  EXPECT_NEAR((P0.Position() - T_C0_GP.Position()).norm(), 0.0, 1e-5);  // the mean of the two
  EXPECT_LT(engine_test::RotationErrorDeg(P0.Rotation(), T_C0_GP.Rotation()), 0.01);
  EXPECT_EQ(s.frame.cameraFromModel[0], s.frame.pair.predictedPose[1][0]);
  // Camera 1's LEDs agree with the rendered pose of that camera.
  const auto truth =
      engine_test::ProjectLeds(Scene(), 2, 1, Scene().CameraFromModel(2, 1, Headset(), s.T_W_H[1]));
  const auto& predicted = s.frame.pair.projectedLeds[1][1];
  ASSERT_GE(predicted.size(), 3u);
  for (const auto& [id, led] : predicted) {
    EXPECT_GE(led.viewAngle, 95.0f);
    ASSERT_TRUE(truth.count(id));
    EXPECT_LT(cv::norm(truth.at(id).pixel - led.pixel), 0.05) << id;
  }
}

TEST(TwoHandPoseRecovery, AssignmentTable) {
  auto entry = [](float a1, float a2) {
    TwoHandIdHypothesis h;
    const float angles[2] = {a1, a2};
    for (int i = 0; i < 2; ++i) {
      if (angles[i] < 0.0f) continue;  // not accepted
      h.best[i] = 0;
      h.angleError[i] = angles[i];
      h.reprojError[i] = 1.0f;
    }
    return h;
  };
  struct Case {
    std::vector<TwoHandIdHypothesis> entries;
    std::array<int, 2> hands;
  } cases[] = {
      {{entry(4.0f, 8.0f)}, {-1, -1}},
      {{entry(4.0f, 9.5f)}, {1, -1}},
      {{entry(-1.0f, 12.0f)}, {-1, -1}},
      {{entry(-1.0f, 7.0f)}, {2, -1}},
      {{entry(-1.0f, -1.0f)}, {-1, -1}},
      {{entry(3.0f, 20.0f), entry(2.0f, 30.0f)}, {-1, -1}},  // both best as hand 1
      {{entry(3.0f, -1.0f), entry(-1.0f, 7.0f)}, {1, 2}},
      {{entry(3.0f, 7.5f), entry(8.0f, 7.0f)}, {-1, -1}},  // both within their margins: nothing
      {{entry(3.0f, 12.0f), entry(6.0f, 7.0f)}, {1, 2}},   // entry 1 undecided, S(1, 2) = 7
      {{entry(-1.0f, -1.0f), entry(12.0f, 2.0f)}, {-1, 2}},
      {{entry(-1.0f, 3.0f), entry(1.0f, -1.0f)}, {2, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(tamo_hand::AssignGroupHands(c.entries), c.hands);
  // A reprojection error above 1.5 px scores like an angle error above 10 degrees.
  TwoHandIdHypothesis blurred = entry(4.0f, -1.0f);
  blurred.reprojError[0] = 1.6f;
  EXPECT_EQ(tamo_hand::AssignGroupHands({blurred}), (std::array<int, 2>{-1, -1}));
}

TEST(TwoHandPoseRecovery, RegainsBothHandsWithTheRightHands) {
  const TwoHandPoseRecovery recovery = MakeRecovery<TwoHandPoseRecovery>();
  struct Case {
    Eigen::Vector3d left, right;
    double maxMm, maxDeg;
  } cases[] = {
      // Measured 2.4 mm 2.5 deg and 3.0 mm 2.2 deg; 0.6 mm 1.5 deg and 3.8 mm 2.9 deg; 11.3 mm
      // 2.5 deg and 9.2 mm 5.1 deg.
      {{-0.10, 0.0, 0.3}, {0.10, 0.02, 0.35}, 5.0, 4.0},
      {{-0.12, 0.05, 0.5}, {0.12, -0.03, 0.45}, 8.0, 4.5},
      {{-0.15, 0.0, 0.8}, {0.15, 0.04, 0.7}, 18.0, 8.0},
  };
  for (const Case& c : cases) {
    const Stereo s = TwoHandFrame(c.left, c.right);
    const FrameSnapshot before(s.frame);
    std::vector<HandRecoveryResult> out;
    recovery.RecoverTwoHands(out, s.frame, kBothLost);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(FrameSnapshot(s.frame), before);
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(out[k].valid) << "slot " << k << " at " << c.left.z();
      EXPECT_EQ(out[k].hand, k + 1);  // group 0 is the first box, where hand 1 lies
      EXPECT_EQ(out[k].frameTime, 1000.0);
      const PoseError e = WorldError(out[k], s.T_W_H[k]);
      std::printf("two hands, hand %d at %.2f m: %.2f mm, %.2f deg\n", k + 1,
                  k == 0 ? c.left.z() : c.right.z(), e.mm, e.deg);
      EXPECT_LT(e.mm, c.maxMm);
      EXPECT_LT(e.deg, c.maxDeg);
    }
  }
}

TEST(TwoHandPoseRecovery, GroupsAndSlots) {
  const TwoHandPoseRecovery recovery = MakeRecovery<TwoHandPoseRecovery>();
  Stereo s = TwoHandFrame({-0.10, 0.0, 0.4}, {0.10, 0.02, 0.4});
  // Equal box counts: camera 0 is the source; camera 1 with more boxes is.
  EXPECT_EQ(TwoHandPoseRecovery::SourceCamera(s.frame), 0);
  s.frame.pair.regions[1].resize(3);
  EXPECT_EQ(TwoHandPoseRecovery::SourceCamera(s.frame), 1);
  EXPECT_EQ(recovery.TriangulateGroupCandidates(s.frame).size(),
            2u);  // three boxes: still two groups
  s.frame.pair.regions[1].resize(2);

  // No box in the source camera: no group, two default results.
  Stereo bare = s;
  bare.frame.pair.regions[0].clear();
  bare.frame.pair.regions[1].clear();
  std::vector<HandRecoveryResult> out;
  recovery.RecoverTwoHands(out, bare.frame, kBothLost);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& r : out) {
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.hand, -1);
    EXPECT_EQ(r.cameraErrors, std::vector<float>(4, FLT_MAX));
  }

  // The first box's blobs hidden in camera 0: group 0 has no seed and takes no slot, so hand 2's
  // group fills slot 0.
  Stereo second = s;
  std::erase_if(second.frame.pair.observations[0], [](const auto& b) { return b.label == 4; });
  const auto groups = recovery.TriangulateGroupCandidates(second.frame);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].empty());
  recovery.RecoverTwoHands(out, second.frame, kBothLost);
  EXPECT_TRUE(out[0].valid);
  EXPECT_EQ(out[0].hand, 2);
  EXPECT_FALSE(out[1].valid);

  // Blobs that are not numbers inside both boxes leave both hands regained with finite poses.
  Stereo noisy = s;
  for (int c = 0; c < 2; ++c) {
    auto& list = noisy.frame.pair.observations[c];
    list.insert(list.begin(), NanBlob(5));
    list.insert(list.begin(), NanBlob(4));
  }
  recovery.RecoverTwoHands(out, noisy.frame, kBothLost);
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(out[k].valid);
    EXPECT_EQ(out[k].hand, k + 1);
    EXPECT_TRUE(Finite(out[k].worldPoses[size_t(out[k].camera)]));
  }
}

}  // namespace
