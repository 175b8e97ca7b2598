// The identification driver's frame step: region detection gate, lost test, miss counting,
// duplicate removal, region rules, hand frame assembly, IMU attitude, the timing line and input
// that costs a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/tictoc.h"
#include "detect_fixture.h"
#include "idrec_fixture.h"
#include "platform/clock.h"

namespace {

using namespace tamo_hand;
using idrec_test::Blob;
using idrec_test::MakeIdRec;
using orvel::test::detect::LogCapture;

// As an age, infinity stands for an optimiser that has no frame yet: t - kInf is minus infinity,
// which FakeOptimizer reports as an empty history.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The defaults give the input the driver accepts: four single-channel images of 640x480, with
// cv::Size taking the width first. They hold no lit pixel, so a tracked hand finds no blob to
// confirm it and the frame counts as a miss.
std::vector<cv::Mat> BlackImages(int count = 4, cv::Size size = {640, 480}) {
  std::vector<cv::Mat> images;
  for (int i = 0; i < count; ++i) images.push_back(cv::Mat::zeros(size, CV_8UC1));
  return images;
}

// Stands in a hand's optimiser: a newest frame at a set time and a prediction that keeps the base.
class FakeOptimizer : public HandOptimizer {
 public:
  // This one value decides all three history calls. While it is not finite, FrameCount is 0 and
  // CopyLatestFrame refuses, so a test cannot set up a fake that contradicts itself.
  double latest = -kInf;
  int saturation = 0;
  int propagateCalls = 0;
  // Handed out only while latest is finite. Setting this alone has no effect on CopyLatestFrame.
  HandState stored;

