// Blob-to-hand classification: the modes of each pass, the one-hand and init-track region rules,
// outlier rejection with its size feedback, the two-hand vote, and rendered two-controller frames
// with predictions from perturbed true poses.
#include <gtest/gtest.h>

#include <random>

#include "idrec_fixture.h"
#include "two_hand_scene.h"

namespace {

using namespace tamo_hand;
using idrec_test::Blob;
using idrec_test::Leds;
using idrec_test::ProjectPredictions;
using idrec_test::RenderTwo;
using idrec_test::Scene;
using idrec_test::TwoHands;

// One IDRec serves the whole suite, so state left in it by one test is still there in the next.
// SetUp gives it a new scripted detector before each test, which also undoes a detector that a
// test installed itself. The frame starts fresh because gtest constructs a new fixture object per
// test.
class Classification : public testing::Test {
 protected:
  static void SetUpTestSuite() { id_ = idrec_test::MakeIdRec().release(); }
  static void TearDownTestSuite() { delete id_; }
  void SetUp() override {
    detector_ = std::make_shared<idrec_test::ScriptedDetector>();
    id_->SetBlobDetector(detector_);
  }
  static IDRec* id_;
  std::shared_ptr<idrec_test::ScriptedDetector> detector_;
  TrackingFrame f = idrec_test::FourSlotFrame();
};
IDRec* Classification::id_ = nullptr;

using Modes = std::vector<std::string>;

// The two numbers of a row are the statuses of hand 0 and hand 1. A zero on either side gives the
// one-hand mode in predict and back. The back pass differs from predict only in the rows {3, 3}
// and {4, 3}, where it runs no mode, and the init vote runs only in {2, 5}, {1, 2} and {5, 1}.
TEST_F(Classification, ModesOfEachPass) {
  const std::string one = "one_hand_cls", track = "two_hand_cls_track",
                    initTrack = "two_hand_cls_init_track", init = "two_hand_cls_init";
  struct Case {
    int a, b;
    Modes predict, back, initVote;
  } cases[] = {
      {0, 3, {one}, {one}, {}},
      {3, 0, {one}, {one}, {}},
      {1, 3, {initTrack}, {initTrack}, {}},
      {3, 1, {initTrack}, {initTrack}, {}},
      {2, 3, {initTrack}, {initTrack}, {}},
      {4, 5, {initTrack}, {initTrack}, {}},
      {3, 3, {track}, {}, {}},
      {4, 3, {track}, {}, {}},
      {1, 4, {}, {}, {}},
      {2, 5, {}, {}, {init}},
      {1, 2, {}, {}, {init}},
      {5, 1, {}, {}, {init}},
      {1, 1, {}, {}, {}},
      {0, 0, {one}, {one}, {}},
  };
  const std::vector<HandFrameResult> results(2);
  for (const auto& c : cases) {
    const std::vector<int> s{c.a, c.b};
    id_->ClassifyBlobsForPredict(results, f, s);
    EXPECT_EQ(id_->LastModes(), c.predict) << c.a << c.b;
    id_->ClassifyBlobsForBack(results, f, s);
    EXPECT_EQ(id_->LastModes(), c.back) << c.a << c.b;
    id_->ClassifyBlobsForInitVote(f, s, {});
    EXPECT_EQ(id_->LastModes(), c.initVote) << c.a << c.b;
  }
}

// The hand whose status is not 0 takes the label-4 blobs. At status 3 it needs three of them: with
// hand 1, two keep label 4 and three become 1. At status 4 two blobs, or even one, are enough.
TEST_F(Classification, OneHandModeTakesRegionBlobs) {
  struct Case {
    int a, b, regionBlobs, label;
  } cases[] = {{0, 4, 2, 1}, {0, 3, 2, 4}, {0, 3, 3, 1}, {3, 0, 3, 0}, {4, 0, 1, 0}};
  for (const auto& c : cases) {
    f = idrec_test::FourSlotFrame();
    for (int i = 0; i < c.regionBlobs; ++i)
      f.pair.observations[1].push_back(Blob(float(100 + 30 * i), 100, 4));
    f.pair.observations[1].push_back(Blob(400, 100, 5));
    id_->OneHandCls(f, {c.a, c.b});
    for (int i = 0; i < c.regionBlobs; ++i)
      EXPECT_EQ(f.pair.observations[1][size_t(i)].label, c.label) << c.a << c.b;
    EXPECT_EQ(f.pair.observations[1].back().label, 5);
  }
}

TEST_F(Classification, InitTrackRegionsDecideByTheTrackedHandsBlobs) {
  // Hand 0 tracked, hand 1 searching: t = 0. One region holding k blobs of hand 0.
  for (auto [k, label] : {std::pair{2, 0}, {0, 1}, {6, 4}}) {
    // The region spans x 50 to 350 and y 50 to 250, so the k hand-0 blobs and both label-4 blobs
    // lie inside it. Two hand-0 blobs give the last label-4 blob to hand 0, none gives it to hand
    // 1, and six leave it undecided at 4.
    f = idrec_test::FourSlotFrame();
    f.pair.regions[0] = {HandleRegion{0.9f, 50, 50, 300, 200}};
    for (int i = 0; i < k; ++i) f.pair.observations[0].push_back(Blob(float(60 + 20 * i), 60, 0));
    f.pair.observations[0].push_back(Blob(200, 200, 4));
    f.pair.observations[0].push_back(Blob(210, 220, 4));
    id_->TwoHandClsInitTrack(std::vector<HandFrameResult>(2), f, {TrackTracking, TrackSearching});
    EXPECT_EQ(f.pair.observations[0].back().label, label) << k;
  }
  // Two regions: hand 1 tracked (t = 1).
  struct Case {
    // The flags place a blob of tracked hand 1 in the first or second region. Found in just one
    // region, it gives that region's blobs to hand 1 and the other region's to hand 0: {true,
    // false} turns 4 into 1 and 5 into 0. In both or neither it decides nothing and the labels
    // stay.
    bool inFirst, inSecond;
    int label4, label5;
  } cases[] = {{true, true, 4, 5}, {false, false, 4, 5}, {true, false, 1, 0}, {false, true, 0, 1}};
  for (const auto& c : cases) {
    f = idrec_test::FourSlotFrame();
    f.pair.regions[1] = {HandleRegion{0.9f, 0, 0, 100, 100}, HandleRegion{0.9f, 300, 0, 100, 100}};
    if (c.inFirst) f.pair.observations[1].push_back(Blob(10, 10, 1));
    if (c.inSecond) f.pair.observations[1].push_back(Blob(310, 10, 1));
    f.pair.observations[1].push_back(Blob(50, 50, 4));
    f.pair.observations[1].push_back(Blob(350, 50, 5));
    id_->ResolveRegionsWithTrackedHand(std::vector<HandFrameResult>(2), f, 1);
    const auto& b = f.pair.observations[1];
    EXPECT_EQ(b[b.size() - 2].label, c.label4) << c.inFirst << c.inSecond;
    EXPECT_EQ(b.back().label, c.label5) << c.inFirst << c.inSecond;
  }
  // A blob on the shared edge of two overlapping regions belongs to the later one.
  f = idrec_test::FourSlotFrame();
  // The regions span x 0 to 100 and 50 to 150. The hand-0 blob at x = 60 lies in both, and
  // counting it for the first as well would leave the case undecided, as in the {true, true} row
  // above.
  f.pair.regions[0] = {HandleRegion{0.9f, 0, 0, 100, 100}, HandleRegion{0.9f, 50, 0, 100, 100}};
  f.pair.observations[0] = {Blob(60, 10, 0), Blob(20, 20, 4), Blob(120, 20, 5)};
  id_->ResolveRegionsWithTrackedHand(std::vector<HandFrameResult>(2), f, 0);
  EXPECT_EQ(f.pair.observations[0][1].label, 1) << "no hand-0 blob in the first region";
  EXPECT_EQ(f.pair.observations[0][2].label, 0);

  // With a reference camera and the one-tracked marker, the counts of the camera decide.
  std::vector<HandFrameResult> results(2);
  results[1].referenceCamera = 0;
  results[1].oneTrackedMarker = 1;
  f = idrec_test::FourSlotFrame();
  // The region covers 10 by 10 px and holds none of the blobs, so only the camera-wide counts,
  // three of hand 0, three of label 4 and one of label 5, can cause the change.
  f.pair.regions[0] = {HandleRegion{0.9f, 0, 0, 10, 10}};
  f.pair.observations[0] = {Blob(300, 10, 0),  Blob(320, 10, 0),  Blob(340, 10, 0),
                            Blob(100, 100, 4), Blob(110, 100, 4), Blob(120, 100, 4),
                            Blob(400, 400, 5)};
  id_->ResolveRegionsWithTrackedHand(results, f, 0);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(f.pair.observations[0][i].label, 1);
  EXPECT_EQ(f.pair.observations[0][6].label, 5) << "k = 1: the second region's rule does not hold";
}

// Five blobs spaced 10 to 20 px and one 120 px from all of them.
std::vector<BlobObservation> Cluster(float firstSize) {
  // Only the first blob's size varies, since the isolation test is switched by it. The first five
  // blobs each have a neighbour within 15 px, while the sixth is about 105 px from its nearest,
  // the third.
  std::vector<BlobObservation> b = {Blob(200, 200, 6, firstSize),
                                    Blob(212, 200, 6),
                                    Blob(225, 205, 6),
                                    Blob(215, 215, 6),
                                    Blob(200, 212, 6),
                                    Blob(330, 207, 6)};
  return b;
}

TEST_F(Classification, IsolatedBlobsRejectedWhenTheFirstBlobIsSmall) {
  // Both cameras get the same positions, so a difference in labels can only come from the first
  // blob's size. Label 3 marks a rejected blob.
  f.pair.observations[0] = Cluster(6.0f);
  f.pair.observations[1] = Cluster(9.0f);
  id_->RejectOutlierBlobs(f);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(f.pair.observations[0][i].label, 6) << i;
  EXPECT_EQ(f.pair.observations[0][5].label, 3);
  for (const auto& b : f.pair.observations[1])
    EXPECT_EQ(b.label, 6) << "first blob of size 9: no test";
  // Size feedback: the largest size among blobs not rejected; cameras without any report 0.
  EXPECT_EQ(detector_->sizes, (std::vector<float>{6.0f, 9.0f, 0.0f, 0.0f}));
}

TEST_F(Classification, BlobsFarFromEveryPredictionRejectedOnlyWithARecentPose) {
  // First blob of size 9: no isolation test.
  f.pair.observations[0] = {Blob(100, 100, 6, 9), Blob(300, 100, 4, 5), Blob(139, 100, 6, 5),
                            Blob(200, 300, 6, 5)};
  // The predicted LEDs sit at x = 100 and 160. The blob at x = 139 is 21 px from the second, the
  // one at (200, 300) about 204 px. The first call, made before recentPose is set, must reject
  // nothing, which also leaves the frame usable for the second call.
  f.pair.projectedLeds[1][0] = Leds({{100, 100}, {160, 100}});
  id_->RejectOutlierBlobs(f);
  for (const auto& b : f.pair.observations[0]) EXPECT_NE(b.label, 3);
  f.pair.recentPose[0] = true;
  id_->RejectOutlierBlobs(f);
  const auto& b = f.pair.observations[0];
  EXPECT_EQ(b[0].label, 6);
  EXPECT_EQ(b[1].label, 4) << "region blobs stay";
  EXPECT_EQ(b[2].label, 6) << "21 px < 5 x 8 px";
  EXPECT_EQ(b[3].label, 3);
  EXPECT_EQ(detector_->sizes[0], 9.0f);
  // A camera holding only rejected blobs reports 0.
  f.pair.observations[1] = {Blob(500, 400, 3, 7)};
  id_->RejectOutlierBlobs(f);
  EXPECT_EQ(detector_->sizes[1], 0.0f);
}

// ---- rendered scenes ----

TEST_F(Classification, RenderedTwoControllersTrackedGiveEachBlobItsHand) {
  // Blobs are tallied by their truth: negative for a stray, otherwise the hand's number 0 or 1. A
  // hand blob that ends with another label, such as 3 or 6, counts as neither right nor wrong, so
  // the two need not add up to handBlobs.
  size_t handBlobs = 0, right = 0, wrong = 0, strays = 0, rejected = 0, strayToHand = 0;
  double projectionError = 0.0;
  size_t projected = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    TwoHands s = RenderTwo(seed, 6, 6, 3);
    ProjectPredictions(*id_, s);
    // The driver's projection of the true pose lands on the rendered blobs.
    for (int h = 0; h < 2; ++h) {
      const auto truePose = s.truth[h].T_C_GP[0];
      // A frame of its own takes the true pose, so the perturbed predictions in s.frame stay in
      // place for the classification below. Hand numbers start at 1 here, and the state wants the
      // camera in the hand's frame, hence the inverse of T_C_GP.
      TrackingFrame hf = engine_test::EmptyFrame(0.0);
      hf.handNumber = h + 1;
      hf.state.cameraInHand = TransformationToPoseVec7(truePose.Inverse());
      // Swallows what the projection prints. gtest permits one stdout capture at a time, so it
      // must be ended before the next pass of the loop starts another.
      testing::internal::CaptureStdout();
      id_->ProjectHandModel(hf);
      testing::internal::GetCapturedStdout();
      const auto reference = engine_test::ProjectLeds(Scene(), h + 1, 0, truePose);
      for (const auto& [lid, led] : hf.predictedLeds[0]) {
        if (!reference.count(lid)) continue;
        projectionError = std::max(projectionError, cv::norm(led.pixel - reference.at(lid).pixel));
        ++projected;
      }
    }
    id_->ClassifyBlobsForPredict(std::vector<HandFrameResult>(2), s.frame,
                                 {TrackTracking, TrackTracking});
    EXPECT_EQ(id_->LastModes(), Modes{"two_hand_cls_track"});
    for (int c = 0; c < 2; ++c) {
      const auto& blobs = s.frame.pair.observations[size_t(c)];
      // The truth list is matched to the blobs by position, so classification must neither drop
      // nor reorder them; strays are relabelled, not removed.
      ASSERT_EQ(blobs.size(), s.hands[size_t(c)].size());
      for (size_t i = 0; i < blobs.size(); ++i) {
        const int truth = s.hands[size_t(c)][i];
        if (truth < 0) {
          ++strays;
          rejected += blobs[i].label == 3;
          strayToHand += blobs[i].label == 0 || blobs[i].label == 1;
          continue;
        }
        ++handBlobs;
        right += blobs[i].label == truth;
        wrong += blobs[i].label == 1 - truth;
      }
    }
  }
  const double rightRate = double(right) / double(handBlobs),
               strayRate = double(rejected) / double(strays);
  std::printf("projection: %zu LEDs, largest error %.4f px against the scene's camera model\n",
              projected, projectionError);
  std::printf(
      "classification: %zu hand blobs, %.2f %% given their hand, %zu given the other hand; "
      "%zu strays, %.2f %% rejected, %zu given a hand (lying within a predicted LED's reach)\n",
      handBlobs, 100.0 * rightRate, wrong, strays, 100.0 * strayRate, strayToHand);
  EXPECT_LT(projectionError, 0.01);
  EXPECT_GT(handBlobs, 400u);
  EXPECT_GE(rightRate, 0.99);
  EXPECT_EQ(wrong, 0u);
  EXPECT_GE(strayRate, 0.95);
}

