// Single-camera recovery: lost controllers regained on rendered one-camera frames, the distance
// tries, result filling, group votes and the two-hand assignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>

#include "recovery_fixture.h"

namespace {

using recovery_test::FacingCamera;
using recovery_test::RenderLostHand;
using recovery_test::Scene;
using tamo_hand::HandRecoveryResult;
using tamo_hand::MonoPoseRecovery;
using tamo_hand::QuatTransformation;

// Exercises single-camera recovery at two levels. Rendered frames go through the real scorer, and
// the returned LED ids and poses are compared with the rendered truth. For the decision logic, a
// scripted scorer is injected instead: it records the calls it gets and answers as told, so a test
// can assert which distances, hands and blobs were tried without solving a pose. Synthetic frames
// supply blobs whose coordinates encode camera and position in the list, which lets the scripts
// tell the groups apart. Vote collection and group assignment are also called directly as free
// functions.
MonoPoseRecovery Recovery() {
  return MonoPoseRecovery(Scene().calib, Scene().ledPoints, Scene().ledNormals);
}

// Distances run from about 0.3 m to 0.9 m without noise, then two cases repeat the nearer range
// with 0.2 px of pixel noise under looser limits.
TEST(MonoPoseRecovery, RegainsALostControllerSeenByOneCamera) {
  struct Case {
    int hand;
    Eigen::Vector3d offset;  // model origin in camera 0, metres
    double tiltDeg;
    double noisePx;
  } cases[] = {
      {1, {0.02, 0.015, 0.30}, 17.0, 0.0}, {2, {-0.03, 0.02, 0.45}, 25.0, 0.0},
      {1, {0.05, -0.04, 0.60}, 10.0, 0.0}, {2, {0.0, 0.05, 0.75}, 20.0, 0.0},
      {1, {-0.06, 0.03, 0.90}, 15.0, 0.0}, {1, {0.02, 0.015, 0.35}, 17.0, 0.2},
      {2, {-0.03, 0.02, 0.55}, 25.0, 0.2},
  };
  // The headset pose is turned and shifted on purpose: with an identity pose, a result given in
  // the wrong frame could still pass the world pose check.
  const QuatTransformation T_W_B(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY())),
      Eigen::Vector3d(0.1, 1.6, -0.2));
  // One object serves all cases, so state left over from an earlier hand or distance would show up
  // as a failure in a later case.
  MonoPoseRecovery recovery = Recovery();
  for (const Case& c : cases) {
    engine_test::RenderOptions o;
    o.predictionOffset = 0.25;
    o.predictionAngleDeg = 3.0;
    o.pixelNoise = c.noisePx;
    o.seed = 5;
    auto r = RenderLostHand(c.hand, FacingCamera(c.offset, c.tiltDeg), T_W_B, o);
    HandRecoveryResult result;
    const bool ok = recovery.RecoverOneHand(r.frame, result);
    std::printf("hand %d at %.2f m, noise %.1f px: %s", c.hand, c.offset.norm(), c.noisePx,
                ok ? "regained" : "lost");
    // This must stop the test, because the checks below index the result's first camera and call
    // at(0) on its poses. The text printed above gets its line end from the second printf.
    ASSERT_TRUE(ok) << "hand " << c.hand << " at " << c.offset.transpose();
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.hand, c.hand);
    EXPECT_EQ(result.camera, 0);
    // Every id handed back is the LED that made that blob.
    const auto& K = r.frame.handKeypoints[0];
    ASSERT_GE(result.ledIds[0].size(), 3u);
    int wrong = 0;
    // Blobs are matched by exact pixel coordinates, so this relies on recovery handing the frame's
    // keypoints back unaltered. The frame's ledIds run parallel to its handKeypoints, and the
    // result's ledIds to its keypoints.
    for (size_t i = 0; i < result.ledIds[0].size(); ++i) {
      for (size_t k = 0; k < K.size(); ++k) {
        if (K[k].pt == result.keypoints[0][i].pt && r.frame.ledIds[0][k] != result.ledIds[0][i])
          ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
    const QuatTransformation world =
        tamo_hand::PoseVec7ToTransformation(result.worldPoses[0].at(0));
    // handCameraPoses holds the camera's pose in the hand's frame, the reverse of the rendered
    // T_C_GP, hence the inverse taken of the truth below.
    const QuatTransformation camInHand =
        tamo_hand::PoseVec7ToTransformation(result.handCameraPoses[0].at(0));
    const double posErr = (world.Position() - r.T_W_H.Position()).norm();
    const double rotErr = engine_test::RotationErrorDeg(world.Rotation(), r.T_W_H.Rotation());
    const QuatTransformation trueCamInHand = r.truth.T_C_GP[0].Inverse();
    const double camErr = (camInHand.Position() - trueCamInHand.Position()).norm();
    std::printf(", %zu ids, world error %.1f mm %.2f deg, camera-in-hand error %.1f mm\n",
                result.ledIds[0].size(), posErr * 1000.0, rotErr, camErr * 1000.0);
    // Positions are in metres and the limits in millimetres. Clean cases must land within 2 mm and
    // 4 degrees, noisy ones within 40 mm and 8 degrees.
    const double limitMm = c.noisePx == 0.0 ? 2.0 : 40.0;
    EXPECT_LT(posErr * 1000.0, limitMm);
    EXPECT_LT(camErr * 1000.0, limitMm);
    EXPECT_LT(rotErr, c.noisePx == 0.0 ? 4.0 : 8.0);
  }
}

