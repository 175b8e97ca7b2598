// LED-id hypotheses on rendered controller scenes: camera choice, known LEDs, acceptance and
// choice rules, blob labels, and the true ids and pose from a perturbed prediction.
#include "hand/id2_refine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>

#include "core/vesk_api.h"
#include "hand/hand_pose_optimizer.h"
#include "hand_scene_fixture.h"

namespace {

using engine_test::HandScene;
using engine_test::RenderOptions;
using tamo_hand::Id2RefineCls;
using tamo_hand::QuatTransformation;
using tamo_hand::TwoHandIdHypothesis;

const HandScene& Scene() {
  static const HandScene scene;
  return scene;
}

const std::vector<int> kTracked{tamo_hand::TrackTracking, tamo_hand::TrackTracking};
const std::vector<int> kNoCamera{-1, -1};

Id2RefineCls Refiner() { return Id2RefineCls(Scene().calib, int(Scene().ledPoints[0].size())); }

// The LED face turned towards camera 0 and tilted, `depth` metres in front of it.
QuatTransformation FacingCamera(double depth) {
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.3, 1.0, 0.2).normalized()));
  return QuatTransformation(q, Eigen::Vector3d(0.02, 0.015, depth));
}

struct Rendered {
  tamo_hand::TrackingFrame frame = engine_test::EmptyFrame(1000.0);
  engine_test::RenderTruth truth;
};

Rendered Render(int hand, const QuatTransformation& T_C_GP, const RenderOptions& o) {
  Rendered r;
  const QuatTransformation T_W_H = Scene().HandFromCameraPose(hand, 0, {}, T_C_GP);
  r.truth = engine_test::RenderHand(Scene(), r.frame, hand, {}, T_W_H, o);
  return r;
}

// The chosen hypothesis's ids agree with the rendered ids of its blobs.
bool TrueIds(const TwoHandIdHypothesis& h, int hand, const engine_test::RenderTruth& truth) {
  const int i = hand - 1;
  if (h.best[i] < 0) return false;
  const auto& blobs = h.blobIndices[i][h.best[i]];
  const auto& ids = h.ledIds[i][h.best[i]];
  for (size_t j = 0; j < ids.size(); ++j) {
    if (truth.blobIds[h.camera[i]][blobs[j]] != ids[j]) return false;
  }
  return !ids.empty();
}

TEST(Id2RefineCls, TrueIdsAndPoseFromAPerturbedPrediction) {
  struct Case {
    double depth;   // from 0.15 m on OpenCV's solver runs, nearer the engine's own
    double offset;  // prediction error, metres (and 5 degrees)
    double noise;
    double maxRotationDeg, maxTranslationMm;
  } cases[] = {
      {0.4, 0.02, 0.0, 0.05, 0.1},
      {0.3, 0.02, 0.0, 0.05, 0.1},
      {0.14, 0.005, 0.0, 0.05, 0.1},
      // 0.3 px noise on six LEDs of a small ring: measured 2.9, 2.1, 0.4 degrees; 2.6, 1.5, 0.3 mm
      {0.4, 0.02, 0.3, 4.5, 5.0},
      {0.3, 0.02, 0.3, 4.5, 5.0},
      {0.14, 0.005, 0.3, 1.5, 1.5}};
  for (const Case& c : cases) {
    RenderOptions o;
    o.predictionOffset = c.offset;
    o.predictionAngleDeg = 5.0;
    o.pixelNoise = c.noise;
    o.seed = 3;
    Rendered r = Render(1, FacingCamera(c.depth), o);
    TwoHandIdHypothesis h;
    Refiner().RefineIds(h, r.frame, kTracked, kNoCamera);
    ASSERT_GE(h.best[0], 0) << c.depth << " m, noise " << c.noise;
    EXPECT_EQ(h.ledIds[0].size(), h.blobIndices[0].size());
    EXPECT_EQ(h.best[1], -1);
    EXPECT_TRUE(TrueIds(h, 1, r.truth));
    // At most eight hypotheses, grouped by ascending size, at most two per size.
    EXPECT_LE(h.ledIds[0].size(), 8u);
    for (size_t t = 1; t < h.ledIds[0].size(); ++t)
      EXPECT_LE(h.ledIds[0][t - 1].size(), h.ledIds[0][t].size());
    const QuatTransformation& truth = r.truth.T_C_GP[h.camera[0]];
    const double rotErr = engine_test::RotationErrorDeg(h.pose[0].Rotation(), truth.Rotation());
    const double posErr = (h.pose[0].Position() - truth.Position()).norm() * 1000.0;
    std::printf(
        "ids from a %.1f cm / 5 deg prediction at %.2f m, noise %.1f px: %zu LEDs, rotation error "
        "%.3f deg, "
        "translation error %.2f mm, a %.2f deg, e %.3f px\n",
        c.offset * 100.0, c.depth, c.noise, h.ledIds[0][h.best[0]].size(), rotErr, posErr,
        h.angleError[0], h.reprojError[0]);
    EXPECT_LT(rotErr, c.maxRotationDeg);
    EXPECT_LT(posErr, c.maxTranslationMm);
    // The chosen blobs carry the hand's label.
    for (int b : h.blobIndices[0][h.best[0]])
      EXPECT_EQ(r.frame.pair.observations[h.camera[0]][b].label, 0);
  }
}

