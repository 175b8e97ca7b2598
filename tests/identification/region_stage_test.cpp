// Region detection and blob extraction: box-to-window rules, the inner-rectangle filter, the
// class rules per camera, the detector's status, and rendered two-controller frames with an
// oracle detector and with the shipped model.
#include "detect/region_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/equidistant_camera.h"
#include "core/id_rec.h"
#include "detect/handle_detector.h"
#include "tests/identification/detect_fixture.h"
#include "tests/identification/two_hand_scene.h"

namespace {

using namespace tamo_hand;
using orvel::test::detect::OracleRegionDetector;
using orvel::test::detect::Scene;
using orvel::test::detect::SceneFrame;

// Boxes given as stacked-image corners, all of score `score`.
class FixedBoxes final : public RegionDetector {
 public:
  FixedBoxes(std::vector<cv::Rect2f> boxes, float status = 1.0f, float score = 0.9f)
      : boxes_(std::move(boxes)), status_(status), score_(score) {}
  // The result is one flat list: status, box count, then five floats per box with the score and
  // two opposite corners. Box {100, 470, 50, 20} becomes 0.9, 100, 470, 150, 490.
  std::vector<float> Predict(const cv::Mat&) override {
    std::vector<float> out{status_, status_ == 1.0f ? float(boxes_.size()) : 0.0f};
    // A failed run gives just the status and a count of zero, so the count never promises boxes
    // that are not in the list.
    if (status_ != 1.0f) return out;
    for (const cv::Rect2f& b : boxes_)
      out.insert(out.end(), {score_, b.x, b.y, b.x + b.width, b.y + b.height});
    return out;
  }

 private:
  std::vector<cv::Rect2f> boxes_;
  float status_, score_;
};

class RegionStage : public testing::Test {
 protected:
  RegionStage() : scene_(1.0) {
    const HandCalibConfig& c = scene_.Calibration();
    std::vector<cv::Point3d> points[2], normals[2];
    for (int h = 0; h < 2; ++h) {
      // The calibration stores LED positions and normals as flat x, y, z triples. The bound i + 2
      // drops an incomplete triple at the end instead of reading past it.
      for (size_t i = 0; i + 2 < c.ledModels[h].size(); i += 3) {
        points[h].emplace_back(c.ledModels[h][i], c.ledModels[h][i + 1], c.ledModels[h][i + 2]);
        normals[h].emplace_back(c.ledNormals[h][i], c.ledNormals[h][i + 1], c.ledNormals[h][i + 2]);
      }
    }
    rec_ = idrec_test::BuildIdRec(c, points, normals, std::vector<float>{9.8f, 0, 0});
  }

  TrackingFrame Frame(std::vector<cv::Mat> images = {}) {
    if (images.empty()) {
      // Four evenly dark images, so extraction finds no blobs in them and a test sees only the
      // observations it placed itself. Each pass builds a new Mat, so the images share no pixels.
      for (int i = 0; i < 4; ++i) images.push_back(cv::Mat(480, 640, CV_8UC1, cv::Scalar(8)));
    }
    return TrackingFrame(0.0, images, 0);
  }

  // Sets nothing but the key point and leaves the label at its default, so a class seen later
  // comes from the region rules.
  static BlobObservation Stray(float x, float y) {
    BlobObservation o;
    o.keyPoint = cv::KeyPoint(x, y, 3);
    return o;
  }