  // Restart and Optimize change nothing, so the age of the newest frame stays exactly what the
  // test set, however many frames the driver runs.
  void Restart(const TrackingFrame&) override {}
  bool Optimize(TrackingFrame&, const std::vector<ImuFrame>&) override { return false; }
  bool PropagateImu(HandState& out, const HandState& base, const std::vector<ImuFrame>&,
                    std::vector<float>&, int& s) override {
    ++propagateCalls;
    // On entry out carries the time to predict to. The copy from base would overwrite it, for
    // example with 980 when the target is 1000, so it is saved first and put back.
    const double t = out.time;
    out = base;
    out.time = t;
    s = saturation;
    return true;
  }
  int FrameCount() const override { return std::isfinite(latest) ? 1 : 0; }
  double LatestFrameTime() const override { return latest; }
  bool CopyLatestFrame(HandState& out) const override {
    // On refusal out is left as the caller had it.
    if (!std::isfinite(latest)) return false;
    out = stored;
    return true;
  }
};

// Counts its runs and reports nothing; optionally moves the injected clock on while it runs.
class SpyRegionDetector : public RegionDetector {
 public:
  int calls = 0;
  // Not owned. While it is null a run takes no time on the test clock; when set, the clock must
  // outlive the detector's runs.
  orvel::platform::TestClock* clock = nullptr;
  int64_t advanceMs = 0;
  // A status word followed by a box count: the detector worked and found nothing. A failed run
  // would carry 0 in the first word instead.
  std::vector<float> reply{1.0f, 0.0f};
  std::vector<float> Predict(const cv::Mat&) override {
    ++calls;
    // The clock moves inside the call, so the whole delay falls between the start and the end of
    // the driver's frame step.
    if (clock) clock->AdvanceMs(advanceMs);
    return reply;
  }
};

// A driver with both optimisers and the region detector replaced by fakes. The pointers are
// shared, so a test can change a fake or read its counters after the driver has taken it. The
// arrays are indexed from 0, while the driver's setters take hand numbers 1 and 2.
struct Rig {
  std::unique_ptr<IDRec> id = MakeIdRec();
  std::shared_ptr<FakeOptimizer> optimizer[2] = {std::make_shared<FakeOptimizer>(),
                                                 std::make_shared<FakeOptimizer>()};
  std::shared_ptr<SpyRegionDetector> detector = std::make_shared<SpyRegionDetector>();
  Rig() {
    id->SetOptimizer(1, optimizer[0]);
    id->SetOptimizer(2, optimizer[1]);
    id->SetRegionDetector(detector, 1);
  }
  // One frame at timeMs; results and statuses are returned through the arguments.
  void Run(double timeMs, std::vector<int>& statuses, std::vector<HandFrameResult>& results,
           const std::vector<std::vector<ImuFrame>>& imu = {{}, {}},
           const std::vector<cv::Mat>& images = BlackImages()) {
    // Results are rebuilt for each frame, so a flag seen after a run was set by that run. Statuses
    // are not reset and carry over to the next call.
    results = {HandFrameResult(1, timeMs), HandFrameResult(2, timeMs)};
    id->process(results, timeMs, images, imu, statuses);
  }
};

// Two IMU frames around t whose attitudes are the identity.
std::vector<ImuFrame> ImuAround(double t) {
  // One millisecond on each side of t is enough for the driver to interpolate an attitude at the
  // frame time.
  ImuFrame a, b;
  a.time = t - 1.0;
  b.time = t + 1.0;
  return {a, b};
}

// In the rows 2 is searching, 3 tracking, 4 coasting and 5 lost; 0 and 1 are hands without optical
// tracking. The gate goes by the statuses the frame came in with: {3, 3} expects no detection
// although black images make tracked hands miss in that same frame. {2, 2} expects one run, not
// one for each hand.
TEST(IdRecProcess, RegionDetectionOnlyWhileAHandSearchesCoastsOrIsLost) {
  struct Case {
    int s1, s2;
    int detections;
  };
  const Case cases[] = {{3, 3, 0}, {0, 3, 0}, {3, 1, 0}, {2, 3, 1},
                        {3, 4, 1}, {5, 3, 1}, {2, 2, 1}, {1, 5, 1}};
  for (const Case& c : cases) {
    Rig rig;
    const double t = 1000.0;
    // An age of 20 ms is far below the 160 ms limit, so no hand turns lost through staleness and
    // the incoming status alone decides the outcome.
    rig.optimizer[0]->latest = rig.optimizer[1]->latest = t - 20.0;
    std::vector<int> statuses{c.s1, c.s2};
    std::vector<HandFrameResult> results;
    rig.Run(t, statuses, results, {ImuAround(t), ImuAround(t)});
    EXPECT_EQ(rig.detector->calls, c.detections) << c.s1 << "," << c.s2;
    for (int h = 0; h < 2; ++h) {
      const int s = h == 0 ? c.s1 : c.s2;
      // Prediction runs for tracked, coasting and lost hands only.
      EXPECT_EQ(rig.optimizer[h]->propagateCalls, s >= 3 ? 1 : 0) << c.s1 << "," << c.s2;
      EXPECT_FALSE(results[h].lost) << "fresh optimiser frames";
    }
  }
}

// The limit is inclusive: a newest frame at 4840 for a frame time of 5000 is lost, one at 4841 is
// not. The result's flag depends on the age alone, while the driver's own flag also needs IMU
// samples around the frame time, as the 400 ms row shows.
TEST(IdRecProcess, LostAfterOneHundredSixtyMillisecondsWithoutAnOptimisedFrame) {
  struct Case {
    double age;            // ms since the optimiser's newest frame
    bool imuBrackets;      // the IMU window brackets the frame time
    bool lostFlag;         // the result's flag
    bool orientationKept;  // the driver's lost flag (orientation prior available)
  };
  const Case cases[] = {{160.0, true, true, true},
                        {159.0, true, false, false},
                        {400.0, false, true, false},
                        {kInf, true, true, true}};
  for (const Case& c : cases) {
    Rig rig;
    const double t = 5000.0;
    rig.optimizer[0]->latest = t - c.age;
    // The predicted body pose: a turn of 90 degrees about z (stored unnormalised).
    rig.optimizer[0]->stored = HandState(t - c.age, 1);
    // PoseVec7 holds the position and then the quaternion with w first. (2, 0, 0, 2) has length
    // 2.83 and normalises to (0.707, 0, 0, 0.707), a quarter turn about z.
    rig.optimizer[0]->stored.pose = PoseVec7{0.1f, 0.2f, 0.3f, 2.0f, 0.0f, 0.0f, 2.0f};
    // The prediction starts from the driver's base, and the fake returns that base unchanged. The
    // row with an infinite age needs it most, because there CopyLatestFrame has nothing to give.
    rig.id->predictionBases[0] = rig.optimizer[0]->stored;
    ImuFrame a, b;
    // Either 4998 and 5002, around the frame time, or 4980 and 4990, which both lie before it.
    a.time = c.imuBrackets ? t - 2.0 : t - 20.0;
    b.time = c.imuBrackets ? t + 2.0 : t - 10.0;
    std::vector<int> statuses{3, 0};
    std::vector<HandFrameResult> results;
    rig.Run(t, statuses, results, {{a, b}, {}});
    EXPECT_EQ(results[0].lost, c.lostFlag) << c.age;
    EXPECT_EQ(rig.id->lost[0], c.orientationKept) << c.age;
    EXPECT_EQ(statuses[0], TrackLost) << "never confirmed either";
    // This includes the 400 ms row: the orientation at loss is stored even when the driver's own
    // flag stays false for want of IMU coverage.
    if (c.lostFlag) {
      const Eigen::Quaterniond expected(std::sqrt(0.5), 0, 0, std::sqrt(0.5));
      // q and -q are the same rotation, so the absolute dot product is compared with 1.
      EXPECT_NEAR(std::fabs(rig.id->orientationAtLoss[0].dot(expected)), 1.0, 1e-6);
    }
  }
}

// The first miss already exceeds a limit of 0, so tracking (3) and coasting (4) both go to lost
// (5). With a limit of 1 the same miss is tolerated and the hand coasts. A searching hand has
// nothing to miss, so its count stays 0.
TEST(IdRecProcess, AMissIsLostAtOnceUnlessTheLimitAllowsCoasting) {
  struct Case {
    int status, missLimit, expected, misses;
  };
  const Case cases[] = {{3, 0, 5, 1}, {4, 0, 5, 1}, {3, 1, 4, 1}, {2, 0, 2, 0}};
  for (const Case& c : cases) {
    Rig rig;
    rig.id->missLimit = c.missLimit;
    // Set beforehand so that clearing it can be observed: the searching row must end with false,
    // the others must keep true.
    rig.id->imuUnreliable[0] = true;
    const double t = 1000.0;
    // At 30 ms the optimiser's frame is still fresh, which keeps the staleness test out of the
    // result and leaves the miss as the only cause.
    rig.optimizer[0]->latest = t - 30.0;
    std::vector<int> statuses{c.status, 0};
    std::vector<HandFrameResult> results;
    rig.Run(t, statuses, results, {ImuAround(t), {}});
    EXPECT_EQ(statuses[0], c.expected) << c.status << " limit " << c.missLimit;
    EXPECT_EQ(rig.id->missCounts[0], c.misses);
    EXPECT_FALSE(results[0].lost) << "a miss is not the staleness test";
    // Unconfirmed: no reference camera, unless the coasting hand's assembly picks its best one.
    EXPECT_EQ(rig.id->referenceCamera[0], c.expected == TrackCoasting ? 0 : -1);
    // Searching hands have no IMU doubt; tracked ones keep it until confirmed.
    EXPECT_EQ(rig.id->imuUnreliable[0], c.status >= 3);
  }
}

// The timers are one instance shared by the whole process, so other tests may have run the same
// stages already. Only the difference over the two frames is compared.
TEST(IdRecProcess, StageTimersRunForEveryFrame) {
  Rig rig;
  auto& timers = TICTOC::tictoc::GetInstance();
  const char* names[] = {TICTOC::kStageProcess111, TICTOC::kStageProcess112,
                         TICTOC::kStageProcess113, TICTOC::kStageProcess114};
  int before[4];
  for (int i = 0; i < 4; ++i) {
    TICTOC::tictoc::Stage s;
    // A stage that has not run yet may be unknown to the timers, which counts as zero calls.
    before[i] = timers.GetStage(names[i], s) ? s.ncalls : 0;
  }
  std::vector<int> statuses{2, 2};
  std::vector<HandFrameResult> results;
  rig.Run(100.0, statuses, results);
  rig.Run(133.0, statuses, results);
  for (int i = 0; i < 4; ++i) {
    TICTOC::tictoc::Stage s;
    ASSERT_TRUE(timers.GetStage(names[i], s)) << names[i];
    EXPECT_EQ(s.ncalls - before[i], 2) << names[i];
    // A stage still running here would mean that a path through the frame step starts it without
    // stopping it.
    EXPECT_FALSE(s.running) << names[i];
  }
}

// Closeness is judged for each axis separately: 2.9 px in both x and y is 4.1 px apart and still a
// duplicate, while exactly 3 px in x is not. A large blob widens the reach: 10 px falls within a
// size of 12 but not within 9. Labels do not matter, since blobs of classes 0 and 1 remove each
// other.
TEST(IdRecProcess, DuplicateBlobsKeepTheLargerOrTheEarlier) {
  struct Case {
    const char* name;
    std::vector<BlobObservation> blobs;
    // In the last row the blobs at 100 and 104 are 4 px apart and can coexist until the one at
    // 102, 2 px from each and larger, displaces both. One newcomer can therefore remove several
    // kept blobs.
    std::vector<float> keptX;  // survivors in order
  };
  const Case cases[] = {
      {"2.9 px in x and y, equal sizes: the earlier",
       {Blob(100, 100, 0, 1), Blob(102.9f, 102.9f, 1, 1)},
       {100}},
      {"2.9 px, the later larger", {Blob(100, 100, 0, 1), Blob(102.9f, 102.9f, 1, 2)}, {102.9f}},
      {"2.9 px, the earlier larger", {Blob(100, 100, 0, 2), Blob(102.9f, 102.9f, 1, 1)}, {100}},
      {"3 px apart in x, small: both", {Blob(100, 100, 0, 1), Blob(103, 100, 1, 1)}, {100, 103}},
      {"10 px apart within a 12 px size", {Blob(100, 100, 0, 12), Blob(110, 100, 1, 4)}, {100}},
      {"10 px apart, sizes 9: both", {Blob(100, 100, 0, 9), Blob(110, 100, 1, 9)}, {100, 110}},
      {"a large blob replaces two small ones",
       {Blob(100, 100, 0, 1), Blob(104, 100, 0, 1), Blob(102, 100, 0, 6), Blob(200, 200, 0, 1)},
       {102, 200}},
  };
  for (const Case& c : cases) {
    TrackingFrame f = idrec_test::FourSlotFrame();
    f.pair.observations[1] = c.blobs;
    // The same blobs in two cameras show that each camera is handled by itself; the copies in
    // camera 1 do not count as duplicates of those in camera 3.
    f.pair.observations[3] = c.blobs;
    IDRec::RemoveDuplicateBlobs(f);
    for (int cam : {1, 3}) {
      const auto& kept = f.pair.observations[size_t(cam)];
      ASSERT_EQ(kept.size(), c.keptX.size()) << c.name;
      for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_FLOAT_EQ(kept[i].keyPoint.pt.x, c.keptX[i]) << c.name;
        // The index must follow the position in the list after removal, or it would point at a
        // blob that is gone or has moved.
        EXPECT_EQ(kept[i].index, int(i)) << c.name << ": renumbered";
      }
    }
    EXPECT_TRUE(f.pair.observations[0].empty());
  }
}

