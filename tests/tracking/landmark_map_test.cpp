// Landmark map: creation, duplicates, revival, retirement, coverage, the IMU rotation gate, the
// epipolar check at small landmark counts, keyframe records and bundle-adjusted positions.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <sstream>

#include "orvelhmd_6dof/vslam_tracker.h"
#include "sim/stereo_rig.h"
#include "tests/tracking/tracker_test_support.h"

namespace orvel::test {
namespace {

// Checks how the tracker creates, follows, revives, retires and records landmarks by planting its
// state by hand and running one step at a time. A test takes a fresh fixture, which ties a tracker
// to a simulated stereo camera and one textured 640x480 image, builds frames and landmarks with
// the helpers, calls the step and reads the tracker's public fields. Passing one frame as both
// previous and current means no image motion, so landmarks stay where they were put. Many cases
// sit in pairs just inside and just outside a limit, so moving a limit in the tracker fails the
// matching pair.
struct MapFixture {
  sim::StereoRig rig;
  std::unique_ptr<VSLAM_StereoCamera> camera = CameraFromRig(rig);
  std::ostringstream out;
  // Built on a reference to out, so out has to be declared above it; members are constructed in
  // declaration order and destroyed in reverse.
  VSLAM_Tracker tracker{out};
  cv::Mat image = TexturedImage(640, 480, 3);