TEST_F(Classification, RenderedWindowSearchFindsTheTrackedControllersBlobs) {
  // The driver's own blob detector (not owned by the pointer).
  id_->SetBlobDetector(
      std::shared_ptr<LedBlobDetector>(std::shared_ptr<void>(), &id_->BlobDetector()));
  size_t expected = 0, found = 0, extra = 0;
  double worst = 0.0, sum = 0.0;
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    TwoHands s = RenderTwo(100 + seed, 6, 6, 0);
    ProjectPredictions(*id_, s);
    std::vector<std::vector<cv::KeyPoint>> truth(2);
    // The rendered key points become the truth and the source of the image, and then the
    // observations are cleared, so whatever the search returns was found in the pixels. The image
    // seeds run from 2 to 21 and none repeats.
    for (int c = 0; c < 2; ++c) {
      for (const auto& b : s.frame.pair.observations[size_t(c)])
        truth[size_t(c)].push_back(b.keyPoint);
      s.frame.images[size_t(c)] = idrec_test::SpotImage(truth[size_t(c)], seed * 2 + uint64_t(c));
      s.frame.pair.observations[size_t(c)].clear();
    }
    const Vesk_TrackStatus tracked[2] = {TrackTracking, TrackTracking};
    id_->SearchTrackingWindows(tracked, s.frame);
    for (int c = 0; c < 2; ++c) {
      const auto& got = s.frame.pair.observations[size_t(c)];
      for (const auto& t : truth[size_t(c)]) {
        // Pairs of LEDs closer than a spot's width merge in the image; they are not expected apart.
        bool crowded = false;
        for (const auto& u : truth[size_t(c)]) crowded |= &u != &t && cv::norm(u.pt - t.pt) < 6.0;
        if (crowded) continue;
        ++expected;
        double best = 1e9;
        for (const auto& g : got) best = std::min(best, double(cv::norm(g.keyPoint.pt - t.pt)));
        if (best < 1.0) {
          ++found;
          worst = std::max(worst, best);
          sum += best;
        }
      }
      for (const auto& g : got) {
        double best = 1e9;
        for (const auto& t : truth[size_t(c)])
          best = std::min(best, double(cv::norm(g.keyPoint.pt - t.pt)));
        // Crowded spots still count as truth here. A blob merged from two spots just under 6 px
        // apart lies about 3 px from each at its midpoint, below the 4 px limit, so it is not
        // taken for an extra.
        extra += best > 4.0;
      }
    }
    // Every blob found is then given its hand.
    id_->ClassifyBlobsForPredict(std::vector<HandFrameResult>(2), s.frame,
                                 {TrackTracking, TrackTracking});
  }
  std::printf(
      "window search: %zu of %zu separate blobs found (centre error mean %.3f px, worst %.3f px), "
      "%zu extra\n",
      found, expected, found ? sum / double(found) : 0.0, worst, extra);
  EXPECT_GT(expected, 100u);
  EXPECT_GE(double(found) / double(expected), 0.98);
  EXPECT_EQ(extra, 0u);
}

