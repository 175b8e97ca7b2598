// Prediction-based blob assignment: the shared-blob rule, the single-hand filter with reference
// cameras, the realignment of ambiguous blobs and the distance helpers.
#include <gtest/gtest.h>

#include "idrec_fixture.h"

namespace {

using namespace tamo_hand;
using idrec_test::Blob;
using idrec_test::Leds;

// Checks how blobs in each camera image are assigned to a hand from its projected LEDs, and how a
// prediction that is off by a shift is realigned. Most tests fill a frame with labelled blobs and
// LED maps, call ClassifyByPrediction with results and track states for both hands, and read the
// labels and candidates written back into the frame. Labels 0 and 1 are the hands, 2 marks an
// ambiguous blob, and 4 and 6 are starting values that should survive where nothing matches.
// Realignment and the distance helpers are also called directly.
class Assignment : public testing::Test {
 protected:
  // One IDRec serves the whole suite. The static pointer takes ownership from the unique_ptr, so
  // the suite teardown has to delete it.
  static void SetUpTestSuite() { id_ = idrec_test::MakeIdRec().release(); }
  static void TearDownTestSuite() { delete id_; }
  static IDRec* id_;
  // GoogleTest builds a new fixture object for each test, so every test begins with its own frame.
  TrackingFrame f = idrec_test::FourSlotFrame();
};
IDRec* Assignment::id_ = nullptr;

TEST_F(Assignment, BlobNearBothHandsGoesToTheClearlyNearerOne) {
  struct Case {
    float d0, d1;
    int label;
  } cases[] = {{6, 10, 0}, {10, 6, 1}, {6, 9, 2}, {9, 9, 2}, {9, 40, 0}};
  // At 6 against 10 px the nearer hand wins, but at 6 against 9 px the blob stays ambiguous, so
  // the rule's limit lies between these two. At 40 px hand 1 is out of reach and hand 0 wins even
  // with 9 px.
  for (const auto& c : cases) {
    // Classification writes labels into the frame, so each case needs a new one.
    f = idrec_test::FourSlotFrame();
    f.pair.observations[0] = {Blob(100, 100, 6, 5, 0), Blob(300, 300, 4, 5, 1)};
    // The second LED is far from both blobs. It is there because a map with a single LED would be
    // left out.
    f.pair.projectedLeds[0][0] = Leds({{100 + c.d0, 100}, {500, 400}});
    f.pair.projectedLeds[1][0] = Leds({{100, 100 + c.d1}, {550, 400}});
    // Hand 1 is coasting and can still win a blob, so both states take part in the comparison.
    id_->ClassifyByPrediction({HandFrameResult(), HandFrameResult()}, f,
                              {TrackTracking, TrackCoasting});
    const auto& b = f.pair.observations[0];
    EXPECT_EQ(b[0].label, c.label) << c.d0 << "/" << c.d1;
    EXPECT_EQ(b[1].label, 4) << "no candidate: unchanged";
    // With the other hand out of reach, the single-hand filter also records candidates: here LED 1
    // at 9 px.
    if (c.label == 0 && c.d1 > 30) {
      ASSERT_EQ(b[0].candidates.size(), 1u);
      EXPECT_EQ(b[0].candidates[0].first, 1);
      EXPECT_FLOAT_EQ(b[0].candidates[0].second, c.d0);
    }
  }
}

TEST_F(Assignment, OneBlobOrOneLedLeavesTheCameraOut) {
  // Camera 0 has a single blob, which stays at 6 although an LED of hand 0 is 1 px away.
  f.pair.observations[0] = {Blob(100, 100, 6)};
  f.pair.observations[1] = {Blob(100, 100, 6), Blob(120, 100, 6)};
  for (int c : {0, 1}) f.pair.projectedLeds[0][size_t(c)] = Leds({{101, 100}, {121, 100}});
  // This LED is 1 px from the first blob, as is hand 0's. If it counted, the blob would be a tie
  // and get label 2.
  f.pair.projectedLeds[1][1] = Leds({{100, 101}});
  id_->ClassifyByPrediction({HandFrameResult(), HandFrameResult()}, f,
                            {TrackTracking, TrackTracking});
  EXPECT_EQ(f.pair.observations[0][0].label, 6);
  // Hand 1's one-LED map is left out, so hand 0 alone decides camera 1.
  EXPECT_EQ(f.pair.observations[1][0].label, 0);
  EXPECT_EQ(f.pair.observations[1][1].label, 0);
}

TEST_F(Assignment, SingleHandRadiusWithoutReferenceCamera) {
  f.pair.observations[0] = {Blob(100, 100, 6), Blob(200, 100, 6)};
  // The first blob is 30 px from LED 1 and 5 px from LED 3; the second is 31 px from LED 2, its
  // nearest. The radius of 30 px therefore includes its limit.
  f.pair.projectedLeds[0][0] = Leds({{130, 100}, {231, 100}, {105, 100}});
  id_->ClassifyByPrediction({HandFrameResult(), HandFrameResult()}, f,
                            {TrackTracking, TrackSearching});
  const auto& b = f.pair.observations[0];
  EXPECT_EQ(b[0].label, 0);
  ASSERT_EQ(b[0].candidates.size(), 2u);
  // LED numbers start at 1, and candidates keep LED order, so the nearest one is not necessarily
  // first.
  EXPECT_EQ(b[0].candidates[0], (std::pair<int32_t, float>(1, 30.0f)));
  EXPECT_EQ(b[0].candidates[1], (std::pair<int32_t, float>(3, 5.0f)));
  EXPECT_EQ(b[1].label, 6) << "31 px away";
  EXPECT_TRUE(b[1].candidates.empty());
}

TEST_F(Assignment, ReferenceCameraRadii) {
  // Candidates at 2, 4, 8 and 12 px from each blob.
  const std::vector<cv::Point2f> leds = {{102, 100}, {100, 104}, {92, 100}, {100, 88}};
  struct Case {
    int refCamera0, refCamera1, marker1;
    size_t kept0, kept1;  // candidates kept in camera 0 and camera 1
  } cases[] = {
      {-1, 0, 0, 1, 3},  // hand 1's reference camera 0: 3 px there, 10 px elsewhere
      {-1, 0, 1, 1, 2},  // one-tracked marker: 5 px elsewhere
      {-1, 1, 0, 3, 1},
      {0, 0, 0, 2, 6},  // both results test: a candidate passing both is kept twice
  };
  for (const auto& c : cases) {
    f = idrec_test::FourSlotFrame();
    std::vector<HandFrameResult> results(2);
    // -1 means that this hand has no reference camera, so its result sets no radius.
    results[0].referenceCamera = c.refCamera0;
    results[1].referenceCamera = c.refCamera1;
    results[1].oneTrackedMarker = c.marker1;
    for (int cam : {0, 1}) {
      f.pair.observations[size_t(cam)] = {Blob(100, 100, 6), Blob(400, 400, 6)};
      // Only hand 1 has projected LEDs, so hand 0 affects the counts through its result alone.
      f.pair.projectedLeds[1][size_t(cam)] = Leds(leds);
    }
    id_->ClassifyByPrediction(results, f, {TrackSearching, TrackTracking});
    EXPECT_EQ(f.pair.observations[0][0].candidates.size(), c.kept0)
        << c.refCamera0 << c.refCamera1 << c.marker1;
    EXPECT_EQ(f.pair.observations[1][0].candidates.size(), c.kept1)
        << c.refCamera0 << c.refCamera1 << c.marker1;
    EXPECT_EQ(f.pair.observations[0][0].label, 1);
    // The blob at (400, 400) is far from every LED and keeps its label.
    EXPECT_EQ(f.pair.observations[0][1].label, 6);
  }
}

// Hand 0's LED pattern and blobs on it moved by (5, 3).
std::vector<cv::Point2f> Pattern() {
  return {{200, 200}, {240, 210}, {215, 250}, {260, 260}, {300, 230}};
}

TEST_F(Assignment, AmbiguousBlobSettledByRealignment) {
  const auto p = Pattern();
  f.pair.projectedLeds[0][0] = Leds(p);
  const cv::Point2f o(5, 3);
  // Three blobs already labelled 0 act as anchors for the shift. The third blob lies on the same
  // moved pattern but is ambiguous; the last one is ambiguous and far away.
  f.pair.observations[0] = {
      Blob(p[0].x + o.x, p[0].y + o.y, 0, 7), Blob(p[1].x + o.x, p[1].y + o.y, 0),
      Blob(p[2].x + o.x, p[2].y + o.y, 2), Blob(p[3].x + o.x, p[3].y + o.y, 0), Blob(50, 50, 2)};
  // Both hands are searching, so neither prediction filter applies and the change comes from
  // realignment.
  id_->ClassifyByPrediction({HandFrameResult(), HandFrameResult()}, f,
                            {TrackSearching, TrackSearching});
  const auto& b = f.pair.observations[0];
  EXPECT_EQ(b[2].label, 0);
  EXPECT_EQ(b[4].label, 2) << "far from the realigned pattern";
  EXPECT_EQ(f.pair.projectedLeds[0][0].at(1).shiftedPixel, p[0]) << "the frame's map is not moved";

  // Three blobs in all: nothing happens.
  TrackingFrame g = idrec_test::FourSlotFrame();
  g.pair.projectedLeds[0][0] = Leds(p);
  g.pair.observations[0] = {Blob(p[0].x + o.x, p[0].y + o.y, 0),
                            Blob(p[1].x + o.x, p[1].y + o.y, 0),
                            Blob(p[2].x + o.x, p[2].y + o.y, 2)};
  id_->ClassifyByPrediction({HandFrameResult(), HandFrameResult()}, g,
                            {TrackSearching, TrackSearching});
  // Two anchors are present and the ambiguous blob fits the shift exactly, so the low number of
  // blobs is what stops it.
  EXPECT_EQ(g.pair.observations[0][2].label, 2);
}

TEST_F(Assignment, RealignmentPadsASingleAnchorAndMayRelabelAnchors) {
  const auto p = Pattern();
  auto leds = Leds(p);
  const cv::Point2f o(-12, 7);
  std::vector<BlobObservation> blobs;
  for (size_t i = 0; i < p.size(); ++i) {
    // Within 9 px of the shifted pattern, but off by more than 3 px.
    const cv::Point2f jitter = i == 0 ? cv::Point2f(0, 0) : cv::Point2f(float(i % 2 ? 5 : -4), 4);
    // Only blob 2 starts as an anchor. The others start at 6, so the loop below also shows that
    // non-anchors on the pattern get the hand's label.
    blobs.push_back(Blob(p[i].x + o.x + jitter.x, p[i].y + o.y + jitter.y, i == 2 ? 0 : 6,
                         i == 0 ? 9.0f : 4.0f));
  }
  ASSERT_TRUE(id_->RealignPrediction(blobs, 1, leds));
  for (const auto& b : blobs) EXPECT_EQ(b.label, 0);
  for (size_t i = 0; i < p.size(); ++i) {
    // The shift is exactly that of blob 0, which has no jitter. Averaging all five offsets would
    // have missed it by (0.4, 3.2).
    EXPECT_EQ(leds.at(int(i) + 1).shiftedPixel, p[i] + o) << i;
    EXPECT_EQ(leds.at(int(i) + 1).pixel, p[i]) << i;
  }
  // Three blobs and one anchor: no padding, no realignment.
  std::vector<BlobObservation> three(blobs.begin(), blobs.begin() + 3);
  // The first call set these labels to 0, so they are put back to leave blob 2 as the single
  // anchor.
  three[0].label = three[1].label = 6;
  EXPECT_FALSE(id_->RealignPrediction(three, 1, leds));
}

TEST_F(Assignment, RealignmentFailsWhenTheBestMeanExceedsTwiceTheTolerance) {
  std::map<int, ProjectedLed> leds = Leds({{100, 100}, {200, 100}, {100, 200}});
  const auto before = leds;
  // The best shift, (30, 20), comes from the first blob and leaves errors of 0, 9.75 and 9.75 px,
  // a mean of 6.5. Each later step takes 1 px off the second error: 18.5 / 3 = 6.17, then 17.5 / 3
  // = 5.83.
  std::vector<BlobObservation> blobs = {Blob(130, 120, 0, 8), Blob(230 + 9.75f, 120, 0),
                                        Blob(130, 220 + 9.75f, 0), Blob(300, 300, 2)};
  EXPECT_FALSE(id_->RealignPrediction(blobs, 1, leds));  // mean 6.5 px > 6 px
  EXPECT_EQ(blobs[3].label, 2);
  // A failed realignment must leave the LED map as it was, so callers can go on using the
  // prediction.
  EXPECT_EQ(leds.at(2).shiftedPixel, before.at(2).shiftedPixel);
  blobs[1].keyPoint.pt.x -= 1.0f;  // mean 6.17 px: still out
  EXPECT_FALSE(id_->RealignPrediction(blobs, 1, leds));
  blobs[1].keyPoint.pt.x -= 1.0f;  // mean 5.83 px: realigned
  EXPECT_TRUE(id_->RealignPrediction(blobs, 1, leds));
}

TEST(BlobDistances, EmptySetsAndShift) {
  // The old content must be replaced, not added to.
  std::vector<std::vector<float>> d = {{1}};
  BlobToLedDistances(d, {cv::KeyPoint(1, 1, 1), cv::KeyPoint(2, 2, 1)}, {});
  // There is one row per blob, so without LEDs the rows exist but are empty; without blobs there
  // are no rows.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_TRUE(d[0].empty() && d[1].empty());
  BlobToLedDistances(d, {}, std::vector<ProjectedLed>(3));
  EXPECT_TRUE(d.empty());
  std::vector<ProjectedLed> leds(2);
  leds[1].shiftedPixel = {3, 4};
  ShiftProjectedLeds(leds, {1.5f, -1});
  EXPECT_EQ(leds[1].shiftedPixel, cv::Point2f(4.5f, 3));
  // Shifting moves shiftedPixel and leaves pixel as the original projection.
  EXPECT_EQ(leds[1].pixel, cv::Point2f(0, 0));
  BlobToLedDistances(d, {cv::KeyPoint(1.5f, -1, 1)}, leds);
  EXPECT_FLOAT_EQ(d[0][0], 0.0f);
  // The blob sits on the first shifted LED, and the second is (3, 4) away, which gives 5.
  // Distances taken from pixel would be about 1.8 for both.
  EXPECT_FLOAT_EQ(d[0][1], 5.0f);
}

}  // namespace