HandleRegion Region(int x, int y, int w, int h) {
  HandleRegion r;
  r.x = x;
  r.y = y;
  r.width = w;
  r.height = h;
  return r;
}

// The incoming hand labels are replaced by region classes. The outcome depends on the number of
// regions, on whether they overlap once inflated, and for overlapping ones on which hands are
// tracked.
TEST(IdRecProcess, RegionRulesGiveRegionClasses) {
  // Regions A (100,100 40x40) and B; blobs: one inside A, one inside B (when it is apart), strays.
  const HandleRegion A = Region(100, 100, 40, 40);
  const HandleRegion apart = Region(300, 100, 40, 40);
  // With A spanning 100 to 140 and this one 120 to 160, a blob at 110 is only in A, one at 130 is
  // in both and one at 150 is only here.
  const HandleRegion overlapping = Region(120, 120, 40, 40);  // shares 120..140 with A
  // Diagonal neighbours of a 10 px region at 10: inflated intersections of 3x3 and 2x2 px.
  const HandleRegion small = Region(10, 10, 10, 10);
  struct Case {
    const char* name;
    std::vector<HandleRegion> regions;
    std::vector<BlobObservation> blobs;
    std::vector<int> statuses;
    std::vector<bool> tracked;
    // In these rows 4 is a blob in the first region only, 5 in the second only, 2 in both, 3 a
    // stray and 6 undecided. Strays become 3 only with two regions, and in the separated case only
    // while there are few: two do, three stay 6. Overlapping regions get 4, 2 and 5 only when one
    // hand is tracked and the other is not searching.
    std::vector<int> labels;
    // The inflated rows sit on each side of the limit. Growing the 10 px regions by 5 px on every
    // side makes the first end at 25; a neighbour at 27 then starts at 22 and shares 3 px, one at
    // 28 starts at 23 and shares 2 px, which still counts as apart.
    bool overlap;
    // Set only in the row where overlapping regions are resolved with a single tracked hand; every
    // other row expects -1 for both hands.
    int marker1, marker2;
  };
  // The second blob lies in the separated region B, so in the rows that pass only A or no region
  // it is a stray.
  const std::vector<BlobObservation> two = {Blob(110, 110, 0), Blob(310, 110, 1)};
  const Case cases[] = {
      {"no region: class 6", {}, two, {3, 3}, {true, true}, {6, 6}, false, -1, -1},
      {"one region", {A}, two, {2, 2}, {false, false}, {4, 6}, false, -1, -1},
      {"three regions: class 6",
       {A, apart, Region(0, 0, 50, 50)},
       two,
       {2, 2},
       {false, false},
       {6, 6},
       false,
       -1,
       -1},
      {"two apart, 2 strays -> 3",
       {A, apart},
       {Blob(110, 110, 0), Blob(310, 110, 0), Blob(500, 400, 0), Blob(20, 400, 0)},
       {2, 2},
       {false, false},
       {4, 5, 3, 3},
       false,
       -1,
       -1},
      {"two apart, 3 strays stay 6",
       {A, apart},
       {Blob(110, 110, 0), Blob(310, 110, 0), Blob(500, 400, 0), Blob(20, 400, 0),
        Blob(600, 20, 0)},
       {2, 2},
       {false, false},
       {4, 5, 6, 6, 6},
       false,
       -1,
       -1},
      {"overlapping, both tracked: all 6",
       {A, overlapping},
       {Blob(110, 110, 0), Blob(130, 130, 1), Blob(150, 150, 1)},
       {3, 3},
       {true, true},
       {6, 6, 6},
       true,
       -1,
       -1},
      {"overlapping, only hand 2 tracked",
       {A, overlapping},
       {Blob(110, 110, 0), Blob(130, 130, 1), Blob(150, 150, 1), Blob(500, 400, 0)},
       {3, 4},
       {false, true},
       {4, 2, 5, 3},
       true,
       0,
       1},
      {"overlapping, one tracked but the other searching: all 6",
       {A, overlapping},
       {Blob(110, 110, 0), Blob(130, 130, 1)},
       {2, 3},
       {false, true},
       {6, 6},
       true,
       -1,
       -1},
      {"inflated overlap 3x3: overlapping",
       {small, Region(27, 27, 10, 10)},
       {Blob(15, 15, 0), Blob(30, 30, 0)},
       {2, 2},
       {false, false},
       {6, 6},
       true,
       -1,
       -1},
      {"inflated overlap 2x2: apart",
       {small, Region(28, 28, 10, 10)},
       {Blob(15, 15, 0), Blob(30, 30, 0)},
       {2, 2},
       {false, false},
       {4, 5},
       false,
       -1,
       -1},
      {"region edges: x + width is outside",
       {Region(100, 100, 10, 10)},
       {Blob(100, 100, 0), Blob(109.9f, 109.9f, 0), Blob(110, 105, 0)},
       {2, 2},
       {false, false},
       {4, 4, 6},
       false,
       -1,
       -1},
  };
  // One driver serves all rows, so a row also fails if something left over from the previous one
  // reaches its result.
  auto id = MakeIdRec();
  for (const Case& c : cases) {
    TrackingFrame f = idrec_test::FourSlotFrame();
    f.pair.regions[0] = c.regions;
    f.pair.observations[0] = c.blobs;
    f.pair.observations[2] = {Blob(110, 110, 1)};  // a camera without regions: reset to 6
    std::vector<HandFrameResult> results{HandFrameResult(1, 0.0), HandFrameResult(2, 0.0)};
    id->ApplyRegionRules(results, f, c.statuses, c.tracked);
    ASSERT_EQ(f.pair.observations[0].size(), c.labels.size()) << c.name;
    for (size_t i = 0; i < c.labels.size(); ++i)
      EXPECT_EQ(f.pair.observations[0][i].label, c.labels[i]) << c.name << " blob " << i;
    EXPECT_EQ(f.pair.observations[2][0].label, 6) << c.name;
    EXPECT_EQ(f.regionsOverlap, c.overlap) << c.name;
    EXPECT_EQ(results[0].oneTrackedMarker, c.marker1) << c.name;
    EXPECT_EQ(results[1].oneTrackedMarker, c.marker2) << c.name;
  }
}