// A scorer whose answers the test scripts: each call is recorded, and the script decides whether
// the requested hand is found, where, and with what score.
struct Call {
  int hand = 0;  // the requested hand
  float distance = 0.0f;
  std::vector<cv::KeyPoint> blobs;
  double fx = 0.0;
};
// Scripts fill this by position, so the field order matters. The length is in centimetres while
// recovered poses are in metres: 30 here comes back as 0.30.
struct Answer {
  bool found = false;
  float lengthCm = 60.0f;
  float score = 2.0f;
};

// Replaces the pose estimate with the script's answer. The base class still needs LED data and
// camera matrices to be built, but the override reads none of them, so an identity matrix and zero
// distortion will do.
class ScriptedScorer : public tamo_hand::Arithmetic_Id2 {
 public:
  using Script = std::function<Answer(const Call&)>;
  explicit ScriptedScorer(Script s)
      : Arithmetic_Id2(Scene().ledPoints, Scene().ledNormals, cv::Mat::eye(3, 3, CV_64F),
                       cv::Mat::zeros(4, 1, CV_64F)),
        script_(std::move(s)) {}
  // Outputs are written only for the requested hand and only when the script reports it found;
  // otherwise the caller's initial values stand. The labels and ids vectors must already be as
  // long as blobs, since they are written by index.
  void EstimateHandPoses(const cv::Mat&, int solveHand1, int solveHand2, float& t1x, float& t1y,
                         float& t1z, double rvec1[3], float& t2x, float& t2y, float& t2z,
                         double rvec2[3], const std::vector<cv::KeyPoint>& blobs,
                         std::vector<int>& labels, std::vector<int>& ids,
                         const cv::Mat& cameraMatrix, const cv::Mat&, int& found1, int& found2,
                         float distance, float& score1, float& score2) override {
    Call c;
    // One hand per call is assumed: any request with solveHand1 set is recorded as hand 1.
    c.hand = solveHand1 ? 1 : 2;
    c.distance = distance;
    c.blobs = blobs;
    c.fx = cameraMatrix.at<double>(0, 0);
    // Recorded before the script answers, so tries that find nothing are counted too.
    calls.push_back(c);
    const Answer a = script_(c);
    if (!a.found) return;
    // Labels count hands from 0 while hands count from 1. Ids are simply the blob's place in the
    // list plus one, so four blobs give 1, 2, 3, 4.
    const int label = c.hand - 1;
    for (size_t k = 0; k < blobs.size(); ++k) {
      labels[k] = label;
      ids[k] = int(k) + 1;
    }
    // The hand is placed straight along the z axis, so the length of its translation equals
    // lengthCm exactly.
    float* t[3] = {c.hand == 1 ? &t1x : &t2x, c.hand == 1 ? &t1y : &t2y, c.hand == 1 ? &t1z : &t2z};
    *t[0] = 0.0f;
    *t[1] = 0.0f;
    *t[2] = a.lengthCm;
    // A zero rotation vector means no rotation.
    double* r = c.hand == 1 ? rvec1 : rvec2;
    r[0] = r[1] = r[2] = 0.0;
    (c.hand == 1 ? found1 : found2) = 1;
    (c.hand == 1 ? score1 : score2) = a.score;
  }
  std::vector<Call> calls;