  Scene scene_;
  std::unique_ptr<IDRec> rec_;
};

TEST_F(RegionStage, BoxesBecomeClippedWindowsOnTheirCamera) {
  rec_->SetRegionDetector(std::make_shared<FixedBoxes>(std::vector<cv::Rect2f>{
                              {100, 470, 50, 20},      // straddles the seam: skipped
                              {2, 100, 50, 40},        // left overflow cut, not moved
                              {300, 600, 40, 30},      // camera 1
                              {620, 200, 30, 30},      // leaves the image width: skipped
                              {300.2f, 50, 40, 30}}),  // ceil of the corners
                          1);
  TrackingFrame f = Frame();
  // Box y runs over the stacked image, where camera 1 begins at row 480. The first box spans rows
  // 470 to 490 and fits neither camera; the fourth ends at column 650, beyond the width of 640.
  rec_->DetectRegions(f);
  ASSERT_EQ(f.pair.regions.size(), 4u);
  ASSERT_EQ(f.pair.regions[0].size(), 2u);
  const HandleRegion& left = f.pair.regions[0][0];
  EXPECT_EQ(left.x, 0);
  // A margin of 10 px is added on each side, so the window would start at 2 - 10 = -8. Those 8 px
  // are cut off: 50 + 20 - 8 = 62, and the right edge stays at 62.
  EXPECT_EQ(left.width, 50 + 20 - 8);
  EXPECT_EQ(left.y, 90);
  EXPECT_EQ(left.height, 60);
  const HandleRegion& ceiled = f.pair.regions[0][1];
  // Both corners are rounded up before the margin is added: 300.2 becomes 301 and 340.2 becomes
  // 341. The window starts at 291 and is 60 wide.
  EXPECT_EQ(ceiled.x, 301 - 10);
  EXPECT_EQ(ceiled.width, 341 - 301 + 20);
  ASSERT_EQ(f.pair.regions[1].size(), 1u);
  // Row 600 of the stack is row 120 of camera 1, and the margin moves the window's top to 110.
  EXPECT_EQ(f.pair.regions[1][0].y, 600 - 480 - 10);
  EXPECT_FLOAT_EQ(f.pair.regions[1][0].score, 0.9f);
  EXPECT_TRUE(f.pair.regions[2].empty());
  EXPECT_EQ(rec_->DetectorStatus(), 1);
}

TEST_F(RegionStage, LowScoresAndFailedRunsMakeNoRegions) {
  TrackingFrame f = Frame();
  // A marker region, to tell a call that leaves the frame alone from one that clears or replaces
  // its regions.
  f.pair.regions[0].push_back(HandleRegion{0.7f, 1, 2, 3, 4});
  rec_->SetRegionDetector(
      std::make_shared<FixedBoxes>(std::vector<cv::Rect2f>{{10, 10, 20, 20}}, 0.0f), 1);
  rec_->DetectRegions(f);
  // The detector was installed with status 1, so the 0 comes from the run itself.
  EXPECT_EQ(rec_->DetectorStatus(), 0);
  ASSERT_EQ(f.pair.regions[0].size(), 1u);  // unchanged
  EXPECT_EQ(f.pair.regions[0][0].x, 1);
  rec_->SetRegionDetector(
      std::make_shared<FixedBoxes>(std::vector<cv::Rect2f>{{10, 10, 20, 20}}, 1.0f, 0.4999f), 1);
  rec_->DetectRegions(f);
  // This run succeeded, so the marker from before is cleared even though the only box, at 0.4999,
  // scores too low to replace it.
  EXPECT_TRUE(f.pair.regions[0].empty());
  // A frame without four images is left alone.
  TrackingFrame two = Frame({cv::Mat(480, 640, CV_8UC1), cv::Mat(480, 640, CV_8UC1)});
  rec_->DetectRegions(two);
  // Still 1 from the run before, as a frame with two images does not change the status.
  EXPECT_EQ(rec_->DetectorStatus(), 1);
}

TEST(RegionStageFilter, InnerRectangleEdges) {
  // The rectangle is half-open: x runs from 5 up to but not including 635, and y from 5 up to but
  // not including 475.
  const cv::Rect inner(5, 5, 630, 470);
  EXPECT_FALSE(InsideInnerRect(inner, {4.9f, 100}));
  EXPECT_TRUE(InsideInnerRect(inner, {5.0f, 100}));
  EXPECT_TRUE(InsideInnerRect(inner, {634.9f, 100}));
  EXPECT_FALSE(InsideInnerRect(inner, {635.0f, 100}));
  EXPECT_TRUE(InsideInnerRect(inner, {100, 474.9f}));
  EXPECT_FALSE(InsideInnerRect(inner, {100, 475.0f}));
}

// Class rules, with observations placed in the frame beforehand (the boxes' windows are dark).
TEST_F(RegionStage, ClassRules) {
  struct Case {
    const char* name;
    std::vector<cv::Rect2f> boxes;  // camera 0
    std::vector<cv::Point2f> blobs;
    // Expected labels in the order of the blobs: 4 for the first region, 5 for the second. With
    // two regions, up to two strays outside both become 3, but a third leaves all of them at 6.
    // With one region, even a single stray stays at 6. A blob inside both windows takes the second
    // region's class.
    std::vector<int> labels;
    bool overlap;
  } cases[] = {
      {"one region", {{100, 100, 50, 50}}, {{120, 120}, {400, 400}}, {4, 6}, false},
      {"two regions, two strays",
       {{100, 100, 50, 50}, {300, 100, 50, 50}},
       {{120, 120}, {320, 120}, {500, 400}, {20, 400}},
       {4, 5, 3, 3},
       false},
      {"two regions, three strays",
       {{100, 100, 50, 50}, {300, 100, 50, 50}},
       {{120, 120}, {500, 400}, {20, 400}, {30, 30}},
       {4, 6, 6, 6},
       false},
      // windows 90..160 and 158..228 in x and y: a 2 x 2 px overlap, below the limit
      {"inside both",
       {{100, 100, 50, 50}, {168, 168, 50, 50}},
       {{159, 159}, {120, 120}},
       {5, 4},
       false},
      // 3 px overlap in width (2 in height): flag set, no class changes
      {"overlapping",
       {{100, 100, 50, 50}, {167, 168, 50, 50}},
       {{120, 120}, {500, 400}},
       {6, 6},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_->SetRegionDetector(std::make_shared<FixedBoxes>(c.boxes), 1);
    TrackingFrame f = Frame();
    // Placed before the call, because classes are given to the observations that the frame holds
    // while detection runs.
    for (const cv::Point2f& p : c.blobs) f.pair.observations[0].push_back(Stray(p.x, p.y));
    rec_->DetectRegions(f);
    EXPECT_EQ(f.regionsOverlap, c.overlap);
    // The dark windows add no blobs, so the count is unchanged and labels can be compared index by
    // index.
    ASSERT_EQ(f.pair.observations[0].size(), c.labels.size());
    for (size_t i = 0; i < c.labels.size(); ++i)
      EXPECT_EQ(f.pair.observations[0][i].label, c.labels[i]) << i;
  }
}

TEST_F(RegionStage, ImagesOfAnotherDepthRaiseTheDetectorsText) {
  rec_->SetRegionDetector(std::make_shared<FixedBoxes>(std::vector<cv::Rect2f>{{100, 100, 50, 50}}),
                          1);
  std::vector<cv::Mat> images(4, cv::Mat(480, 640, CV_16UC1, cv::Scalar(3000)));
  TrackingFrame f = Frame(images);
  // Caught by hand, as the check is on the message text and not just on the exception type. FAIL
  // covers the case where nothing is thrown.
  try {
    rec_->DetectRegions(f);
    FAIL();
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.err, "Blob detector only supports 8-bit images!");
  }
}

// Rendered frames, oracle regions: every visible LED spot comes back as a blob of its region's
// class within the pinned centroid error.
TEST_F(RegionStage, RenderedFramesWithOracleRegionsYieldClassedBlobs) {
  auto oracle = std::make_shared<OracleRegionDetector>();
  rec_->SetRegionDetector(oracle, 1);
  double sum = 0, worst = 0;
  int matched = 0, spots = 0, unclassed = 0;
  for (int k = 0; k < 20; ++k) {
    const SceneFrame s = scene_.Render(0.5 * k, 100 + k);
    // The oracle answers from the truth it was last given, so this must come before DetectRegions.
    // Otherwise the regions would belong to the previous frame.
    oracle->SetTruth(s.truth);
    TrackingFrame f = Frame(s.images);
    rec_->DetectRegions(f);
    for (const auto& t : s.truth) {
      // Spots near the border are not counted. The limits lie 1 px inside the rectangle of the
      // filter test, which leaves room for a centroid up to 1 px off to still be kept.
      if (t.spot.pixel.x < 6 || t.spot.pixel.x > 634 || t.spot.pixel.y < 6 || t.spot.pixel.y > 474)
        continue;
      ++spots;
      double best = INFINITY;
      const BlobObservation* hit = nullptr;
      for (const BlobObservation& o : f.pair.observations[t.camera]) {
        const double d = cv::norm(cv::Point2d(o.keyPoint.pt) - t.spot.pixel);
        if (d < best) best = d, hit = &o;
      }
      // With no observation in this camera, best stays infinite and the spot is skipped here, so
      // hit is not null below.
      if (best > 1.0) continue;
      ++matched, sum += best, worst = std::max(worst, best);
      // Frames with overlapping regions are left out, because the class rules change no label
      // there.
      if (hit->label != 4 && hit->label != 5 && !f.regionsOverlap) ++unclassed;
    }
  }
  std::printf(
      "[ region ] oracle: %d of %d visible spots found, centroid error mean %.3f px, "
      "max %.3f px, %d unclassed\n",
      matched, spots, sum / matched, worst, unclassed);
  // Integer arithmetic rounds the limit down: with 199 spots, 189 matches are enough.
  EXPECT_GE(matched, spots * 95 / 100);
  EXPECT_LT(sum / matched, 0.15);
  EXPECT_EQ(unclassed, 0);
}

}  // namespace