// A region hands its class 4 and 5 blobs to a hand once it holds three blobs of that hand; two are
// not enough. Blobs outside every region keep their class.
TEST(IdRecProcess, RegionCleanupGivesRegionBlobsTheHandOfThree) {
  TrackingFrame f = idrec_test::FourSlotFrame();
  f.pair.regions[1] = {Region(100, 100, 40, 40), Region(300, 100, 40, 40)};
  // Region 1: three of hand 0 and a region blob; region 2: two of hand 1 and a region blob.
  f.pair.observations[1] = {Blob(101, 101, 0), Blob(105, 105, 0), Blob(110, 110, 0),
                            Blob(120, 120, 4), Blob(301, 101, 1), Blob(305, 105, 1),
                            Blob(310, 110, 5), Blob(500, 300, 4)};
  // One region holding three of hand 1 and a class-5 blob.
  f.pair.regions[0] = {Region(0, 0, 50, 50)};
  // The class 5 blob changes although this camera has only one region, so the class need not match
  // the region's position in the list. The class 3 blob lies inside too but is not a region blob
  // and stays.
  f.pair.observations[0] = {Blob(1, 1, 1), Blob(5, 5, 1), Blob(9, 9, 1), Blob(20, 20, 5),
                            Blob(30, 30, 3)};
  IDRec::CleanUpRegions(f);
  // In camera 1 the fourth blob joins the three of hand 0, the seventh stays 5 beside only two of
  // hand 1, and the last is outside both regions.
  const std::vector<int> labels1{0, 0, 0, 0, 1, 1, 5, 4}, labels0{1, 1, 1, 1, 3};
  for (size_t i = 0; i < labels1.size(); ++i)
    EXPECT_EQ(f.pair.observations[1][i].label, labels1[i]) << i;
  for (size_t i = 0; i < labels0.size(); ++i)
    EXPECT_EQ(f.pair.observations[0][i].label, labels0[i]) << i;
}