  // The tracker and the depth estimator get raw pointers to the camera, which the fixture keeps
  // owning. The camera is declared before the tracker and therefore outlives it. Both are in place
  // before Reset runs.
  MapFixture() {
    tracker.camera = camera.get();
    tracker.depthEstimator = std::make_unique<VSLAM_DepthEstimator>(camera.get());
    tracker.Reset();
  }
  double Fx() const { return camera->leftK.at<double>(0, 0); }
  // The principal point. A point straight ahead, (0, 0, z), projects here at any depth, which is
  // why tests pair this pixel with such points.
  cv::Point2f Centre() const {
    return {static_cast<float>(camera->leftK.at<double>(0, 2)),
            static_cast<float>(camera->leftK.at<double>(1, 2))};
  }
};

// A frame whose cluster representatives are the given (pixel, point) pairs, one keypoint each.
VSLAM_StereoFrame FrameWithRepresentatives(const MapFixture& fx,
                                           const std::vector<cv::Point2f>& pixels,
                                           const std::vector<Eigen::Vector3d>& points) {
  // Keypoints, depth flags, points and clusters are parallel lists: entry i of each describes the
  // same point, and cluster i names keypoint i. The points list must be at least as long as the
  // pixel list, since it is indexed without a check.
  VSLAM_StereoFrame f = HandFrame(fx.camera.get(), fx.image);
  for (size_t i = 0; i < pixels.size(); ++i) {
    f.keypoints.emplace_back(pixels[i], 10.0f);
    f.hasDepth.push_back(1);
    f.points.push_back(points[i]);
    f.clusters.push_back(
        {static_cast<int32_t>(i), static_cast<int32_t>(i), pixels[i].x, pixels[i].y});
  }
  return f;
}

VSLAM_Landmark MakeLandmark(int32_t id, cv::Point2f px, Eigen::Vector3d position, int32_t count) {
  // Fields not set here keep their defaults.
  VSLAM_Landmark l;
  l.id = id;
  l.x = px.x;
  l.y = px.y;
  l.position = position;
  l.observationCount = count;
  return l;
}

TEST(LandmarkMap, RepresentativeDepthDecidesCreation) {
  struct Case {
    double z;
    int created;
  };
  // The limit is inclusive: 0.39 m creates nothing and 0.40 m creates one landmark. Ids start at 0
  // in a fresh tracker, so nextLandmarkId doubles as the number created.
  for (const Case c : {Case{0.39, 0}, Case{0.40, 1}}) {
    SCOPED_TRACE(c.z);
    MapFixture fx;
    const VSLAM_StereoFrame f = FrameWithRepresentatives(fx, {fx.Centre()}, {{0.0, 0.0, c.z}});
    UpdateLandmarks(fx.tracker, f, f);
    EXPECT_EQ(fx.tracker.nextLandmarkId, c.created);
    EXPECT_EQ(fx.tracker.landmarks.size(), static_cast<size_t>(c.created));
  }
}

TEST(LandmarkMap, DuplicatesWithinThirtyPixelsKeepTheEarlierOnEqualCounts) {
  struct Case {
    float apart;
    std::vector<int32_t> ids;
  };
  // Both landmarks are born in the same update and so have equal counts. At 29 px apart id 1 is
  // dropped in favour of id 0; at 31 px both stay.
  for (const Case& c : {Case{29.0f, {0}}, Case{31.0f, {0, 1}}}) {
    SCOPED_TRACE(c.apart);
    MapFixture fx;
    const cv::Point2f a(300, 240), b(300 + c.apart, 240);
    const VSLAM_StereoFrame f = FrameWithRepresentatives(fx, {a, b}, {{0, 0, 1.0}, {0.1, 0, 1.0}});
    UpdateLandmarks(fx.tracker, f, f);
    std::vector<int32_t> ids;
    for (const auto& l : fx.tracker.landmarks) ids.push_back(l.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(LandmarkMap, RetiredLandmarkWithinFiveCentimetresIsRevived) {
  struct Case {
    double distance;
    int32_t id, count;
  };
  // The new representative is at (0, 0, 1) and the retired record is shifted sideways by the
  // distance. At 0.05 m the record returns with id 7 and its count goes from 5 to 6; at 0.051 m a
  // new landmark with id 0 and count 1 appears and the record stays in the pool.
  for (const Case c : {Case{0.05, 7, 6}, Case{0.051, 0, 1}}) {
    SCOPED_TRACE(c.distance);
    MapFixture fx;
    VSLAM_RetiredLandmark r;
    // Assigns just the landmark part of the record through its base class; the retirement fields
    // keep their defaults.
    static_cast<VSLAM_Landmark&>(r) = MakeLandmark(7, {100, 100}, {c.distance, 0, 1.0}, 5);
    fx.tracker.retiredLandmarks.push_back(r);
    const VSLAM_StereoFrame f = FrameWithRepresentatives(fx, {fx.Centre()}, {{0, 0, 1.0}});
    UpdateLandmarks(fx.tracker, f, f);
    ASSERT_EQ(fx.tracker.landmarks.size(), 1u);
    EXPECT_EQ(fx.tracker.landmarks[0].id, c.id);
    // Created or revived, then followed once.
    EXPECT_EQ(fx.tracker.landmarks[0].observationCount, c.count + 1);
    // A revived record leaves the pool at the next ageing.
    UpdateLandmarks(fx.tracker, f, f);
    EXPECT_EQ(fx.tracker.retiredLandmarks.size(), c.id == 7 ? 0u : 1u);
  }
}

TEST(LandmarkMap, RetirementNeedsThreeObservationsAndEvictsTheOldest) {
  MapFixture fx;
  // Two observations are too few to be worth keeping, so the landmark is dropped; the third makes
  // it eligible, and it enters the pool with age 0.
  RetireLandmark(fx.tracker, MakeLandmark(1, {0, 0}, {0, 0, 1}, 2));
  EXPECT_TRUE(fx.tracker.retiredLandmarks.empty());
  RetireLandmark(fx.tracker, MakeLandmark(2, {0, 0}, {0, 0, 1}, 3));
  ASSERT_EQ(fx.tracker.retiredLandmarks.size(), 1u);
  EXPECT_EQ(fx.tracker.retiredLandmarks[0].age, 0);

  // Removes landmark 2, so that the loop below fills the pool to exactly 256 records.
  fx.tracker.retiredLandmarks.clear();
  for (int i = 0; i < 256; ++i) {
    VSLAM_RetiredLandmark r;
    r.id = 100 + i;
    // Ages run from 0 to 49 except for record 40, id 140, at 90. It is the single oldest and sits
    // mid-list, so evicting the first or the last record instead would fail the test.
    r.age = (i == 40) ? 90 : i % 50;
    fx.tracker.retiredLandmarks.push_back(r);
  }
  RetireLandmark(fx.tracker, MakeLandmark(999, {0, 0}, {0, 0, 1}, 4));
  ASSERT_EQ(fx.tracker.retiredLandmarks.size(), 256u);
  for (const auto& r : fx.tracker.retiredLandmarks) EXPECT_NE(r.id, 140);
  EXPECT_EQ(fx.tracker.retiredLandmarks.back().id, 999);
}

TEST(LandmarkMap, TwoEmptyQuadrantsRequestARefresh) {
  struct Case {
    std::vector<cv::Point2f> pixels;
    bool refresh;
  };
  const std::vector<Case> cases = {
      {{{200, 150}, {200, 350}}, true},               // left half only
      {{{200, 150}, {200, 350}, {450, 150}}, false},  // one quadrant empty
      {{{200, 150}, {200, 350}, {450, 150}, {450, 350}}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixels.size());
    MapFixture fx;
    // Cleared beforehand so that a true value afterwards can only have been set by the update.
    fx.tracker.refreshLandmarks = false;
    for (size_t i = 0; i < c.pixels.size(); ++i) {
      fx.tracker.landmarks.push_back(
          MakeLandmark(static_cast<int32_t>(i), c.pixels[i], {0, 0, 1}, 1));
    }
    const VSLAM_StereoFrame f = HandFrame(fx.camera.get(), fx.image);
    UpdateLandmarks(fx.tracker, f, f);
    // All planted landmarks must survive the update; otherwise the coverage would be judged on a
    // different layout from the one in the case.
    EXPECT_EQ(fx.tracker.landmarks.size(), c.pixels.size());
    EXPECT_EQ(fx.tracker.refreshLandmarks, c.refresh);
  }
}

// One landmark at the image centre whose IMU-predicted position lies `offset` pixels from where
// the (unchanged) image shows it.
TEST(LandmarkMap, RotationGateWidensForNearLandmarks) {
  struct Case {
    double depth, offset;
    bool kept;
  };
  // At 3 m the gate lies between 10 and 10.5 px, at 0.5 m between 39.5 and 40.5 px, and at 0.25 m
  // even 100 px passes. Near points shift more in the image when the head moves sideways, which a
  // prediction from rotation alone cannot foresee.
  const std::vector<Case> cases = {{3.0, 10.0, true},
                                   {3.0, 10.5, false},
                                   {0.5, 39.5, true},
                                   {0.5, 40.5, false},
                                   {0.25, 100.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " m, " << c.offset << " px");
    MapFixture fx;
    fx.tracker.refreshLandmarks = false;
    fx.tracker.landmarks.push_back(MakeLandmark(1, fx.Centre(), {0, 0, c.depth}, 1));
    const VSLAM_StereoFrame a = HandFrame(fx.camera.get(), fx.image);
    // Turning by this angle about the vertical axis moves the centre pixel by Fx * tan(angle),
    // which is the wanted offset. With a focal length of 240 px, 10 px would take about 2.4
    // degrees.
    const double angle = std::atan(c.offset / fx.Fx());
    const Eigen::Quaterniond turned(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()));
    const VSLAM_StereoFrame f =
        HandFrame(fx.camera.get(), fx.image, Eigen::Matrix4d::Identity(), turned);
    UpdateLandmarks(fx.tracker, a, f);
    EXPECT_EQ(fx.tracker.landmarks.size(), c.kept ? 1u : 0u);
  }
}

// Landmarks followed across a two-pixel image shift: whatever their count, the epipolar check
// neither crashes nor rejects them (below 15 points it is not run).
TEST(LandmarkMap, EpipolarCheckAtSmallLandmarkCounts) {
  for (const size_t n : {1u, 6u, 7u, 10u, 14u, 15u, 30u}) {
    SCOPED_TRACE(n);
    MapFixture fx;
    fx.tracker.refreshLandmarks = false;
    // Seeded with the count, so a given count gets the same layout on each run.
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> angle(0, 2 * std::numbers::pi), radius(20, 250),
        depth(1.0, 2.5);
    for (size_t i = 0; i < n; ++i) {
      const double a = angle(rng), r = radius(rng), z = depth(rng);
      const cv::Point2f px(static_cast<float>(320 + r * std::cos(a)),
                           static_cast<float>(240 + r * std::sin(a)));
      // The position is the pixel projected back to depth z with centre (320, 240) and focal
      // length 240 px, so the two agree: pixel (560, 240) at 1.5 m gives (1.5, 0, 1.5).
      fx.tracker.landmarks.push_back(MakeLandmark(
          static_cast<int32_t>(i), px, {(px.x - 320) * z / 240, (px.y - 240) * z / 240, z}, 1));
    }
    const VSLAM_StereoFrame a = HandFrame(fx.camera.get(), fx.image);
    const VSLAM_StereoFrame f = HandFrame(fx.camera.get(), Shifted(fx.image, 2.0));
    ASSERT_NO_THROW(UpdateLandmarks(fx.tracker, a, f));
    EXPECT_EQ(fx.tracker.landmarks.size(), n);
    // Planted with a count of 1, so 2 means followed exactly once.
    for (const auto& l : fx.tracker.landmarks) EXPECT_EQ(l.observationCount, 2);
  }
}

// Every tenth observation feeds the depth estimator, when there is one; without one the landmark
// update runs all the same.
TEST(LandmarkMap, UpdateRunsWithoutADepthEstimator) {
  for (const bool withEstimator : {true, false}) {
    SCOPED_TRACE(withEstimator);
    MapFixture fx;
    if (!withEstimator) fx.tracker.depthEstimator.reset();
    fx.tracker.refreshLandmarks = false;
    fx.tracker.landmarks.push_back(MakeLandmark(4, fx.Centre(), {0, 0, 2.8}, 1));
    const VSLAM_StereoFrame f = HandFrame(fx.camera.get(), fx.image);
    UpdateLandmarks(fx.tracker, f, f);
    EXPECT_EQ(fx.tracker.landmarks.size(), 1u);
    EXPECT_EQ(fx.tracker.observationCounter, 1);
    // The track exists after a single observation, so feeding starts with the first one and does
    // not wait for the tenth. The check is skipped without an estimator, as the pointer is then
    // null.
    if (withEstimator) {
      EXPECT_EQ(fx.tracker.depthEstimator->tracks.count(4), 1u);
    }
  }
}

TEST(LandmarkMap, KeyframeNeedsTenLandmarksOneForEachCell) {
  struct Case {
    int landmarks;
    size_t keyframes;
  };
  // With nine landmarks in separate cells the list still holds ten entries, because of the extra
  // one added below. No keyframe results, so the minimum applies to the landmarks left after
  // selection, not to the list's length.
  for (const Case c : {Case{9, 0}, Case{10, 1}}) {
    SCOPED_TRACE(c.landmarks);
    MapFixture fx;
    // Distinct values, so the checks below can tell that the prior's motion variance and gyro mean
    // end up in the keyframe.
    fx.tracker.imuPrior.motionVariance = 0.25;
    fx.tracker.imuPrior.gyroMean = 12.0;
    std::vector<VSLAM_Landmark> list;
    for (int i = 0; i < c.landmarks; ++i) {
      // One per grid cell, and a weaker second one in the first cell.
      list.push_back(
          MakeLandmark(i, {40.0f + 80.0f * (i % 8), 40.0f + 80.0f * (i / 8)}, {0.1 * i, 0, 1}, 5));
    }
    // Shares the 80 px cell of landmark 0 at (40, 40) and loses to it, having 2 observations
    // against 5.
    list.push_back(MakeLandmark(50, {45, 45}, {0, 0, 1}, 2));
    VSLAM_StereoFrame reference = HandFrame(fx.camera.get(), fx.image, Translation({0.5, 0, 0}));
    InsertKeyframe(fx.tracker, 12.5, reference, list);
    ASSERT_EQ(fx.tracker.keyframes.size(), c.keyframes);
    // Calling back() on an empty queue is undefined, so the case without a keyframe ends here.
    if (c.keyframes == 0) continue;
    const VSLAM_Keyframe& k = fx.tracker.keyframes.back();
    EXPECT_EQ(k.timestamp, 12.5);
    EXPECT_EQ(k.pose, reference.pose);
    ASSERT_EQ(k.landmarkIds.size(), 10u);
    EXPECT_EQ(k.points.size(), 10u);
    EXPECT_EQ(k.observations.size(), 10u);
    for (uint64_t id : k.landmarkIds) EXPECT_NE(id, 50u);
    EXPECT_EQ(k.accVariance, 0.25);
    EXPECT_EQ(k.gyroMean, 12.0);
  }
}

TEST(LandmarkMap, KeyframeQueueHoldsTenAndSelectionThirty) {
  MapFixture fx;
  std::vector<VSLAM_Landmark> list;
  // Fills all 8 x 6 = 48 cells of 80 px, so the 30 selected below is a cap and not a shortage of
  // occupied cells.
  for (int i = 0; i < 48; ++i) {
    list.push_back(
        MakeLandmark(i, {40.0f + 80.0f * (i % 8), 40.0f + 80.0f * (i / 8)}, {0, 0, 1}, 1));
  }
  EXPECT_EQ(SelectKeyframeLandmarks(list, 640, 480).size(), 30u);
  const VSLAM_StereoFrame reference = HandFrame(fx.camera.get(), fx.image);
  // Timestamps 0 to 11 go in and ten fit, so 0 and 1 fall out at the front and 2 becomes the
  // oldest.
  for (int i = 0; i < 12; ++i) InsertKeyframe(fx.tracker, i, reference, list);
  ASSERT_EQ(fx.tracker.keyframes.size(), 10u);
  EXPECT_EQ(fx.tracker.keyframes.front().timestamp, 2.0);
}

TEST(LandmarkMap, BundleAdjustedPositionsReplaceListedLandmarks) {
  MapFixture fx;
  fx.tracker.landmarks = {MakeLandmark(1, {0, 0}, {0, 0, 1}, 3),
                          MakeLandmark(2, {0, 0}, {0, 0, 2}, 3)};
  VSLAM_RetiredLandmark r;
  static_cast<VSLAM_Landmark&>(r) = MakeLandmark(3, {0, 0}, {0, 0, 3}, 3);
  fx.tracker.retiredLandmarks = {r};
  // A copy, because the tracker changes its landmarks in place.
  const auto before = fx.tracker.landmarks;

  // 5 points, 4 ids: the message, and nothing changes.
  fx.tracker.UpdateTrackPoints3D({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}},
                                 {1, 2, 3, 4});
  // Compares the whole stream, so any earlier output from the tracker would fail this too.
  EXPECT_EQ(fx.out.str(), "UpdateTrackPoints3D: サイズ不一致エラー\n");
  EXPECT_EQ(fx.tracker.landmarks[0].position, before[0].position);
  EXPECT_EQ(fx.tracker.landmarks[1].position, before[1].position);
  EXPECT_EQ(fx.tracker.retiredLandmarks[0].position, Eigen::Vector3d(0, 0, 3));

  // A repeated id keeps its last point; retired records are updated too; unknown ids are ignored.
  fx.tracker.UpdateTrackPoints3D({{9, 9, 9}, {1, 1, 1}, {3, 3, 3}, {7, 7, 7}}, {1, 1, 3, 42});
  EXPECT_EQ(fx.tracker.landmarks[0].position, Eigen::Vector3d(1, 1, 1));
  EXPECT_EQ(fx.tracker.landmarks[1].position, before[1].position);
  EXPECT_EQ(fx.tracker.retiredLandmarks[0].position, Eigen::Vector3d(3, 3, 3));
  // A new position leaves the observation count as it was.
  EXPECT_EQ(fx.tracker.landmarks[0].observationCount, 3);
}

TEST(LandmarkMap, RobustClusterDepth) {
  // An empty cluster gives 0 instead of failing.
  EXPECT_EQ(RobustClusterDepth({}), 0.0);
  EXPECT_EQ(RobustClusterDepth({1.5, 1.5, 1.5}), 1.5);  // no spread: the median
  // The far outlier gets no weight; the rest are weighted towards the median.
  const double d = RobustClusterDepth({1.0, 1.02, 1.04, 1.06, 3.0});
  // The median is 1.04 and the mean of the four near values is 1.03, while a plain mean of all
  // five would be about 1.42.
  EXPECT_GT(d, 1.02);
  EXPECT_LT(d, 1.04);
}

TEST(LandmarkMap, ClusterRepresentativeTakesTheClusterDepth) {
  MapFixture fx;
  VSLAM_StereoFrame f = HandFrame(fx.camera.get(), fx.image);
  // A patch of four points at about 1 m (the strongest at 1.04 m) and a lone point at 1.5 m.
  const std::vector<Eigen::Vector3d> points = {
      {0, 0, 1.0}, {0.02, 0, 1.02}, {0, 0.02, 1.04}, {0.02, 0.02, 1.01}, {0.5, 0.5, 1.5}};
  for (size_t i = 0; i < points.size(); ++i) {
    // Pixels are evenly spaced at 50 px, so no gap in the image sets the fifth point apart; its
    // distance in space does.
    cv::KeyPoint k(cv::Point2f(100.0f + 50 * i, 100), 10.0f);
    k.response = (i == 2) ? 0.5f : 0.1f;
    f.keypoints.push_back(k);
    f.hasDepth.push_back(1);
    f.points.push_back(points[i]);
  }
  const auto reps = ClusterRepresentatives(fx.tracker, f);
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(reps[0].keypointIndex, 2);
  // The strongest keypoint represents the patch, but its own depth of 1.04 m is overwritten in the
  // frame by the cluster's depth. The frame passed in is therefore modified.
  EXPECT_NEAR(f.points[2].z(), RobustClusterDepth({1.0, 1.02, 1.04, 1.01}), 1e-12);
  EXPECT_EQ(reps[1].keypointIndex, 4);
  EXPECT_EQ(reps[1].x, 300.0f);
}

}  // namespace
}  // namespace orvel::test