// ---- the two-hand vote ----

TEST_F(Classification, TwoHandVoteRelabelsRegionBlobs) {
  // Labels 4 and 5 name region lists, not hands. The rows swap them while the expected hands stay
  // the same, so a vote that mapped 4 to hand 0 by number would fail the second row.
  struct Case {
    int label0, label1;  // rendered classes of hand 0's and hand 1's blobs
    int expect0, expect1;
  } cases[] = {{4, 5, 0, 1}, {5, 4, 0, 1}};
  for (const auto& c : cases) {
    TwoHands s = RenderTwo(7, c.label0, c.label1, 0, 0.0, 0.0);
    s.frame.pair.previousPoses[0] = IdentityPoseVec7();
    auto& b = s.frame.pair.observations[0];
    ASSERT_GE(b.size(), 10u);
    ASSERT_EQ(b[0].label, c.label0);
    id_->ClassifyBlobsForInitVote(s.frame, {TrackSearching, TrackLost}, {});
    EXPECT_EQ(id_->LastModes(), Modes{"two_hand_cls_init"});
    for (size_t i = 0; i < b.size(); ++i) {
      EXPECT_EQ(b[i].label, s.hands[0][i] == 0 ? c.expect0 : c.expect1) << "blob " << i;
    }
  }
  // Both region lists from one controller: both votes equal, nothing changes.
  TwoHands one = RenderTwo(7, 4, 4, 0, 0.0, 0.0);
  auto& b = one.frame.pair.observations[0];
  std::vector<int> hand0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (one.hands[0][i] == 0) hand0.push_back(int(i));
  }
  ASSERT_GE(hand0.size(), 10u);
  std::vector<BlobObservation> only;
  for (size_t k = 0; k < hand0.size(); ++k) {
    only.push_back(b[size_t(hand0[k])]);
    // Blobs picked from a longer list are numbered anew so that index matches the position in the
    // shorter one. The labels alternate 4, 5, 4, 5, which puts one controller's blobs in both
    // region lists.
    only.back().index = int(k);
    only.back().label = k % 2 ? 5 : 4;
  }
  b = only;
  // b refers to the frame's own list, which the call relabels in place, so the comparison needs a
  // copy.
  const auto before = b;
  one.frame.pair.observations[1].clear();
  id_->ClassifyBlobsForInitVote(one.frame, {TrackSearching, TrackSearching}, {});
  int same = 0;
  // Hand 0 is the blobs' true owner, so label 0 is accepted as well as no change; a label of 1
  // would fail the count.
  for (size_t i = 0; i < b.size(); ++i) same += b[i].label == before[i].label || b[i].label == 0;
  EXPECT_EQ(same, int(b.size())) << "never given to the other hand";
}

}  // namespace