// Assembly copies one hand's share out of the frame common to both hands. Hand 2 owns the blobs
// labelled 1, and the per-hand arrays of the pair are read at index 1.
TEST(IdRecProcess, AssembleHandTakesTheHandsBlobsAndCamera) {
  TrackingFrame f = idrec_test::FourSlotFrame();
  f.time = 77.0;
  f.pair.observations[0] = {Blob(1, 1, 1), Blob(2, 2, 0), Blob(3, 3, 1)};
  f.pair.observations[1] = {Blob(4, 4, 1), Blob(5, 5, 1), Blob(6, 6, 0)};
  f.pair.observations[3] = {Blob(7, 7, 1)};
  f.pair.handStates[1] = HandState(77.0, 2);
  f.pair.handStates[1].error = 1.5f;
  f.pair.recentPose[1] = true;
  // The first index is the hand, the second the camera: this pose must come out as the entry of
  // camera 2, and the LEDs below as those of camera 3.
  f.pair.predictedPose[1][2] = PoseVec7{1, 2, 3, 1, 0, 0, 0};
  f.pair.projectedLeds[1][3] = idrec_test::Leds({{10, 10}, {20, 20}});

  struct Case {
    // The reference is both read and written. Without tracking it is ignored and left alone, and
    // the camera with the most blobs is used. With tracking an existing reference wins even if
    // that camera sees fewer blobs (3) or none (2), and a missing one (-1) is filled with the best
    // camera.
    int reference;
    bool tracking;
    int camera, count, referenceAfter;
  };
  // Cameras 0 and 1 both hold two blobs of hand 2: the first wins.
  const Case cases[] = {{-1, false, 0, 2, -1},
                        {3, false, 0, 2, 3},
                        {-1, true, 0, 2, 0},
                        {3, true, 3, 1, 3},
                        {2, true, 2, 0, 2}};
  for (const Case& c : cases) {
    TrackingFrame hand(77.0, f.images, 2);
    int reference = c.reference;
    hand.AssembleHand(f, reference, c.tracking);
    EXPECT_EQ(hand.handNumber, 2);
    EXPECT_EQ(hand.cameraIndex, c.camera);
    // The count belongs to the chosen camera, not to all cameras: 2 for camera 0, 1 for camera 3,
    // 0 for camera 2.
    EXPECT_EQ(hand.word1, c.count);
    EXPECT_EQ(reference, c.referenceAfter);
    EXPECT_EQ(hand.state.hand, 2);
    EXPECT_EQ(hand.state.error, 1.5f);
    EXPECT_EQ(hand.word3, 1);
    EXPECT_EQ(hand.cameraFromModel[2], (PoseVec7{1, 2, 3, 1, 0, 0, 0}));
    EXPECT_EQ(hand.predictedLeds[3].size(), 2u);
    EXPECT_EQ(hand.predictedLedsCopy[3].size(), 2u);
    // The blob at (2, 2) carries the other hand's label and is dropped, so the second entry is the
    // one at (3, 3).
    ASSERT_EQ(hand.handKeypoints[0].size(), 2u);
    EXPECT_EQ(hand.handKeypoints[0][1].pt, cv::Point2f(3, 3));
    EXPECT_EQ(hand.handNormalizedPoints[1].size(), 2u);
    EXPECT_EQ(hand.undistortedPoints[3].size(), 1u);
    EXPECT_EQ(hand.cameraLists8[1], (std::vector<int32_t>{1, 1}));
    EXPECT_TRUE(hand.handKeypoints[2].empty());
    EXPECT_EQ(hand.pair.observations[1].size(), 3u) << "the frame's blobs come along";
  }
}