 private:
  Script script_;
};

// A whole frame with `counts[c]` blobs in camera c; the first labels[c].size() blobs take those
// labels, the rest stay unassigned (6); every hand has a predicted pose in every camera.
tamo_hand::TrackingFrame VoteFrame(const std::vector<std::vector<int>>& labels,
                                   const std::vector<int>& counts) {
  // The frame time of 500 is what a successful recovery is later expected to copy into its result.
  tamo_hand::TrackingFrame f = engine_test::EmptyFrame(500.0);
  f.headPose = tamo_hand::IdentityPoseVec7();
  for (int h = 0; h < 2; ++h) {
    for (auto& p : f.pair.predictedPose[h]) p = tamo_hand::IdentityPoseVec7();
  }
  for (size_t c = 0; c < counts.size(); ++c) {
    for (int k = 0; k < counts[c]; ++k) {
      tamo_hand::BlobObservation b;
      // Blob k of camera c sits at x = 100(c + 1) + 10k, y = 50 + k. Blob 3 of camera 0 is
      // therefore at (130, 53), and camera 1 starts at x = 200. Tests depend on these values to
      // tell groups and cameras apart.
      b.keyPoint = cv::KeyPoint(
          cv::Point2f(100.0f * float(c + 1) + 10.0f * float(k), 50.0f + float(k)), 5.0f);
      b.label = size_t(k) < labels[c].size() ? labels[c][k] : 6;
      f.pair.observations[c].push_back(b);
    }
  }
  return f;
}

// A one-hand frame of `n` keypoints in camera 0, each also in the camera's blob list.
tamo_hand::TrackingFrame OneHandFrame(int hand, int n) {
  tamo_hand::TrackingFrame f = VoteFrame({{}}, {n});
  f.handNumber = hand;
  // Two lists, one per camera; camera 1's stays empty, which makes this a single-camera frame.
  f.handKeypoints.assign(2, {});
  for (const auto& b : f.pair.observations[0]) f.handKeypoints[0].push_back(b.keyPoint);
  return f;
}