// Three blobs of hand 1 around `centre` (a box centred there) and three predicted LEDs.
void AddCluster(tamo_hand::TrackingFrame& f, int camera, cv::Point2f centre, int blobs = 3) {
  const cv::Point2f offsets[] = {{-2, -2}, {2, -2}, {0, 2}, {1, 0}};
  for (int k = 0; k < blobs; ++k) {
    tamo_hand::BlobObservation b;
    b.keyPoint = cv::KeyPoint(centre + offsets[k], 4.0f);
    b.label = 0;
    f.pair.observations[camera].push_back(b);
  }
  for (int id = 1; id <= 3; ++id) {
    tamo_hand::ProjectedLed led;
    led.id = id;
    led.viewAngle = 60.0f;  // none known: the camera is chosen, no hypothesis built
    f.pair.projectedLeds[0][camera][id] = led;
  }
}

TEST(Id2RefineCls, CameraChoiceWithHysteresisAndFallback) {
  struct Case {
    const char* name;
    float distance0, distance1;  // from the image centre, pixels; 0: no blobs in that camera
    int blobs0, blobs1, blobs2;
    int previous;
    int expected;
  } cases[] = {
      {"60 px apart, previous kept", 100, 160, 3, 3, 0, 1, 1},
      {"100 px apart, nearer wins", 100, 200, 3, 3, 0, 1, 0},
      {"60 px apart, no previous", 100, 160, 3, 3, 0, -1, 0},
      {"equal distances", 100, 100, 3, 3, 0, -1, 0},
      {"camera 1 nearer", 150, 40, 3, 3, 0, -1, 1},
      {"too few in 0 and 1: most blobs", 100, 100, 2, 2, 4, -1, 2},
      {"two blobs everywhere", 100, 100, 2, 2, 2, -1, -1},
  };
  for (const Case& c : cases) {
    tamo_hand::TrackingFrame f = engine_test::EmptyFrame(0.0);
    f.pair.observations.resize(3);
    f.pair.projectedLeds[0].resize(3);
    f.pair.predictedPose[0].resize(3);
    AddCluster(f, 0, {320.0f + c.distance0, 240.0f}, c.blobs0);
    AddCluster(f, 1, {320.0f + c.distance1, 240.0f}, c.blobs1);
    if (c.blobs2 > 0) AddCluster(f, 2, {100.0f, 100.0f}, c.blobs2);
    TwoHandIdHypothesis h;
    Refiner().RefineIds(h, f, kTracked, {c.previous, -1});
    EXPECT_EQ(h.camera[0], c.expected) << c.name;
    EXPECT_EQ(h.best[0], -1) << c.name;
    EXPECT_EQ(h.camera[1], -1) << c.name;
  }
}

TEST(Id2RefineCls, KnownLedsNeedAViewAngleAbove95) {
  for (const auto& [angle, built] :
       std::vector<std::pair<float, bool>>{{95.0f, false}, {95.01f, true}}) {
    Rendered r = Render(1, FacingCamera(0.4), {});
    for (auto& map : r.frame.pair.projectedLeds[0]) {
      for (auto& [id, led] : map) led.viewAngle = angle;
    }
    TwoHandIdHypothesis h;
    Refiner().RefineIds(h, r.frame, kTracked, kNoCamera);
    EXPECT_EQ(!h.ledIds[0].empty(), built) << angle;
    EXPECT_EQ(h.best[0] >= 0, built) << angle;
  }
}