ImuFrame Attitude(double t, const Eigen::Quaterniond& q) {
  ImuFrame f;
  f.time = t;
  // Here the quaternion follows the position with w last, unlike PoseVec7, which has w first.
  // Mixing the two orders gives a different rotation without any error.
  f.poseB = {0, 0, 0, float(q.x()), float(q.y()), float(q.z()), float(q.w())};
  return f;
}

// Both ends of the window are inclusive: 10 and 30 are answered, 9.99 and 30.01 are refused. At 15
// the result is halfway from the identity to a quarter turn, which is 45 degrees about z.
TEST(IdRecProcess, ImuAttitudeAtInterpolatesBetweenBracketingFrames) {
  const Eigen::Quaterniond I = Eigen::Quaterniond::Identity();
  const Eigen::Quaterniond z90(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  const Eigen::Quaterniond z45(Eigen::AngleAxisd(M_PI / 4, Eigen::Vector3d::UnitZ()));
  const Eigen::Quaterniond x30(Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitX()));
  Eigen::Quaterniond twiceZ90 = z90;
  // Scaling the coefficients keeps the rotation but would distort an interpolation that skips
  // normalising, and the result would not have unit length.
  twiceZ90.coeffs() *= 2.0;  // stored unnormalised
  const std::vector<ImuFrame> window{Attitude(10, I), Attitude(20, twiceZ90), Attitude(30, x30)};
  struct Case {
    double t;
    std::vector<ImuFrame> frames;
    bool ok;
    Eigen::Quaterniond expected;
  };
  const Case cases[] = {
      {15.0, window, true, z45},
      {10.0, window, true, I},
      {20.0, window, true, z90},
      {30.0, window, true, x30},
      {25.0, window, true, z90 * I.slerp(0.5, z90.inverse() * x30)},
      {9.99, window, false, I},
      {30.01, window, false, I},
      {15.0, {Attitude(10, z90)}, false, I},
      {15.0, {}, false, I},
  };
  for (const Case& c : cases) {
    // A half turn about x has a dot product of 0 with the identity, so the refused rows prove that
    // the function writes the identity on failure and does not leave the output as it was.
    Eigen::Quaterniond out(0, 1, 0, 0);
    EXPECT_EQ(ImuAttitudeAt(c.t, c.frames, out), c.ok) << c.t;
    EXPECT_NEAR(std::fabs(out.dot(c.expected)), 1.0, 1e-6) << c.t;
    EXPECT_NEAR(out.norm(), 1.0, 1e-6) << c.t;
  }
}