// Probes the edges of the accepted lengths. The first try takes 48 and 105 cm but not 47 or 106;
// the second takes 30 and 55 cm but not 6 or 56. An answer outside the first window leads to a
// second try.
TEST(MonoPoseRecovery, DistanceWindowsOfTheTwoTries) {
  struct Case {
    float firstCm, secondCm;  // where the scorer finds the hand in each try (0: not found)
    int calls;
    bool recovered;
    double lengthM;
  } cases[] = {
      {47.0f, 30.0f, 2, true, 0.30}, {105.0f, 0.0f, 1, true, 1.05}, {48.0f, 0.0f, 1, true, 0.48},
      {106.0f, 0.0f, 2, false, 0.0}, {0.0f, 55.0f, 2, true, 0.55},  {0.0f, 6.0f, 2, false, 0.0},
      {47.0f, 56.0f, 2, false, 0.0},
  };
  for (const Case& c : cases) {
    auto scorer = std::make_shared<ScriptedScorer>([&](const Call& call) {
      // The distance passed in tells the tries apart: 75 is the first, anything else the second.
      // With 47 and 30, the first answer is rejected and the second gives 0.30 m.
      const float at = call.distance == 75.0f ? c.firstCm : c.secondCm;
      return Answer{at > 0.0f, at, 2.0f};
    });
    MonoPoseRecovery recovery(Scene().calib, scorer);
    tamo_hand::TrackingFrame f = OneHandFrame(2, 4);
    HandRecoveryResult result;
    // A marker value: a failed recovery must leave it at 7, a successful one replaces it with the
    // frame's 500.
    result.frameTime = 7.0;
    const bool ok = recovery.RecoverOneHand(f, result);
    EXPECT_EQ(ok, c.recovered) << c.firstCm << " / " << c.secondCm;
    // Fatal on mismatch, because the recorded calls are indexed next.
    ASSERT_EQ(int(scorer->calls.size()), c.calls);
    EXPECT_EQ(scorer->calls[0].distance, 75.0f);
    if (c.calls == 2) {
      EXPECT_EQ(scorer->calls[1].distance, 28.0f);
    }
    for (const auto& call : scorer->calls) EXPECT_EQ(call.hand, 2);
    if (!ok) {
      EXPECT_FALSE(result.valid);
      EXPECT_EQ(result.frameTime, 7.0);  // untouched
      continue;
    }
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.hand, 2);
    EXPECT_EQ(result.frameTime, 500.0);
    EXPECT_EQ(result.ledIds[0], (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(result.cameraErrors[0], 0.0f);
    EXPECT_EQ(result.cameraErrors[1], FLT_MAX);
    const auto camInHand = tamo_hand::PoseVec7ToTransformation(result.handCameraPoses[0].at(0));
    // Inverting a pose without rotation only flips its translation, so the length survives and can
    // be compared with the scripted one.
    EXPECT_NEAR(camInHand.Position().norm(), c.lengthM, 1e-6);
  }
}

TEST(MonoPoseRecovery, TooFewKeypointsOrNoPredictionLeaveTheResultUntouched) {
  MonoPoseRecovery recovery = Recovery();
  HandRecoveryResult result;
  // A marker no recovery would produce, so any write to the result by a rejected attempt is
  // noticed.
  result.hand = 42;
  tamo_hand::TrackingFrame f = OneHandFrame(1, 2);
  EXPECT_FALSE(recovery.RecoverOneHand(f, result));
  // Five keypoints are enough, so from here on the refusal can't come from the keypoint count.
  f = OneHandFrame(1, 5);
  f.pair.predictedPose[0].clear();  // no prediction: bad input, no attempt
  EXPECT_FALSE(recovery.RecoverOneHand(f, result));
  f = OneHandFrame(3, 5);  // not a hand
  EXPECT_FALSE(recovery.RecoverOneHand(f, result));
  EXPECT_EQ(result.hand, 42);
  EXPECT_FALSE(result.valid);
}

TEST(MonoPoseRecovery, ABlobListedTwiceGivesItsLedOnce) {
  auto r = RenderLostHand(1, FacingCamera({0.01, 0.0, 0.4}, 12.0), {});
  auto& blobs = r.frame.pair.observations[0];
  // The duplicate goes into the camera's blob list only; handKeypoints keeps its single entry.
  blobs.push_back(blobs[2]);
  HandRecoveryResult result;
  ASSERT_TRUE(Recovery().RecoverOneHand(r.frame, result));
  auto ids = result.ledIds[0];
  EXPECT_EQ(ids.size(), result.keypoints[0].size());
  // Sorting brings equal ids together, which adjacent_find needs. It works on a copy, so the
  // result's own pairing of ids and keypoints is unchanged.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(MonoPoseRecovery, GroupVotes) {
  struct Case {
    std::vector<std::vector<int>> labels;
    std::vector<int> counts;
    std::vector<std::pair<int, int>> votes;  // (count, camera), in map order
  } cases[] = {
      {{{4, 5}, {}}, {5, 0}, {}},                          // 5 blobs, only 2 labelled
      {{{4, 5, 5}, {}}, {3, 0}, {{3, 0}}},                 // 3 labelled in any mix
      {{{4, 4, 4}, {5, 5, 5}}, {4, 3}, {{3, 0}, {3, 1}}},  // a tie keeps camera order
      {{{4, 4, 4}, {5, 5, 5, 4}}, {4, 6}, {{4, 1}, {3, 0}}},
      {{{4, 4}, {}}, {2, 0}, {}},  // fewer than 3 blobs in the camera
  };
  // The map runs from the highest count down: with 3 labelled blobs in camera 0 and 4 in camera 1,
  // camera 1 comes first. Unassigned blobs don't count, so camera 1's six blobs still vote 4.
  for (const auto& c : cases) {
    tamo_hand::CameraVoteMap votes;
    tamo_hand::CollectGroupVotes(votes, VoteFrame(c.labels, c.counts));
    std::vector<std::pair<int, int>> got;
    for (const auto& [count, vote] : votes) {
      EXPECT_EQ(count, int(vote.group1.size() + vote.group2.size()));
      got.emplace_back(count, vote.camera);
    }
    EXPECT_EQ(got, c.votes);
  }
}

TEST(MonoPoseRecovery, GroupAssignment) {
  struct Case {
    float s[2][2];  // [group][hand]
    // Expected hand for group 1 and for group 2, with -1 for none.
    int d, e;
  } cases[] = {
      {{{3.0f, 7.0f}, {99.9f, 99.9f}}, -1, -1},  // under 5 apart: no hand alone
      {{{3.0f, 7.0f}, {2.0f, 99.9f}}, 2, 1},     // group 2 takes hand 1, group 1 the remaining one
      {{{2.0f, 99.9f}, {1.0f, 99.8f}}, -1, -1},  // both prefer hand 1
      {{{2.0f, 99.9f}, {99.9f, 3.0f}}, 1, 2},
      {{{99.9f, 99.9f}, {99.9f, 3.0f}}, -1, 2},  // a valid second beside an invalid first
      {{{2.0f, 99.9f}, {99.9f, 99.9f}}, 1, -1},
      {{{2.0f, 12.0f}, {99.9f, 99.9f}}, 1, -1},  // remaining hand needs a score under 10
  };
  for (const auto& c : cases) {
    // Zero is neither a hand nor the "none" value, so an output left unwritten fails the check.
    int d = 0, e = 0;
    tamo_hand::AssignGroupsToHands(c.s, d, e);
    EXPECT_EQ(d, c.d) << c.s[0][0] << " " << c.s[0][1] << " " << c.s[1][0] << " " << c.s[1][1];
    EXPECT_EQ(e, c.e) << c.s[0][0] << " " << c.s[0][1] << " " << c.s[1][0] << " " << c.s[1][1];
  }
  tamo_hand::MonoPoseCandidate candidate;
  // An invalid candidate scores 99.9. A valid one keeps a score of 10, but 12 turns into 99.8,
  // which ranks it behind any good score yet still ahead of an invalid one.
  EXPECT_FLOAT_EQ(tamo_hand::AssignmentScore(candidate), 99.9f);
  candidate.valid = true;
  candidate.score = 12.0f;
  EXPECT_FLOAT_EQ(tamo_hand::AssignmentScore(candidate), 99.8f);
  candidate.score = 10.0f;
  EXPECT_FLOAT_EQ(tamo_hand::AssignmentScore(candidate), 10.0f);
}

TEST(MonoPoseRecovery, TwoHandsFromTheFirstVoteOnly) {
  // Camera 0 and camera 1 both hold three labelled blobs per group; camera 0 is used alone.
  auto scorer = std::make_shared<ScriptedScorer>([](const Call& call) {
    // Group 2's first blob is the fourth in the camera's list, hence y = 50 + 3.
    const bool group2 = call.blobs[0].pt.y == 53.0f;
    if (!group2) return Answer{true, 60.0f, call.hand == 1 ? 3.0f : 12.0f};
    return Answer{call.hand == 2, 60.0f, 1.0f};
  });
  MonoPoseRecovery recovery(Scene().calib, scorer);
  const tamo_hand::TrackingFrame f = VoteFrame({{4, 4, 4, 5, 5, 5}, {4, 4, 4, 5, 5, 5}}, {6, 6});
  auto results = recovery.RecoverTwoHands(f);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& call : scorer->calls) EXPECT_LT(call.blobs[0].pt.x, 200.0f);  // camera 0's blobs
  // Group 1 needs one call for each hand and group 2 one as hand 2, since 60 cm fits the first
  // window; the two failed tries bring the total to 5.
  EXPECT_EQ(scorer->calls.size(), 5u);  // group 2 as hand 1 runs both tries
  // Group 1: hand 1 scores 3, hand 2 counts 99.8: hand 1. Group 2: hand 2 alone.
  EXPECT_TRUE(results[0].valid);
  EXPECT_EQ(results[0].hand, 1);
  EXPECT_TRUE(results[1].valid);
  EXPECT_EQ(results[1].hand, 2);
  // Numbering restarts at 1 because the scorer is handed this group's three blobs alone.
  EXPECT_EQ(results[1].ledIds[0], (std::vector<int32_t>{1, 2, 3}));
}