TEST(Id2RefineCls, AcceptanceRules) {
  struct Case {
    std::vector<int> ids;
    float a, e;
    size_t hypotheses;
    bool accepted;
  } cases[] = {
      {{3, 5, 7}, 20.0f, 0.3f, 1, true},     {{3, 5, 7}, 20.0f, 0.4f, 1, false},
      {{3, 5, 7}, 20.0f, 0.3f, 2, false},    {{3, 5, 7, 9, 11}, 24.9f, 0.37f, 1, true},
      {{4, 6, 8}, 22.9f, 0.37f, 1, true},    {{4, 6, 8}, 23.0f, 0.37f, 1, false},
      {{1, 2, 3, 4}, 16.0f, 0.1f, 1, false}, {{1, 2, 3, 4}, 14.9f, 3.9f, 5, true},
      {{1, 2, 3, 4}, 15.0f, 3.9f, 5, false}, {{1, 2, 3, 4}, 14.9f, 4.0f, 5, false},
      {{1, 2, 3}, 14.9f, 7.4f, 1, true},     {{1, 2, 3}, 14.9f, 7.4f, 2, false},
      {{1, 2, 3}, 14.9f, 7.5f, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tamo_hand::AcceptHypothesis(c.ids, c.a, c.e, c.hypotheses), c.accepted)
        << "a " << c.a << " e " << c.e << " of " << c.hypotheses << " hypotheses, " << c.ids.size()
        << " ids";
  }
}

TEST(Id2RefineCls, ChoiceInsideThe5DegreeBandByPointsThenError) {
  using S = tamo_hand::HypothesisScore;
  struct Case {
    const char* name;
    std::vector<S> accepted;
    int expected;
  } cases[] = {
      {"7.5 is outside the band of 2", {{2.0f, 1.0f, 4, 0}, {7.5f, 0.1f, 4, 1}}, 0},
      {"more points win inside the band", {{2.0f, 1.0f, 4, 0}, {6.9f, 2.0f, 5, 1}}, 1},
      {"six points count as five", {{1.0f, 2.0f, 6, 0}, {2.0f, 1.0f, 5, 1}}, 1},
      {"first of equal errors", {{1.0f, 1.0f, 4, 0}, {2.0f, 1.0f, 4, 1}}, 0},
      {"none", {}, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tamo_hand::ChooseHypothesis(c.accepted), c.expected) << c.name;
}

TEST(Id2RefineCls, LabelsReleasedForATrackedHandKeptForALostOne) {
  // The LED pattern is predicted well, but the predicted pose that PnP starts from and is measured
  // against is turned by 30 degrees: every hypothesis is rejected.
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(30.0 * M_PI / 180.0, Eigen::Vector3d(1, 0, 0)));
  for (const auto& [status, released] :
       std::vector<std::pair<int, bool>>{{tamo_hand::TrackTracking, true},
                                         {tamo_hand::TrackCoasting, true},
                                         {tamo_hand::TrackLost, false}}) {
    Rendered r = Render(1, FacingCamera(0.4), {});
    for (int c = 0; c < 2; ++c) {
      const QuatTransformation& T = r.truth.predicted[c];
      r.frame.pair.predictedPose[0][c] = tamo_hand::TransformationToPoseVec7(
          QuatTransformation(T.Rotation() * turn, T.Position()));
    }
    r.frame.pair.observations[1][0].label = 2;  // claimed by both hands: never released here
    TwoHandIdHypothesis h;
    Refiner().RefineIds(h, r.frame, {status, tamo_hand::TrackLost}, kNoCamera);
    ASSERT_FALSE(h.ledIds[0].empty());
    EXPECT_EQ(h.best[0], -1);
    for (int c = 0; c < 2; ++c) {
      for (size_t b = 0; b < r.frame.pair.observations[c].size(); ++b) {
        const int label = r.frame.pair.observations[c][b].label;
        const int expected = (c == 1 && b == 0) ? 2 : (released ? 3 : 0);
        EXPECT_EQ(label, expected) << "status " << status << " camera " << c;
      }
    }
  }
  // Accepted: in the hypothesis camera the hand's other blobs are released, the chosen ones
  // (a shared one included) become the hand's; the other camera keeps its labels.
  Rendered r = Render(1, FacingCamera(0.4), {});
  TwoHandIdHypothesis first;
  tamo_hand::TrackingFrame probe = r.frame;
  Refiner().RefineIds(first, probe, kTracked, kNoCamera);
  const int c = first.camera[0];
  ASSERT_GE(c, 0);
  auto& blobs = r.frame.pair.observations[c];
  blobs[2].label = 2;
  float right = 0.0f;
  for (const auto& b : blobs) right = std::max(right, b.keyPoint.pt.x);
  blobs.push_back(blobs[0]);
  blobs.back().keyPoint.pt =
      cv::Point2f(right + 30.0f, blobs[0].keyPoint.pt.y);  // a stray hand-1 blob
  TwoHandIdHypothesis h;
  Refiner().RefineIds(h, r.frame, kTracked, {c, c});
  ASSERT_EQ(h.camera[0], c);
  ASSERT_GE(h.best[0], 0);
  const auto& chosen = h.blobIndices[0][h.best[0]];
  for (size_t b = 0; b < blobs.size(); ++b) {
    const bool in = std::find(chosen.begin(), chosen.end(), int(b)) != chosen.end();
    EXPECT_EQ(blobs[b].label, in ? 0 : (b == 2 ? 2 : 3)) << b;
  }
  for (const auto& b : r.frame.pair.observations[1 - c]) EXPECT_EQ(b.label, 0);
}

