// The single-camera pose scorer: its view table, hypothesis choice, acceptance rules, label
// write-back, the refusal of LED models of another size and the capped search of a degenerate
// layout, on the tests' rendered hand scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <opencv2/calib3d.hpp>

#include "recovery_fixture.h"

namespace {

using recovery_test::CameraMatrices;
using recovery_test::FacingCamera;
using recovery_test::MakeScorer;
using recovery_test::RenderLostHand;
using recovery_test::Scene;
using tamo_hand::Arithmetic_Id2;
using tamo_hand::IdHypothesis;
using tamo_hand::QuatTransformation;

// One EstimateHandPoses call for one hand, as the recovery makes it.
struct Estimate {
  int found = 0;
  float t[3] = {0, 0, 0};
  double rvec[3] = {0, 0, 0};
  // 99.9 is the score of a hand without a pose. The rejection tests expect to read it back
  // unchanged, together with found 0 and ids of -1.
  float score = 99.9f;
  std::vector<int> labels, ids;
};

// Runs the scorer for one hand while filling the argument slots of both. The pair 1, 0 or 0, 1
// names the wanted hand, whose outputs go to the Estimate; the other hand's outputs land in locals
// that are dropped. The distance is in centimetres, like the translations.
Estimate EstimateOne(Arithmetic_Id2& scorer, int hand, const std::vector<cv::KeyPoint>& blobs,
                     std::vector<int> labels, const double seed[3], float distance) {
  cv::Mat K, D;
  CameraMatrices(0, K, D);
  Estimate e;
  e.labels = std::move(labels);
  // One id per blob, so that index k means the same blob in blobs, labels and ids. The label tests
  // depend on this.
  e.ids.assign(blobs.size(), -1);
  float other[3] = {0, 0, 0}, otherScore = 99.9f;
  double otherRvec[3] = {seed[0], seed[1], seed[2]};
  int otherFound = 0;
  // The rotation vector is both input and output: the seed goes in here and the result comes back
  // in the same array, which is why a kept seed can be checked on e.rvec.
  for (int a = 0; a < 3; ++a) e.rvec[a] = seed[a];
  if (hand == 1) {
    scorer.EstimateHandPoses(cv::Mat(), 1, 0, e.t[0], e.t[1], e.t[2], e.rvec, other[0], other[1],
                             other[2], otherRvec, blobs, e.labels, e.ids, K, D, e.found, otherFound,
                             distance, e.score, otherScore);
  } else {
    scorer.EstimateHandPoses(cv::Mat(), 0, 1, other[0], other[1], other[2], otherRvec, e.t[0],
                             e.t[1], e.t[2], e.rvec, blobs, e.labels, e.ids, K, D, otherFound,
                             e.found, distance, otherScore, e.score);
  }
  return e;
}

// The seed rotation vector of a predicted pose (PoseVec7) as the recovery computes it.
void SeedOf(const tamo_hand::PoseVec7& p, double rvec[3]) {
  // Elements 3 to 6 hold the quaternion with w first, the same argument order as in the overload
  // below.
  tamo_hand::QuaternionToRvec(p[3], p[4], p[5], p[6], rvec);
}

void SeedOf(const Eigen::Quaterniond& q, double rvec[3]) {
  tamo_hand::QuaternionToRvec(float(q.w()), float(q.x()), float(q.y()), float(q.z()), rvec);
}

TEST(Arithmetic_Id2, ViewTableEntriesFollowTheirFormula) {
  auto scorer = MakeScorer();
  const auto& view = scorer->View();
  // The short value of pi matters. At j = 16 the angle is 90 degrees and x is 75 * cos(f), about
  // 2.0e-6 with these digits but about 5e-15 with M_PI, and EXPECT_FLOAT_EQ compares relative to
  // the value.
  const double pi = 3.1415926;
  for (auto [j, i] : {std::pair{0, 0}, std::pair{16, 16}, std::pair{10, 20}, std::pair{32, 5}}) {
    // Rows of 33 entries: both angles fall from 170 to 10 degrees in steps of 5. Entry (10, 20) is
    // index 350, with f = 120 and l = 70 degrees.
    const int k = 33 * j + i;
    const double f = (170.0 - 5.0 * j) * pi / 180.0, l = (170.0 - 5.0 * i) * pi / 180.0;
    // A point on a sphere of 75 cm around the camera. Entry (16, 16) has both angles at 90 degrees
    // and so lies straight ahead at about (0, 0, 75).
    const double x = 75.0 * std::sin(l) * std::cos(f), y = 75.0 * std::cos(l),
                 z = 75.0 * std::sin(l) * std::sin(f);
    EXPECT_FLOAT_EQ(view.viewX[k], float(x));
    EXPECT_FLOAT_EQ(view.viewY[k], float(y));
    EXPECT_FLOAT_EQ(view.viewZ[k], float(z));
    // Mean pixel of the LEDs facing the camera (cosine below -0.1), projected independently.
    double u = 0.0, v = 0.0;
    int n = 0;
    for (size_t led = 0; led < 15; ++led) {
      const auto& p = Scene().ledPoints[0][led];
      const auto& nrm = Scene().ledNormals[0][led];
      // LED positions are in metres and the table in centimetres, hence the factor 100. The offset
      // is added without a rotation, so the model's axes stay parallel to the camera's.
      const Eigen::Vector3d X(p.x * 100.0 + x, p.y * 100.0 + y, p.z * 100.0 + z);
      // The cosine between the viewing ray and the LED normal is negative when the LED faces the
      // camera. The limit of -0.1 is about 95.7 degrees, so LEDs seen edge-on are left out of the
      // mean.
      if (X.normalized().dot(Eigen::Vector3d(nrm.x, nrm.y, nrm.z).normalized()) >= -0.1) continue;
      double P[3] = {X.x(), X.y(), X.z()}, px[2];
      Scene().cameras[0].Project(P, px);
      u += px[0];
      v += px[1];
      ++n;
    }
    if (n == 0) {
      // With no LED facing the camera there is no mean, and the table marks such an entry with
      // NaN. Code that compares against viewU has to expect that.
      EXPECT_TRUE(std::isnan(view.viewU[k])) << j << "," << i;
      continue;
    }
    EXPECT_NEAR(view.viewU[k], u / n, 0.01) << j << "," << i;
    EXPECT_NEAR(view.viewV[k], v / n, 0.01) << j << "," << i;
  }
}

TEST(Arithmetic_Id2, NearTieGoesToTheLedFacingTheCameraMore) {
  // Indexed by LED id minus 1. LEDs not set below share -0.5, which gives the equal-cosine case
  // its tie between LEDs 6 and 7.
  float cosines[15];
  for (int k = 0; k < 15; ++k) cosines[k] = -0.5f;
  cosines[3] = -0.9f;  // LED 4 faces the camera squarely
  cosines[4] = -0.4f;  // LED 5 less
  // Each hypothesis pairs LED ids with per-blob costs, and the costs are summed. The first case
  // compares 2.0 with 4.9, a gap of 2.9. The fourth compares 40 with 43.5: the gap of 3.5 is over
  // 3 px but below 10 % of 40, so it still counts as a tie.
  struct Case {
    std::vector<IdHypothesis> hypotheses;
    // Index into hypotheses, or -1 for an empty list.
    int chosen;
  } cases[] = {
      // 2.9 px apart, differing in one LED: the runner-up's LED 4 faces more.
      {{{{1, 2, 5}, {0, 1.0f, 1.0f}}, {{1, 2, 4}, {0, 1.0f, 3.9f}}}, 1},
      // The same pair the other way round: the best keeps it.
      {{{{1, 2, 4}, {0, 1.0f, 1.0f}}, {{1, 2, 5}, {0, 1.0f, 3.9f}}}, 0},
      // 3.1 px apart and more than 10 %: no tie.
      {{{{1, 2, 5}, {0, 1.0f, 1.0f}}, {{1, 2, 4}, {0, 1.0f, 4.1f}}}, 0},
      // Within 10 % of a large cost although more than 3 px apart.
      {{{{1, 2, 5}, {0, 20.0f, 20.0f}}, {{1, 2, 4}, {0, 20.0f, 23.5f}}}, 1},
      // Differing in two LEDs: no tie.
      {{{{1, 3, 5}, {0, 1.0f, 1.0f}}, {{1, 2, 4}, {0, 1.0f, 1.5f}}}, 0},
      // Equal cosines count for the runner-up.
      {{{{1, 2, 6}, {0, 1.0f, 1.0f}}, {{1, 2, 7}, {0, 1.0f, 1.5f}}}, 1},
      // The first of several minimum costs is the best.
      {{{{1, 2, 6}, {0, 5.0f, 5.0f}}, {{1, 2, 3}, {0, 1.0f, 1.0f}}, {{9, 8, 7}, {0, 1.0f, 1.0f}}},
       1},
      {{}, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tamo_hand::ChooseHypothesis(c.hypotheses, cosines), c.chosen);
}

TEST(Arithmetic_Id2, PenaltiesAndAcceptance) {
  // Error 4.9 px with one chosen LED facing away: 104.9 and rejected.
  EXPECT_DOUBLE_EQ(tamo_hand::PenalisedError(4.9, 0.0, 2.0), 104.9);
  // Arguments are error in pixels, distance in centimetres, blob count and visibility check. The
  // zero check would reject this hand even with a small error, as the last rows of the table below
  // show.
  EXPECT_FALSE(tamo_hand::HandAccepted(104.9, 50.0, 6, 0.0));
  // Rotation moved 16 degrees: +200, rejected; 15 degrees: nothing added.
  const double seed[3] = {0.3, -0.2, 0.1};
  for (double deg : {15.0, 16.0}) {
    cv::Mat R0, R1, turned;
    // cv::Mat wraps the array without copying and takes a non-const pointer, hence the const_cast.
    // Rodrigues only reads its input.
    cv::Rodrigues(cv::Mat(3, 1, CV_64F, const_cast<double*>(seed)), R0);
    const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, 3).normalized() * deg * M_PI / 180.0;
    cv::Mat axisMat = (cv::Mat_<double>(3, 1) << axis.x(), axis.y(), axis.z());
    cv::Rodrigues(axisMat, R1);
    // The extra turn is multiplied from the left, so the relative rotation between seed and result
    // is exactly the turn of `deg` degrees, whatever the seed is.
    cv::Mat R10 = R1 * R0;
    cv::Rodrigues(R10, turned);
    const double solved[3] = {turned.at<double>(0), turned.at<double>(1), turned.at<double>(2)};
    const double change = tamo_hand::RotationChangeDeg(seed, solved);
    EXPECT_NEAR(change, deg, 0.02);
    // 0.4 px passes on its own with six blobs at 50 cm, so only the rotation penalty can cause the
    // rejection: 0.4 stays 0.4 at 15 degrees and becomes 200.4 at 16.
    const double error = tamo_hand::PenalisedError(0.4, 1.0, change);
    EXPECT_EQ(tamo_hand::HandAccepted(error, 50.0, 6, 1.0), deg == 15.0) << deg;
  }
  // Rows bracket the limits from both sides. With five blobs 1.4 px passes at 19 cm but not at 21
  // cm; at 60 cm three blobs pass with 2.6 px and fail with 2.8, while four already fail with 2.6.
  // A visibility check of 0 or less rejects even 0.1 px.
  struct Case {
    double error, distanceCm;
    int blobs;
    double visibleCheck;
    bool accepted;
  } cases[] = {
      {1.4, 19.0, 5, 1.0, true},  {1.4, 21.0, 5, 1.0, false},  {0.89, 60.0, 4, 1.0, true},
      {2.6, 60.0, 3, 1.0, true},  {2.6, 60.0, 4, 1.0, false},  {2.8, 60.0, 3, 1.0, false},
      {0.1, 60.0, 6, 0.0, false}, {0.1, 60.0, 6, -9.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tamo_hand::HandAccepted(c.error, c.distanceCm, c.blobs, c.visibleCheck), c.accepted)
        << c.error << " " << c.distanceCm << " " << c.blobs;
  }
  // The boundary belongs to the upper range: 14.9 still gives 0.3 while 15.0 already gives 0.1.
  EXPECT_FLOAT_EQ(tamo_hand::FinalVisibilityThreshold(14.9), 0.3f);
  EXPECT_FLOAT_EQ(tamo_hand::FinalVisibilityThreshold(15.0), 0.1f);
  EXPECT_FLOAT_EQ(tamo_hand::FinalVisibilityThreshold(20.0), -0.05f);
}

TEST(Arithmetic_Id2, SeedFarFromTheSolvedRotationIsRejected) {
  // Four or more blobs: PnP finds the true rotation, so the change is the seed's error.
  auto scorer = MakeScorer();
  const QuatTransformation T_C_GP = FacingCamera({0.03, -0.02, 0.5}, 12.0);
  auto r = RenderLostHand(1, T_C_GP, {});
  const auto& K = r.frame.handKeypoints[0];
  // Three blobs would keep the seed rotation, and then the seed's error could not be seen as a
  // rotation change.
  ASSERT_GE(K.size(), 4u);
  for (double deg : {8.0, 16.0}) {
    const Eigen::Quaterniond off =
        Eigen::Quaterniond(
            Eigen::AngleAxisd(deg * M_PI / 180.0, Eigen::Vector3d(0.2, 0.3, 1.0).normalized())) *
        T_C_GP.Rotation();
    double seed[3];
    SeedOf(off, seed);
    const Estimate e = EstimateOne(*scorer, 1, K, std::vector<int>(K.size(), 0), seed, 28.0f);
    std::printf("seed %.0f degrees off: found %d, score %.2f\n", deg, e.found, e.score);
    if (deg < 15.0) {
      EXPECT_EQ(e.found, 1);
      // The score of an accepted hand follows the rotation change in degrees: a seed 8 degrees off
      // scores about 8, although the pixel error of this render is far smaller.
      EXPECT_NEAR(e.score, deg, 0.5);
    } else {
      EXPECT_EQ(e.found, 0);
      EXPECT_FLOAT_EQ(e.score, 99.9f);
      for (int id : e.ids) EXPECT_EQ(id, -1);
    }
  }
}

TEST(Arithmetic_Id2, ThreeBlobsKeepTheSeedRotation) {
  auto scorer = MakeScorer();
  const QuatTransformation T_C_GP = FacingCamera({0.02, 0.01, 0.5}, 12.0);
  engine_test::RenderOptions o;
  // The first render only tells which LEDs are visible from this pose. The second drops every id
  // but the first three of those, so exactly three blobs remain.
  auto full = RenderLostHand(1, T_C_GP, {});
  // Keep three neighbouring LEDs.
  const auto& allIds = full.frame.ledIds[0];
  ASSERT_GE(allIds.size(), 4u);
  for (int id = 1; id <= 15; ++id) {
    if (id != allIds[0] && id != allIds[1] && id != allIds[2]) o.droppedIds.push_back(id);
  }
  // The seed must differ from the true rotation, otherwise a solved rotation could pass for a kept
  // one.
  o.predictionAngleDeg = 2.0;
  auto r = RenderLostHand(1, T_C_GP, {}, o);
  const auto& K = r.frame.handKeypoints[0];
  ASSERT_EQ(K.size(), 3u);
  double seed[3];
  SeedOf(r.frame.pair.predictedPose[0][0], seed);
  const Estimate e = EstimateOne(*scorer, 1, K, std::vector<int>(3, 0), seed, 75.0f);
  ASSERT_EQ(e.found, 1);
  // Exact comparison on purpose: with three blobs only the translation is solved, and the seed
  // must come back bit for bit.
  for (int a = 0; a < 3; ++a) EXPECT_EQ(e.rvec[a], seed[a]);
  std::printf("three blobs: t = (%.1f, %.1f, %.1f) cm, true (%.1f, %.1f, %.1f)\n", e.t[0], e.t[1],
              e.t[2], T_C_GP.Position().x() * 100, T_C_GP.Position().y() * 100,
              T_C_GP.Position().z() * 100);
  // The bound of 3 cm leaves room for the translation to absorb the 2 degrees by which the kept
  // rotation is wrong.
  EXPECT_LT((Eigen::Vector3d(e.t[0], e.t[1], e.t[2]) - T_C_GP.Position() * 100.0).norm(), 3.0);
}

TEST(Arithmetic_Id2, OutOfRangeTranslationStartsAt28cm) {
  auto scorer = MakeScorer();
  auto r = RenderLostHand(2, FacingCamera({-0.02, 0.01, 0.3}, 15.0), {});
  std::vector<cv::KeyPoint> ordered;
  std::vector<int> parents;
  // SolveIdsAndPose works on the ordered blobs and their parent indices, so this call has to come
  // first.
  scorer->OrderBlobs(r.frame.handKeypoints[0], ordered, parents);
  double seed[3];
  SeedOf(r.frame.pair.predictedPose[1][0], seed);
  // Solves hand 2 from a given start translation in centimetres. out receives x, y, z and the
  // error; the chosen blobs and ids are dropped.
  auto solve = [&](double tx, double ty, double tz, double out[4]) {
    double vc, error, change, rvec[3];
    std::vector<cv::KeyPoint> blobs;
    std::vector<int> ids;
    EXPECT_TRUE(scorer->SolveIdsAndPose(ordered, parents, 2, tx, ty, tz, seed, vc, error, change,
                                        out[0], out[1], out[2], rvec, blobs, ids));
    out[3] = error;
  };
  double reference[4], far[4], near[4], inside[4];
  solve(0.0, 0.0, 28.0, reference);
  solve(0.0, 20.0, 160.0, far);
  solve(3.0, 0.0, 5.0, near);
  solve(0.0, 0.0, 40.0, inside);
  for (int a = 0; a < 4; ++a) {
    // Equality is exact because an out-of-range start is replaced as a whole, x and y included:
    // (3, 0, 5) and (0, 20, 160) both become (0, 0, 28), and the same start gives the same
    // arithmetic.
    EXPECT_EQ(far[a], reference[a]);
    EXPECT_EQ(near[a], reference[a]);
  }
  EXPECT_NEAR(reference[2], 30.0, 0.1);
  EXPECT_NEAR(inside[2], 30.0, 0.1);
}

TEST(Arithmetic_Id2, LabelsOfOtherClassesAreKept) {
  auto scorer = MakeScorer();
  engine_test::RenderOptions o;
  o.strays = 3;
  o.strayLabel = 6;
  auto r = RenderLostHand(1, FacingCamera({0.0, 0.02, 0.4}, 10.0), {}, o);
  // The camera's whole blob list: the hand's blobs labelled 0, strays 6; relabel two strays 2 and 4
  // and one hand blob 3.
  std::vector<cv::KeyPoint> blobs;
  std::vector<int> labels;
  for (const auto& b : r.frame.pair.observations[0]) {
    blobs.push_back(b.keyPoint);
    labels.push_back(b.label);
  }
  const size_t handBlobs = r.frame.handKeypoints[0].size();
  // The indices below rely on the strays following the hand's blobs in the list.
  ASSERT_EQ(blobs.size(), handBlobs + 3);
  labels[handBlobs] = 2;
  labels[handBlobs + 1] = 4;
  labels[0] = 3;
  double seed[3];
  SeedOf(r.frame.pair.predictedPose[0][0], seed);
  const Estimate e = EstimateOne(*scorer, 1, blobs, labels, seed, 75.0f);
  ASSERT_EQ(e.found, 1);
  EXPECT_EQ(e.labels[0], 3);
  EXPECT_EQ(e.ids[0], -1);
  EXPECT_EQ(e.labels[handBlobs], 2);
  EXPECT_EQ(e.labels[handBlobs + 1], 4);
  EXPECT_EQ(e.labels[handBlobs + 2], 6);  // a stray left unattributed
  int used = 0;
  for (size_t k = 1; k < handBlobs; ++k) {
    // A blob of the hand that the search leaves out is relabelled from 0 to 6 and keeps id -1.
    ASSERT_TRUE(e.labels[k] == 0 || e.labels[k] == 6) << k;
    if (e.labels[k] == 0) {
      EXPECT_EQ(e.ids[k], r.frame.ledIds[0][k]) << k;
      ++used;
    } else {
      EXPECT_EQ(e.ids[k], -1);
    }
  }
  // Blob 0 is out because of its label 3, and the blob tree takes at most six. With eight hand
  // blobs seven are eligible, six get ids and one ends as 6.
  EXPECT_EQ(used, std::min<int>(int(handBlobs) - 1, 6));
}

TEST(Arithmetic_Id2, BlobTreeHoldsThreeToSixBlobs) {
  auto scorer = MakeScorer();
  auto kp = [](float x, float y, float size) { return cv::KeyPoint(cv::Point2f(x, y), size); };
  struct Case {
    std::vector<cv::KeyPoint> blobs;
    size_t kept;
  } cases[] = {
      {{kp(100, 100, 6), kp(110, 100, 6), kp(100, 112, 6)}, 3},
      // Tiny blobs go while more than three remain; the rest is capped at six.
      {{kp(100, 100, 8), kp(110, 100, 1), kp(100, 112, 7), kp(130, 100, 7), kp(140, 100, 7),
        kp(150, 100, 7), kp(160, 100, 7), kp(170, 100, 7), kp(180, 100, 7)},
       6},
      // Blobs at most half the anchor's size go while more than four remain.
      {{kp(100, 100, 10), kp(110, 100, 4), kp(120, 100, 4), kp(130, 100, 9), kp(140, 100, 9),
        kp(150, 100, 9)},
       5},
  };
  for (const auto& c : cases) {
    std::vector<cv::KeyPoint> ordered;
    std::vector<int> parents;
    scorer->OrderBlobs(c.blobs, ordered, parents);
    ASSERT_EQ(ordered.size(), c.kept);
    // 999 marks the root, which has no parent.
    EXPECT_EQ(parents[0], 999);
    // In the first case all sizes are equal, and the first blob wins the tie.
    EXPECT_EQ(ordered[0].pt, c.blobs[0].pt);  // the largest blob anchors the tree
    // A parent stands before its children, so one forward pass over the list meets each blob after
    // its parent.
    for (size_t k = 1; k < parents.size(); ++k) EXPECT_LT(parents[k], int(k));
  }
}

TEST(Arithmetic_Id2, ModelsOfAnotherSizeAreRefused) {
  cv::Mat K, D;
  CameraMatrices(0, K, D);
  auto r = RenderLostHand(1, FacingCamera({0.0, 0.0, 0.4}, 10.0), {});
  const auto& blobs = r.frame.handKeypoints[0];
  double seed[3];
  SeedOf(r.frame.pair.predictedPose[0][0], seed);
  // Variants 1 and 2 spoil only hand 2's model while hand 1 is estimated: one bad model makes the
  // scorer refuse both hands.
  for (int variant = 0; variant < 3; ++variant) {
    std::vector<cv::Point3d> points[2] = {Scene().ledPoints[0], Scene().ledPoints[1]};
    std::vector<cv::Point3d> normals[2] = {Scene().ledNormals[0], Scene().ledNormals[1]};
    if (variant == 0) points[0].pop_back();                 // 14 LEDs
    if (variant == 1) normals[1].push_back(normals[1][0]);  // 16 normals
    if (variant == 2) points[1].clear();
    Arithmetic_Id2 scorer(points, normals, K, D);
    EXPECT_FALSE(scorer.ModelsUsable());
    const Estimate e =
        EstimateOne(scorer, 1, blobs, std::vector<int>(blobs.size(), 0), seed, 75.0f);
    EXPECT_EQ(e.found, 0);
    EXPECT_FLOAT_EQ(e.score, 99.9f);
    for (int label : e.labels) EXPECT_EQ(label, 0);
  }
  EXPECT_TRUE(MakeScorer()->ModelsUsable());
}

// A degenerate layout: the search ends at its cap, counts as no hypothesis and writes nothing.
TEST(Arithmetic_Id2, DegenerateLayoutEndsWithinTheCap) {
  auto scorer = MakeScorer();
  const std::vector<cv::KeyPoint> blobs = recovery_test::DegenerateBlobs();
  std::vector<cv::KeyPoint> ordered;
  std::vector<int> parents;
  scorer->OrderBlobs(blobs, ordered, parents);
  ASSERT_EQ(ordered.size(), 6u);
  double seed[3];
  recovery_test::DegenerateSeed(seed);
  const Estimate e = EstimateOne(*scorer, 1, blobs, std::vector<int>(6, 0), seed, 28.0f);
  std::printf("capped estimate: %zu hypotheses, %zu paths\n", scorer->LastHypothesisCount(),
              scorer->LastVisitedPaths());
  EXPECT_TRUE(scorer->LastSearchCapped());
  EXPECT_LE(scorer->LastHypothesisCount(), Arithmetic_Id2::kMaxHypotheses);
  // The count may stand one above the cap, since the path that exceeds it is counted too.
  EXPECT_LE(scorer->LastVisitedPaths(), Arithmetic_Id2::kMaxVisitedPaths + 1);
  EXPECT_EQ(e.found, 0);
  EXPECT_FLOAT_EQ(e.score, 99.9f);
  for (int label : e.labels) EXPECT_EQ(label, 0);
  // SolveIdsAndPose itself on a capped search: false and nothing written.
  bool capped = false;
  // Which start depth runs into the cap is not fixed, so several are tried and at least one has
  // to.
  for (double tz : {28.0, 40.0, 60.0, 75.0}) {
    // The value 5 is a marker: a write to the outputs checked below would replace it.
    double vc = 5, error = 5, change = 5, t[3] = {5, 5, 5}, rvec[3] = {5, 5, 5};
    std::vector<cv::KeyPoint> outBlobs;
    std::vector<int> ids;
    const bool found = scorer->SolveIdsAndPose(ordered, parents, 1, 0.0, 0.0, tz, seed, vc, error,
                                               change, t[0], t[1], t[2], rvec, outBlobs, ids);
    // The flag describes the latest search only. Uncapped solves may succeed and write, so they
    // are skipped, and the check after the loop keeps the test from passing without one capped
    // search.
    if (!scorer->LastSearchCapped()) continue;
    capped = true;
    EXPECT_FALSE(found);
    EXPECT_EQ(error, 5.0);
    EXPECT_EQ(t[2], 5.0);
    EXPECT_TRUE(ids.empty());
  }
  EXPECT_TRUE(capped);
}

}  // namespace