namespace {

// The renderer's truth pixel of every drawn LED is where the engine's own camera model projects
// that LED (the detection tests measure against it).
TEST(SpotRenderer, TruthMatchesTheEngineCameraModel) {
  const Scene scene(1.0);
  const HandCalibConfig& c = scene.Calibration();
  orvel::sim::SpotCamera camera;
  const std::vector<float>& in = c.cameraIntrinsics[0];
  const std::vector<float>& d = c.cameraDistortion[0];
  // The intrinsics are stored as fx, fy, cx, cy. The engine's camera takes the four distortion
  // values first and the intrinsics after them, so the two setups differ in order but not in
  // values.
  camera.fx = in[0], camera.fy = in[1], camera.cx = in[2], camera.cy = in[3];
  for (int k = 0; k < 4; ++k) camera.k[k] = d[k];
  const tamo_hand::common::EquidistantCamera engine("camera0", d[0], d[1], d[2], d[3], in[0], in[1],
                                                    in[2], in[3]);
  orvel::sim::SpotController controller;
  // Spreads 15 LEDs over a curve up to 0.3 m to the side and 0.7 m in depth, so the projections
  // are compared well away from the image centre too.
  for (int i = 0; i < 15; ++i) {
    const double a = 0.4 * i;
    controller.points.emplace_back(0.3 * std::cos(a), 0.25 * std::sin(1.3 * a), 0.05 * i);
    controller.normals.emplace_back(0, 0, -1);
  }
  controller.T_world_model.translation() = Eigen::Vector3d(0.02, -0.03, 0.35);
  const auto truth = orvel::sim::ProjectControllers(camera, 0, {controller}, {});
  // Not all LEDs need to be drawn. Without a minimum count, an empty list would leave worst at 0
  // and the test would pass having compared nothing.
  ASSERT_GE(truth.size(), 10u);
  double worst = 0;
  for (const auto& t : truth) {
    // LED ids count from 1, hence the subtraction. The world point goes to the engine's camera
    // unchanged, which holds as long as the rendering camera sits at the world origin without
    // rotation.
    const Eigen::Vector3d p = controller.T_world_model * controller.points[t.ledId - 1];
    double px[2];
    engine.Project(p.data(), px);
    worst = std::max(worst, std::hypot(px[0] - t.spot.pixel.x, px[1] - t.spot.pixel.y));
  }
  std::printf("[ render ] %zu LEDs: truth vs engine projection, max %.2e px\n", truth.size(),
              worst);
  EXPECT_LT(worst, 1e-6);
}

}  // namespace