TEST(Id2RefineCls, ThreePointHypothesisReprojectsWithThePredictedRotation) {
  // Only the three LEDs that face the camera best give blobs.
  Rendered probe = Render(1, FacingCamera(0.4), {});
  std::vector<std::pair<float, int>> byAngle;
  for (const auto& [id, led] : probe.frame.pair.projectedLeds[0][0])
    byAngle.emplace_back(-led.viewAngle, id);
  std::sort(byAngle.begin(), byAngle.end());
  RenderOptions o;
  o.predictionAngleDeg = 3.0;
  o.predictionOffset = 0.005;
  for (size_t k = 3; k < byAngle.size(); ++k) o.droppedIds.push_back(byAngle[k].second);
  for (int id = 1; id <= 15; ++id) {
    if (std::none_of(byAngle.begin(), byAngle.end(), [&](const auto& p) { return p.second == id; }))
      o.droppedIds.push_back(id);
  }
  Rendered r = Render(1, FacingCamera(0.4), o);
  r.frame.pair.observations[1].clear();  // camera 0 only
  TwoHandIdHypothesis h;
  Refiner().RefineIds(h, r.frame, kTracked, kNoCamera);
  ASSERT_EQ(h.camera[0], 0);
  ASSERT_GE(h.best[0], 0);
  const int t = h.best[0];
  ASSERT_EQ(h.ledIds[0][t].size(), 3u);
  // The same PnP from the same guess: its rotation is the stored one ...
  const QuatTransformation predicted =
      tamo_hand::PoseVec7ToTransformation(r.frame.pair.predictedPose[0][0]);
  const Eigen::AngleAxisd aa(predicted.Rotation());
  const Eigen::Vector3d rv = aa.axis() * aa.angle();
  cv::Mat rvec0 = (cv::Mat_<float>(3, 1) << float(rv.x()), float(rv.y()), float(rv.z()));
  cv::Mat tvec = (cv::Mat_<float>(3, 1) << float(predicted.Position().x()),
                  float(predicted.Position().y()), float(predicted.Position().z()));
  cv::Mat rvec = rvec0.clone();
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2d> image;
  for (size_t j = 0; j < 3; ++j) {
    const auto& m = h.modelPoints[0][t][j];
    object.emplace_back(m.x, m.y, m.z);
    image.emplace_back(h.undistortedPoints[0][t][j].x, h.undistortedPoints[0][t][j].y);
  }
  const auto& in = Scene().calib.cameraIntrinsics[0];
  const auto& d = Scene().calib.cameraDistortion[0];
  const cv::Mat K = (cv::Mat_<double>(3, 3) << in[0], 0, in[2], 0, in[1], in[3], 0, 0, 1);
  const cv::Mat D = (cv::Mat_<double>(4, 1) << d[0], d[1], d[2], d[3]);
  cv::solvePnP(object, image, K, cv::Mat::zeros(5, 1, CV_64F), rvec, tvec, true,
               cv::SOLVEPNP_ITERATIVE);
  std::vector<float> q;
  tamo_hand::RotationVectorToQuat(q, {rvec.at<float>(0), rvec.at<float>(1), rvec.at<float>(2)});
  EXPECT_LT(engine_test::RotationErrorDeg(h.pose[0].Rotation(),
                                          Eigen::Quaterniond(q[0], q[1], q[2], q[3])),
            1e-3);
  // ... while the reprojection error uses the predicted rotation.
  float e = 0.0f;
  for (size_t j = 0; j < 3; ++j) {
    const cv::Point2f p = tamo_hand::ProjectPointFisheye(h.modelPoints[0][t][j], K, D, rvec0, tvec);
    e += float(cv::norm(p - h.pixelPoints[0][t][j]));
  }
  EXPECT_NEAR(h.reprojError[0], e / 3.0f, 1e-4);
}