// The limit is exclusive: 50 ms stays silent, 51 ms is logged. Time moves only inside the fake
// detector, so both partial durations are 0 and the whole line can be compared exactly.
TEST(IdRecProcess, SlowFramesAreLoggedAboveFiftyMilliseconds) {
  for (int64_t ms : {50, 51}) {
    orvel::platform::TestClock clock;
    orvel::platform::ScopedClock scoped(clock);
    Rig rig;
    rig.detector->clock = &clock;
    rig.detector->advanceMs = ms;
    LogCapture log;
    // Both hands search, so the detector runs and the delay actually happens; with two tracked
    // hands the clock would stand still.
    std::vector<int> statuses{2, 2};
    std::vector<HandFrameResult> results;
    rig.Run(1000.0, statuses, results);
    ASSERT_EQ(rig.detector->calls, 1);
    EXPECT_EQ(log.Has("IDRec::process, total_duration: 51 ms, duration1: 0 ms, duration5: 0 ms\n"),
              ms == 51);
    // The exact line could never match at 50 ms, so this looser search is what proves that no
    // duration line was written at all.
    EXPECT_EQ(log.Has("total_duration"), ms == 51);
  }
}

// A refused frame must leave statuses, miss counts, predictions and detections as they were, and
// repeating the same fault must not repeat the log line. Three of the rows share one text, and
// each new driver is still expected to write it once.
TEST(IdRecProcess, BadInputCostsTheFrameWithOneLinePerKind) {
  struct Case {
    const char* name;
    std::vector<cv::Mat> images;
    // The good frame before runs at 1000, so 1000 itself, 990 and NaN are refused. NaN compares
    // false with every number, so the driver's check has to hold for it as well.
    double time;
    bool breakHead;
    const char* line;
  };
  Pose7 nanHead = kIdentityPose7;
  nanHead[0] = std::nanf("");
  const Case cases[] = {
      {"small image", BlackImages(4, {320, 240}), 2000.0, false, "four 640x480 grey camera images"},
      {"three images", BlackImages(3), 2000.0, false, "four 640x480 grey camera images"},
      {"colour image",
       {cv::Mat::zeros(480, 640, CV_8UC3), cv::Mat::zeros(480, 640, CV_8UC1),
        cv::Mat::zeros(480, 640, CV_8UC1), cv::Mat::zeros(480, 640, CV_8UC1)},
       2000.0,
       false,
       "four 640x480 grey camera images"},
      {"same time", BlackImages(), 1000.0, false, "frame time not after the previous"},
      {"earlier time", BlackImages(), 990.0, false, "frame time not after the previous"},
      {"no time", BlackImages(), std::nan(""), false, "frame time not after the previous"},
      {"missing head pose", BlackImages(), 2000.0, true, "no usable head pose"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.optimizer[0]->latest = 990.0;
    std::vector<int> statuses{3, 2};
    std::vector<HandFrameResult> results;
    // A good frame first gives the driver a previous time and one detector call. It also turns the
    // tracked hand lost, so any later frame that got through would call the detector again and
    // show in the count.
    rig.Run(1000.0, statuses, results, {ImuAround(1000.0), {}});
    // The baselines are taken after the good frame, which has already counted a miss and a
    // prediction of its own.
    const int missesBefore = rig.id->missCounts[0];
    const std::vector<int> before = statuses;
    const int propagateBefore = rig.optimizer[0]->propagateCalls;

    LogCapture log;
    for (int repeat = 0; repeat < 2; ++repeat) {
      results = {HandFrameResult(1, c.time), HandFrameResult(2, c.time)};
      if (c.breakHead) {
        // The first pass breaks hand 1 with a NaN position, the second hand 2 with an all-zero
        // quaternion. Either hand's bad head pose costs the whole frame, and both faults count as
        // the same kind.
        results[repeat].headPose = repeat == 0 ? nanHead : Pose7{1, 2, 3, 0, 0, 0, 0};
      }
      rig.id->process(results, c.time, c.images, {ImuAround(c.time), {}}, statuses);
      EXPECT_EQ(statuses, before) << c.name;
      EXPECT_FALSE(results[0].lost || results[1].lost) << c.name;
    }
    EXPECT_EQ(rig.id->missCounts[0], missesBefore) << c.name;
    EXPECT_EQ(rig.optimizer[0]->propagateCalls, propagateBefore) << c.name;
    EXPECT_EQ(rig.detector->calls, 1) << c.name;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name << ": one line for the kind";
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.name << ": " << lines[0];

    // The next good frame goes through.
    results = {HandFrameResult(1, 3000.0), HandFrameResult(2, 3000.0)};
    // The detector runs again at 3000, so the refused frames have not left the driver stuck.
    rig.id->process(results, 3000.0, BlackImages(), {ImuAround(3000.0), {}}, statuses);
    EXPECT_EQ(rig.detector->calls, 2) << c.name;
  }
}

// No box found is a valid answer, not a failure. The searching hand keeps searching, the tracked
// one is lost for lack of blobs, and the second frame is processed just like the first.
TEST(IdRecProcess, AnEmptyRegionListIsLoggedAndTheFrameGoesOn) {
  Rig rig;
  rig.detector->reply = {1.0f, 0.0f};  // the detector ran and found no controller
  LogCapture log;
  std::vector<int> statuses{2, 3};
  rig.optimizer[1]->latest = 990.0;
  std::vector<HandFrameResult> results;
  rig.Run(1000.0, statuses, results, {{}, ImuAround(1000.0)});
  rig.Run(1033.0, statuses, results, {{}, ImuAround(1033.0)});
  EXPECT_EQ(rig.detector->calls, 2);
  EXPECT_EQ(statuses[0], TrackSearching);
  EXPECT_EQ(statuses[1], TrackLost) << "no blob confirmed the tracked hand";
  int lines = 0;
  // Only lines with this text are counted, so other messages from the two frames do not disturb
  // the check.
  for (const std::string& l : log.lines())
    lines += l.find("no controller region") != std::string::npos;
  EXPECT_EQ(lines, 1) << "one line for the kind";
}

}  // namespace