TEST(MonoPoseRecovery, SecondResultValidBesideAnInvalidFirst) {
  auto scorer = std::make_shared<ScriptedScorer>([](const Call& call) {
    const bool group2 = call.blobs[0].pt.y == 53.0f;
    return Answer{group2 && call.hand == 1, 60.0f, 2.0f};
  });
  MonoPoseRecovery recovery(Scene().calib, scorer);
  // Results are indexed by group, not by hand: group 2's answer stays in the second slot although
  // it is hand 1.
  auto results = recovery.RecoverTwoHands(VoteFrame({{4, 4, 4, 5, 5, 5}}, {6}));
  EXPECT_FALSE(results[0].valid);
  EXPECT_EQ(results[0].hand, -1);
  EXPECT_TRUE(results[1].valid);
  EXPECT_EQ(results[1].hand, 1);
  EXPECT_EQ(results[1].camera, 0);
}

TEST(MonoPoseRecovery, NoVoteNoAttempt) {
  // The script would accept anything, so invalid results can only come from the missing vote: just
  // two of the five blobs carry a group label.
  auto scorer = std::make_shared<ScriptedScorer>([](const Call&) {
    return Answer{true, 60.0f, 1.0f};
  });
  MonoPoseRecovery recovery(Scene().calib, scorer);
  auto results = recovery.RecoverTwoHands(VoteFrame({{4, 5, 6, 6, 6}}, {5}));
  EXPECT_TRUE(scorer->calls.empty());
  EXPECT_FALSE(results[0].valid);
  EXPECT_FALSE(results[1].valid);
}