TEST(Id2RefineCls, IdsOutsideTheTableAndBadFramesAreSkipped) {
  // The id table holds fewer slots than hand 2's model: its higher ids take no part.
  Rendered r = Render(2, FacingCamera(0.4), {});
  Id2RefineCls small(Scene().calib, 10);
  TwoHandIdHypothesis h;
  small.RefineIds(h, r.frame, kTracked, kNoCamera);
  for (const auto& ids : h.ledIds[1]) {
    for (int id : ids) EXPECT_LE(id, 10);
  }
  // Predicted LEDs with ids 0, negative or beyond the table, a missing predicted pose, and a frame
  // without images or blobs: no hypothesis chosen, no crash.
  Rendered bad = Render(1, FacingCamera(0.4), {});
  auto& map = bad.frame.pair.projectedLeds[0][0];
  for (int id : {0, -4, 16, 99}) {
    tamo_hand::ProjectedLed led = map.begin()->second;
    led.id = id;
    led.viewAngle = 170.0f;
    map[id] = led;
  }
  bad.frame.pair.predictedPose[0][0].clear();
  bad.frame.pair.predictedPose[0][1].clear();
  bad.frame.images.clear();
  Refiner().RefineIds(h, bad.frame, kTracked, kNoCamera);
  EXPECT_EQ(h.best[0], -1);
  tamo_hand::TrackingFrame empty;
  Refiner().RefineIds(h, empty, {}, {});
  EXPECT_EQ(h.best[0], -1);
  EXPECT_EQ(h.best[1], -1);
}

// A blob whose position is not a number at the head of each camera's list (as a broken detector
// result would leave it): it is set aside as unclassified and the other blobs still get their ids.
TEST(Id2RefineCls, BlobWithoutPositionIsSetAside) {
  RenderOptions o;
  o.predictionOffset = 0.01;
  o.predictionAngleDeg = 3.0;
  o.seed = 5;
  Rendered r = Render(1, FacingCamera(0.35), o);
  for (int c = 0; c < 2; ++c) {
    tamo_hand::BlobObservation nan;
    nan.keyPoint = cv::KeyPoint(NAN, NAN, 5.0f);
    nan.undistortedPixel = nan.normalizedPoint = cv::Point2f(NAN, NAN);
    nan.label = 0;
    auto& blobs = r.frame.pair.observations[c];
    blobs.insert(blobs.begin(), nan);
    for (size_t k = 0; k < blobs.size(); ++k) blobs[k].index = int(k);
    r.truth.blobIds[c].insert(r.truth.blobIds[c].begin(), -1);
  }
  TwoHandIdHypothesis h;
  Refiner().RefineIds(h, r.frame, kTracked, kNoCamera);
  ASSERT_GE(h.best[0], 0);
  EXPECT_TRUE(TrueIds(h, 1, r.truth));
  for (int c = 0; c < 2; ++c)
    EXPECT_EQ(r.frame.pair.observations[c][0].label, tamo_hand::kUnclassifiedLabel);
}