namespace {

// The prior is atLoss * inverse(imuAtLoss) * imuNow: the turn measured since the loss is applied
// in body axes, on the right. Swapping the factors would give another rotation, because the rows
// turn about different axes.
TEST(IdRecProcess, LostPriorTurnsTheOrientationAtLossByTheImuTurnSince) {
  using Q = Eigen::Quaterniond;
  const Q I = Q::Identity();
  const Q z90(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  const Q x30(Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitX()));
  const Q y20(Eigen::AngleAxisd(M_PI / 9, Eigen::Vector3d::UnitY()));
  struct Case {
    const char* name;
    Q atLoss, imuAtLoss, imuNow;
    // If the window misses the frame time, the current IMU attitude counts as the identity, which
    // leaves atLoss * inverse(imuAtLoss). An all-zero attitude at loss, which has no inverse, is
    // likewise treated as the identity.
    bool covered;  // the window holds the frame time
    Q expected;
  };
  const Case cases[] = {
      {"IMU attitude unchanged", y20, x30, x30, true, y20},
      {"IMU turned", y20, I, z90, true, y20 * z90},
      {"IMU turned from a tilt", y20, x30, z90, true, y20 * x30.inverse() * z90},
      {"window misses the time", y20, x30, z90, false, y20 * x30.inverse()},
      {"no IMU attitude at loss", y20, Q(0, 0, 0, 0), z90, true, y20 * z90},
  };
  auto id = MakeIdRec();
  for (const Case& c : cases) {
    // The arrays are indexed from 0, so entry 1 belongs to the hand number 2 passed below.
    id->orientationAtLoss[1] = c.atLoss;
    id->imuOrientationAtLoss[1] = c.imuAtLoss;
    // The two samples lie at 495 and 505 around the frame time, or at 505 and 515, both after it.
    const double t = 500.0, from = c.covered ? t - 5.0 : t + 5.0;
    const std::vector<ImuFrame> window{Attitude(from, c.imuNow), Attitude(from + 10.0, c.imuNow)};
    const Eigen::Matrix3d R = id->LostOrientationPrior(2, t, window);
    EXPECT_TRUE(R.isApprox(c.expected.normalized().toRotationMatrix(), 1e-6)) << c.name;
  }
}

}  // namespace