// Both controllers lost and seen by camera 0 alone, side by side, labelled by the detector's two
// boxes: each group goes to its own hand with the true LED ids.
TEST(MonoPoseRecovery, RegainsBothControllersInOneCamera) {
  const QuatTransformation T_W_B;
  tamo_hand::TrackingFrame f = engine_test::EmptyFrame(1000.0);
  engine_test::RenderTruth truth[2];
  const Eigen::Vector3d where[2] = {{-0.12, 0.02, 0.5}, {0.12, -0.02, 0.55}};
  for (int hand = 1; hand <= 2; ++hand) {
    // Tilts come to 18 and 24 degrees, so the two controllers differ in orientation as well as
    // position.
    const QuatTransformation T_C_GP = FacingCamera(where[hand - 1], 12.0 + 6.0 * hand);
    engine_test::RenderOptions o;
    o.label = hand == 1 ? 4 : 5;
    o.predictionAngleDeg = 3.0;
    o.predictionOffset = 0.2;
    // A view angle of 180 degrees faces the camera head on, so dropping those below 105 keeps LEDs
    // within 75 degrees of it.
    for (const auto& [id, led] : engine_test::ProjectLeds(Scene(), hand, 0, T_C_GP)) {
      if (led.viewAngle < 105.0f) o.droppedIds.push_back(id);
    }
    const QuatTransformation T_W_H = Scene().HandFromCameraPose(hand, 0, T_W_B, T_C_GP);
    // Both hands are rendered into the same frame, hand 1 first; the id check below depends on
    // that order.
    truth[hand - 1] = engine_test::RenderHand(Scene(), f, hand, T_W_B, T_W_H, o);
  }
  // Has to follow the loop, as rendering a hand may add blobs for camera 1 too.
  f.pair.observations[1].clear();
  f.headPose = tamo_hand::TransformationToPoseVec7(T_W_B);
  auto results = Recovery().RecoverTwoHands(f);
  for (int g = 0; g < 2; ++g) {
    // Fatal, because the hand number is used below as an index into truth and is -1 for an invalid
    // result.
    ASSERT_TRUE(results[g].valid) << "group " << g + 1;
    const int hand = results[g].hand;
    EXPECT_EQ(hand, g + 1);  // no swap
    const auto& blobs = f.pair.observations[0];
    int wrong = 0;
    for (size_t i = 0; i < results[g].ledIds[0].size(); ++i) {
      for (size_t k = 0; k < blobs.size(); ++k) {
        if (blobs[k].keyPoint.pt != results[g].keypoints[0][i].pt) continue;
        // Blobs of hand 1 come first in the camera's list.
        const size_t first = hand == 1 ? 0 : truth[0].blobIds[0].size();
        // k counts through both hands' blobs, so hand 2's truth starts after hand 1's. If hand 1
        // has 8 blobs, k = 10 is hand 2's entry 2, and k = 5 in hand 2's result is a blob taken
        // from the wrong hand.
        if (k < first || truth[hand - 1].blobIds[0][k - first] != results[g].ledIds[0][i]) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
    const auto camInHand = tamo_hand::PoseVec7ToTransformation(results[g].handCameraPoses[0].at(0));
    const double err =
        (camInHand.Position() - truth[hand - 1].T_C_GP[0].Inverse().Position()).norm();
    std::printf("group %d: hand %d, %zu ids, camera-in-hand error %.1f mm\n", g + 1, hand,
                results[g].ledIds[0].size(), err * 1000.0);
    // In metres: the same 2 mm allowed for a single hand without noise.
    EXPECT_LT(err, 0.002);
  }
}

}  // namespace
