// The tracking-window blob search: which hands and cameras are searched, window margins and
// clipping, the fallback camera, the second pass and the duplicate test.
#include <gtest/gtest.h>

#include "idrec_fixture.h"

namespace {

using namespace tamo_hand;
using idrec_test::Blob;
using idrec_test::Leds;
using idrec_test::Scene;
using idrec_test::ScriptedDetector;

// The core counts both end pixels: 140 - 100 + 1 = 41 wide and 130 - 100 + 1 = 31 high.
const std::vector<cv::Point2f> kThree = {
    {100, 100}, {140, 100}, {120, 130}};  // core (100, 100, 41, 31)

// Key points in the coordinates of the window image, 6 px apart on one line: x = 12, 18, 24, 30
// for n = 4.
std::vector<cv::KeyPoint> Row(int n) {
  std::vector<cv::KeyPoint> out;
  for (int i = 0; i < n; ++i) out.emplace_back(cv::Point2f(float(12 + 6 * i), 10.5f), 3.0f);
  return out;
}

// One driver serves the whole suite, while the frame, the detector and the counts are new for each
// test. Whatever a test changes on the driver itself must therefore be reset in SetUp, or it leaks
// into the next test.
class WindowSearch : public testing::Test {
 protected:
  // release() hands the ownership to the raw static pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() { id_ = idrec_test::MakeIdRec().release(); }
  static void TearDownTestSuite() { delete id_; }
  void SetUp() override {
    detector_ = std::make_shared<ScriptedDetector>();
    // The script reads found_ when the detector is called, so a test can change the counts after
    // SetUp, even between two searches.
    detector_->script = [this](int camera, const cv::Mat&) { return Row(found_[camera]); };
    id_->SetBlobDetector(detector_);
    for (int h = 0; h < 2; ++h) {
      id_->wideSpread[h] = false;
      id_->wideSpreadCameras[h].clear();
    }
    f.pair.recentPose[0] = f.pair.recentPose[1] = true;
  }
  void Search(Vesk_TrackStatus s0, Vesk_TrackStatus s1) {
    const Vesk_TrackStatus s[2] = {s0, s1};
    id_->SearchTrackingWindows(s, f);
  }
  // The cameras in the order in which the detector was called, repeats included; this is how the
  // tests see the search order.
  std::vector<int> Cameras() const {
    std::vector<int> out;
    for (const auto& c : detector_->calls) out.push_back(c.camera);
    return out;
  }
  static IDRec* id_;
  std::shared_ptr<ScriptedDetector> detector_;
  // Key points returned per camera. Four is enough for each acceptance rule tested here, including
  // the fallback with both hands tracked.
  int found_[4] = {4, 4, 4, 4};
  TrackingFrame f = idrec_test::FourSlotFrame();
};
IDRec* WindowSearch::id_ = nullptr;

TEST_F(WindowSearch, CameraOneFirstThenTheSecondPass) {
  f.pair.projectedLeds[0][0] = f.pair.projectedLeds[0][1] = Leds(kThree);
  Search(TrackTracking, TrackCoasting);
  EXPECT_EQ(Cameras(), (std::vector<int>{1, 0}));
  EXPECT_EQ(f.pair.observations[1].size(), 4u);
  EXPECT_EQ(f.pair.observations[0].size(), 4u);
  const BlobObservation& b = f.pair.observations[1][2];
  // Margin 20 puts the window corner at 100 - 20 = 80, and the third key point of the row is at x
  // = 12 + 2 * 6 = 24, so the blob lands at (104, 90.5).
  EXPECT_EQ(b.keyPoint.pt, cv::Point2f(80 + 24, 80 + 10.5f)) << "window corner added";
  EXPECT_EQ(b.index, 2);
  EXPECT_EQ(b.label, 6);
  EXPECT_EQ(b.ledId, -1);
  // Undistorted pixel and normalised point agree with the camera.
  const auto& k = Scene().calib.cameraIntrinsics[1];
  // The pinhole model, with k holding the two focal lengths followed by the principal point.
  EXPECT_NEAR(b.undistortedPixel.x, k[0] * b.normalizedPoint.x + k[2], 1e-3);
  EXPECT_NEAR(b.undistortedPixel.y, k[1] * b.normalizedPoint.y + k[3], 1e-3);
}

TEST_F(WindowSearch, KeyPointsNeededFromThePrimaryAndTheFallbackCamera) {
  // primary and fallback are the key points found by camera 0 and camera 1; obs0 and obs1 are the
  // blobs each camera should end up with.
  struct Case {
    Vesk_TrackStatus s1;
    int primary, fallback;
    size_t obs0, obs1;
  } cases[] = {
      {TrackTracking, 3, 3, 3, 0},  // primary with 3: accepted
      {TrackTracking, 2, 3, 0, 0},  // both hands tracked: a fallback needs 4
      {TrackTracking, 2, 4, 2, 4},  // the second pass then searches camera 0 again
      {TrackNoImu, 2, 3, 0, 3},     // one hand: 3 suffice
      {TrackLost, 2, 2, 0, 0},
  };
  for (const auto& c : cases) {
    // A new frame for each case, since observations left from the case before would be counted
    // again.
    f = idrec_test::FourSlotFrame();
    f.pair.recentPose[0] = true;
    detector_->calls.clear();
    f.pair.projectedLeds[0][0] = Leds(kThree);
    f.pair.projectedLeds[0][1] = Leds({{200, 200}, {230, 220}});  // two LEDs: a core, no candidate
    found_[0] = c.primary;
    found_[1] = c.fallback;
    Search(TrackTracking, c.s1);
    EXPECT_EQ(f.pair.observations[0].size(), c.obs0)
        << c.s1 << " " << c.primary << " " << c.fallback;
    EXPECT_EQ(f.pair.observations[1].size(), c.obs1)
        << c.s1 << " " << c.primary << " " << c.fallback;
    // Camera 1 goes first when both cameras are candidates; here it has too few LEDs for that, so
    // each case starts at camera 0.
    EXPECT_EQ(Cameras().front(), 0);
  }
}

TEST_F(WindowSearch, MarginsByDistanceAndCase) {
  struct Case {
    Vesk_TrackStatus s0, s1;
    int hand;
    float distance;
    int margin;
  } cases[] = {
      {TrackTracking, TrackTracking, 0, 0.15f, 60}, {TrackTracking, TrackTracking, 0, 0.25f, 20},
      {TrackTracking, TrackImuOnly, 0, 0.25f, 30},  {TrackTracking, TrackImuOnly, 0, 0.15f, 60},
      {TrackNoImu, TrackCoasting, 1, 0.25f, 20},
  };
  for (const auto& c : cases) {
    f = idrec_test::FourSlotFrame();
    f.pair.recentPose[0] = f.pair.recentPose[1] = true;
    // The assertion below reads calls[0], which has to be the first call of this case.
    detector_->calls.clear();
    f.pair.projectedLeds[c.hand][0] = Leds(kThree);
    // The position has length c.distance, as 0.6 and 0.8 are the sides of a right triangle with
    // hypotenuse 1: 0.25 gives (0, 0.15, 0.2).
    f.pair.predictedPose[c.hand][0] = PoseVec7{0, c.distance * 0.6f, c.distance * 0.8f, 1, 0, 0, 0};
    Search(c.s0, c.s1);
    ASSERT_FALSE(detector_->calls.empty());
    // The margin is added on both sides, so margin 20 gives 81 x 71 and margin 60 gives 161 x 151.
    // The core starts at 100, so even the widest window begins inside the image, at 40.
    EXPECT_EQ(detector_->calls[0].size, cv::Size(41 + 2 * c.margin, 31 + 2 * c.margin))
        << c.distance;
  }
}

TEST_F(WindowSearch, WindowClippedAtTheImageEdge) {
  // The core starts at x = 10, so a margin of 20 would begin at -10 and has to be clipped.
  f.pair.projectedLeds[0][0] = Leds({{10, 100}, {50, 100}, {30, 130}});
  f.pair.predictedPose[0][0] = PoseVec7{0, 0, 0.3f, 1, 0, 0, 0};
  detector_->script = [](int, const cv::Mat&) {
    return std::vector<cv::KeyPoint>{cv::KeyPoint(3, 40, 3), cv::KeyPoint(8, 40, 3),
                                     cv::KeyPoint(20, 40, 3), cv::KeyPoint(30, 45, 3)};
  };
  // Without a recent pose for hand 1, hand 0's window is the only one searched, which the single
  // expected call relies on.
  f.pair.recentPose[1] = false;
  Search(TrackTracking, TrackTracking);  // margin 20
  ASSERT_EQ(detector_->calls.size(), 1u);
  EXPECT_EQ(detector_->calls[0].size, cv::Size(41 + 40, 31 + 40))
      << "x starts at 0; 40 px wider than the core";
  // The key point at x = 3 lies outside the inner rectangle and is dropped.
  ASSERT_EQ(f.pair.observations[0].size(), 3u);
  // The window corner is (0, 80), so the key point (8, 40) becomes (8, 120).
  EXPECT_EQ(f.pair.observations[0][0].keyPoint.pt, cv::Point2f(8, 80 + 40));
  EXPECT_EQ(f.pair.observations[0][0].index, 0) << "numbered among the key points inside";
}

TEST_F(WindowSearch, WideSpreadCameraSkippedByTheCameraSearchOnly) {
  f.pair.projectedLeds[0][0] = f.pair.projectedLeds[0][1] = Leds(kThree);
  id_->wideSpread[0] = true;
  // Camera 1 would normally be searched first. Marked as wide-spread it is passed over there, yet
  // the second pass still visits it, which turns the order {1, 0} into {0, 1}.
  id_->wideSpreadCameras[0] = {1};
  Search(TrackTracking, TrackTracking);
  EXPECT_EQ(Cameras(), (std::vector<int>{0, 1}));
}

TEST_F(WindowSearch, ExactDuplicatesAreNotAddedTwice) {
  f.pair.projectedLeds[0][0] = Leds(kThree);
  // Margin 30 for hand 0 alone: the window starts at (70, 70).
  f.pair.observations[0] = {Blob(70 + 12, 70 + 10.5f, 0), Blob(70 + 18 + 1e-3f, 70 + 10.5f, 0)};
  Search(TrackTracking, TrackNoImu);
  const auto& b = f.pair.observations[0];
  // The row lands at x = 82, 88, 94 and 100. The first equals an existing blob and is dropped; the
  // second is 0.001 px away from one and is kept, so three join the two already there.
  ASSERT_EQ(b.size(), 2u + 3u);
  EXPECT_EQ(b[2].keyPoint.pt.x, 70 + 18.0f);
  // The index is the number of blobs present before the search plus the position in the detector's
  // list, so the dropped duplicate still uses up a number: 2 + 1 here and 2 + 3 for the last.
  EXPECT_EQ(b[2].index, 2 + 1);
  EXPECT_EQ(b[4].index, 2 + 3);
}

TEST_F(WindowSearch, NothingSearchedUnlessTheCaseMatches) {
  for (int c = 0; c < 2; ++c)
    f.pair.projectedLeds[0][size_t(c)] = f.pair.projectedLeds[1][size_t(c)] = Leds(kThree);
  const std::pair<Vesk_TrackStatus, Vesk_TrackStatus> pairs[] = {{TrackTracking, TrackSearching},
                                                                 {TrackSearching, TrackTracking},
                                                                 {TrackSearching, TrackSearching}};
  for (auto [s0, s1] : pairs) Search(s0, s1);
  // Now the status pair would allow a search for hand 0, but its pose is no longer recent.
  f.pair.recentPose[0] = false;
  Search(TrackTracking, TrackNoImu);
  EXPECT_TRUE(detector_->calls.empty());
  // Hand 1's flag still set, hand 0's not: hand 1's search (camera 1), then the second pass over
  // the other cameras for both hands (camera 0 counts as hand 0's camera).
  Search(TrackTracking, TrackTracking);
  // The searches above made no calls, so all three entries come from this one: hand 1's own
  // search, then one visit to camera 1 for each hand.
  EXPECT_EQ(Cameras(), (std::vector<int>{1, 1, 1}));
}

}  // namespace