// A moving controller over several seconds: each frame's prediction is the truth 1 cm / 3 degrees
// off, blobs carry 0.3 px noise. RefineIds keeps the true ids; its pose, taken into the world,
// feeds the hand's optimiser, which follows the true pose.
TEST(Id2RefineCls, MovingControllerKeepsTrueIdsAndTheOptimiserFollows) {
  const HandScene& s = Scene();
  const orvel::sim::ControllerMotion motion;
  const QuatTransformation T_W_B = engine_test::HeadsetFacingHand(s, motion, 1, 0.45);
  const std::vector<tamo_hand::ImuFrame> imu =
      engine_test::ImuSamples(motion, 1, 0.0, 3200.0, 1000.0);
  const Id2RefineCls refiner = Refiner();
  tamo_hand::HandPoseOptimizer optimiser(s.calib, s.ledPoints[0], s.ledNormals[0], s.gravity);
  RenderOptions o;
  o.pixelNoise = 0.3;
  o.predictionOffset = 0.01;
  o.predictionAngleDeg = 3.0;
  o.strays = 2;  // given to the hand by the classification, away from its LEDs
  o.strayLabel = 0;
  int frames = 0, trueIds = 0;
  double pnpSum = 0, outSum = 0, outMax = 0, posMax = 0;
  double prev = -1.0;
  for (int k = 0; k <= 90; ++k) {
    const double t = k * 1000.0 / 30.0;
    o.seed = uint64_t(100 + k);
    const QuatTransformation truth = engine_test::PoseOf(motion.Hand(1, t * 0.001));
    tamo_hand::TrackingFrame f = engine_test::EmptyFrame(t);
    const engine_test::RenderTruth rt = engine_test::RenderHand(s, f, 1, T_W_B, truth, o);
    TwoHandIdHypothesis h;
    refiner.RefineIds(h, f, kTracked, {0, -1});
    ++frames;
    if (!TrueIds(h, 1, rt)) continue;
    ++trueIds;
    const int c = h.camera[0];
    const QuatTransformation pnpWorld = s.HandFromCameraPose(1, c, T_W_B, h.pose[0]);
    pnpSum += engine_test::RotationErrorDeg(pnpWorld.Rotation(), truth.Rotation());
    tamo_hand::TrackingFrame hf =
        engine_test::HandFrame(s, 1, t, T_W_B, truth, pnpWorld, imu, prev, o, c);
    // The optimiser sees the blobs and ids that RefineIds chose.
    hf.handKeypoints[c].clear();
    hf.ledIds[c] = h.ledIds[0][h.best[0]];
    for (int b : h.blobIndices[0][h.best[0]])
      hf.handKeypoints[c].push_back(f.pair.observations[c][b].keyPoint);
    if (prev < 0.0) {
      optimiser.Restart(hf);
    } else {
      ASSERT_TRUE(optimiser.Optimize(hf, imu));
      const QuatTransformation out = tamo_hand::PoseVec7ToTransformation(hf.state.pose);
      const double err = engine_test::RotationErrorDeg(out.Rotation(), truth.Rotation());
      outSum += err;
      outMax = std::max(outMax, err);
      posMax = std::max(posMax, (out.Position() - truth.Position()).norm());
    }
    prev = t;
  }
  std::printf(
      "moving controller, %d frames: true ids in %d; PnP orientation error mean %.3f deg; "
      "optimiser mean "
      "%.3f deg, max %.3f deg, position max %.2f mm\n",
      frames, trueIds, pnpSum / std::max(1, trueIds), outSum / std::max(1, trueIds - 1), outMax,
      posMax * 1000.0);
  EXPECT_EQ(trueIds, frames);
  // The optimiser keeps 99.5 % of the PnP position and refines the PnP orientation only a little.
  EXPECT_LT(outSum / std::max(1, trueIds - 1), 4.5);  // measured 3.0 degrees
  EXPECT_LT(outMax, 14.0);                            // measured 10.0 degrees
  EXPECT_LT(posMax, 0.016);                           // measured 10.6 mm (mostly along the view)
}

}  // namespace
