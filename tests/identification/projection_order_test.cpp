// The global projection check and the blob ordering: visible LEDs, the stored camera pose, the
// wide-spread list, the console line, uncalibrated slots, ring and principal-axis orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <random>

#include "idrec_fixture.h"

namespace {

using namespace tamo_hand;
using idrec_test::Scene;

// LED models in which LED k of both hands sits at points[k] with normal normals[k]; the rest
// face away from a camera on the +z axis (normal +z at z = 0.5: 0 degrees, not visible).
struct Model {
  std::vector<cv::Point3d> points[2], normals[2];
  Model() {
    for (int h = 0; h < 2; ++h) {
      // Every LED starts out invisible, so a test sees only those it places with Set.
      points[h].assign(15, cv::Point3d(0, 0, 0.5));
      normals[h].assign(15, cv::Point3d(0, 0, 1));
    }
  }
  // LED ids run from 1 to 15 and are stored at id - 1; an id of 0 would wrap to a huge index. Both
  // hands get the same LED, so a test may use either hand number.
  void Set(int id, cv::Point3d p, cv::Point3d n) {
    for (int h = 0; h < 2; ++h) {
      points[h][size_t(id - 1)] = p;
      normals[h][size_t(id - 1)] = n;
    }
  }
};

// Hand numbers are 1 or 2, while camera indices start at 0. With the default identity pose, camera
// 0 sits at the model's origin, so model coordinates can be read directly as camera coordinates.
TrackingFrame HandFrame(int hand, int camera, const PoseVec7& cameraInHand = IdentityPoseVec7()) {
  TrackingFrame f = idrec_test::FourSlotFrame();
  f.handNumber = hand;
  f.cameraIndex = camera;
  f.state.cameraInHand = cameraInHand;
  return f;
}

std::string Project(IDRec& id, TrackingFrame& f) {
  // Googletest allows one stdout capture at a time, so the call and the matching read must stay
  // paired.
  testing::internal::CaptureStdout();
  id.ProjectHandModel(f);
  return testing::internal::GetCapturedStdout();
}

TEST(GlobalProjection, ViewAngleDecidesVisibilityAndTheConsoleLineCountsMapEntries) {
  // LEDs 1 and 2 lie on the optical axis, where the view ray is +z, so the angle depends on the
  // normal alone. 69 degrees is just under the driver's minimum of 70.
  const double a69 = 69.0 * M_PI / 180.0;
  Model m;
  m.Set(1, {0, 0, 0.5}, {1, 0, 0});                          // 90 degrees: visible
  m.Set(2, {0, 0, 0.5}, {std::sin(a69), 0, std::cos(a69)});  // 69 degrees: not
  m.Set(3, {0, 0.01, 0.5}, {0, 0, -1});                      // facing the camera
  auto id = idrec_test::MakeIdRec(m.points, m.normals);
  EXPECT_NEAR(id->LedViewAngleAt(1, QuatTransformation(), 1), 90.0f, 0.2f);
  EXPECT_NEAR(id->LedViewAngleAt(1, QuatTransformation(), 2), 69.0f, 1e-4f);

  TrackingFrame f = HandFrame(1, 0);
  // Two visible LEDs are enough to trigger the line, while the three further down are not.
  EXPECT_EQ(Project(*id, f), "INFO=Proj2D is less||num=2\n");
  const auto& map = f.predictedLeds[0];
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.count(1) && map.count(3));
  EXPECT_EQ(f.predictedLedsCopy[0].size(), 2u);
  const ProjectedLed& led = map.at(3);
  EXPECT_EQ(led.pixel, led.shiftedPixel);
  // The normalized y is 0.01 / 0.5 = 0.02.
  EXPECT_NEAR(led.normalized.y, 0.02f, 1e-6f);
  // The ray to LED 3 tilts by atan(0.02), about 1.15 degrees, so its angle to the opposing normal
  // is about 178.85 rather than 180.
  EXPECT_NEAR(led.viewAngle, 180.0 - std::atan(0.02) * 180.0 / M_PI, 1e-3);
  EXPECT_EQ(led.modelPoint, Eigen::Vector3d(0, 0.01, 0.5));
  // The pixel is the camera model's projection of the point.
  const auto& k = Scene().calib.cameraIntrinsics[0];
  // The point has x = 0, so its pixel column is the principal point's, and its positive y puts it
  // below the centre row.
  EXPECT_NEAR(led.pixel.x, k[2], 0.01);
  EXPECT_GT(led.pixel.y, k[3] + 1.0f);

  // A third visible LED: no console line.
  m.Set(4, {0, -0.01, 0.5}, {0, 0, -1});
  // The LED models are an input of construction, so the changed set is given to a new driver.
  auto id3 = idrec_test::MakeIdRec(m.points, m.normals);
  TrackingFrame g = HandFrame(1, 0);
  EXPECT_EQ(Project(*id3, g), "");
  EXPECT_EQ(g.predictedLeds[0].size(), 3u);
  EXPECT_TRUE(id3->wideSpreadCameras[0].empty());
}

TEST(GlobalProjection, StoredCameraPoseAndCameraOneExtrinsic) {
  auto id = idrec_test::MakeIdRec();
  const QuatTransformation T_GP_C0(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1, 0.1).normalized())),
      Eigen::Vector3d(0.02, -0.05, -0.4));
  for (int c : {0, 1}) {
    TrackingFrame f = HandFrame(2, c, TransformationToPoseVec7(T_GP_C0));
    Project(*id, f);
    // Camera 0 is the reference and needs no extrinsic; camera 1 uses entry 0, so the list is
    // indexed by camera number minus one.
    const QuatTransformation E = c == 0 ? QuatTransformation() : id->cameraToCamera[0];
    // The frame stores the camera pose in the hand's system, whereas projecting needs model points
    // in the camera's, hence the inverse of the chained pose.
    const QuatTransformation expected = (T_GP_C0 * E).Inverse();
    const QuatTransformation stored = PoseVec7ToTransformation(f.cameraFromModel[size_t(c)]);
    EXPECT_LT((stored.Position() - expected.Position()).norm(), 1e-6) << c;
    EXPECT_LT(stored.Rotation().angularDistance(expected.Rotation()), 1e-6) << c;
    // Every mapped LED is where the rendered scene puts it for that pose.
    const auto truth = engine_test::ProjectLeds(Scene(), 2, c, stored);
    // An empty map would let the loop below pass without comparing anything.
    ASSERT_FALSE(f.predictedLeds[size_t(c)].empty());
    for (const auto& [lid, led] : f.predictedLeds[size_t(c)]) {
      // The renderer and the driver decide visibility separately, so only LEDs that both report
      // are compared.
      if (!truth.count(lid)) continue;
      EXPECT_LT(cv::norm(led.pixel - truth.at(lid).pixel), 0.01)
          << "camera " << c << " LED " << lid;
    }
  }
}

TEST(GlobalProjection, WideSpreadCameraListedOnce) {
  Model m;
  // At depth 0.5, x = -0.9 and x = 0.9 give normalized coordinates of -1.8 and 1.8, far apart in
  // the image. The rays are steep, but the angle to the normal is still about 119 degrees, so the
  // LEDs count as visible.
  m.Set(1, {-0.9, 0, 0.5}, {0, 0, -1});
  m.Set(2, {0.9, 0, 0.5}, {0, 0, -1});
  m.Set(3, {0.9, 0.1, 0.5}, {0, 0, -1});
  auto id = idrec_test::MakeIdRec(m.points, m.normals);
  TrackingFrame f = HandFrame(1, 0);
  Project(*id, f);
  const auto& map = f.predictedLeds[0];
  ASSERT_EQ(map.size(), 3u);
  // Two pairs are far apart, (1, 2) and (1, 3), so a check that added the camera once per pair
  // would list it twice.
  EXPECT_GT(cv::norm(map.at(2).pixel - map.at(1).pixel), 541.0);
  EXPECT_GT(cv::norm(map.at(3).pixel - map.at(1).pixel), 541.0);
  // The outer index is the hand number minus one.
  EXPECT_EQ(id->wideSpreadCameras[0], std::vector<int>{0});
  EXPECT_TRUE(id->wideSpreadCameras[1].empty());
}

TEST(GlobalProjection, UncalibratedSlotsAndBrokenPosesGiveEmptyMaps) {
  auto id = idrec_test::MakeIdRec();
  // head.yaml's slots 2 and 3 carry zero intrinsics: their maps stay empty (not every pixel at 0,
  // 0).
  for (int c : {2, 3}) {
    TrackingFrame f = HandFrame(1, c, PoseVec7{0, 0, -0.4f, 1, 0, 0, 0});
    // A map that was merely skipped would keep this entry and pass off an old LED as a current
    // one.
    f.predictedLeds[size_t(c)][7] = ProjectedLed{};  // left over from an earlier call
    Project(*id, f);
    EXPECT_TRUE(f.predictedLeds[size_t(c)].empty()) << c;
    EXPECT_TRUE(f.predictedLedsCopy[size_t(c)].empty()) << c;
  }
  // A pose that is not finite projects nowhere.
  TrackingFrame f = HandFrame(1, 0, PoseVec7{NAN, 0, 0.4f, 1, 0, 0, 0});
  EXPECT_EQ(Project(*id, f), "INFO=Proj2D is less||num=0\n");
  EXPECT_TRUE(f.predictedLeds[0].empty());
  // Bad hand numbers and camera indices are ignored.
  TrackingFrame g = HandFrame(3, 0);
  Project(*id, g);
  TrackingFrame h = HandFrame(1, 9);
  Project(*id, h);
  EXPECT_TRUE(g.predictedLeds[0].empty());
}

// A one-camera frame holding the given key points (sizes 1 unless given) as the hand's blobs.
TrackingFrame Points(const std::vector<cv::Point2f>& pts, const std::vector<float>& sizes = {}) {
  TrackingFrame f(0.0, std::vector<cv::Mat>(1), 1);
  f.cameraIndex = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    f.handKeypoints[0].emplace_back(pts[i], sizes.empty() ? 1.0f : sizes[i]);
    // The offset of 1000 and the factor of 0.001 mark the companion lists, so a test can tell
    // whether each entry still belongs to its key point after sorting.
    f.undistortedPoints[0].push_back(pts[i] + cv::Point2f(1000, 0));
    f.handNormalizedPoints[0].push_back(pts[i] * 0.001f);
  }
  return f;
}

TEST(BlobOrder, RingOrderStartsAfterTheWidestGap) {
  // Sorted, the gaps are 40, 40, 40, 40, 80 and 120 degrees. The widest runs from 240 round to 0,
  // so the order must start at 0.
  const std::vector<double> angles = {120, 0, 240, 40, 160, 80};  // shuffled
  std::vector<cv::Point2f> pts;
  for (double a : angles) {
    pts.emplace_back(float(300 + 20 * std::cos(a * M_PI / 180)),
                     float(200 + 20 * std::sin(a * M_PI / 180)));
  }
  TrackingFrame f = Points(pts);
  f.OrderBlobs(5);
  EXPECT_TRUE(f.cameraUsed[0]);
  EXPECT_LT(f.cameraErrors1[0], 0.05f);  // single-precision fit
  std::vector<double> got;
  for (const auto& k : f.orderedKeypoints[0]) {
    double a = std::atan2(k.pt.y - 200, k.pt.x - 300) * 180 / M_PI;
    // atan2 returns 240 degrees as -120, so negative angles get a full turn added. The limit is -1
    // rather than 0 so that a point at 0 with a tiny negative rounding error does not become 360.
    got.push_back(std::round(a < -1 ? a + 360 : a));
  }
  EXPECT_EQ(got, (std::vector<double>{0, 40, 80, 120, 160, 240}));
  // The three lists move together.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(f.orderedUndistorted[0][i], f.orderedKeypoints[0][i].pt + cv::Point2f(1000, 0));
    EXPECT_EQ(f.orderedNormalized[0][i], f.orderedKeypoints[0][i].pt * 0.001f);
  }
}

TEST(BlobOrder, RectangleFailsTheRingTestAndIsOrderedAlongItsLongSide) {
  // Four corners of an 80 x 20 rectangle and its centre. The corners share a circle of radius
  // about 41, but the centre point lies that far from it, so no ring fits.
  TrackingFrame f = Points({{100, 100}, {180, 120}, {140, 110}, {180, 100}, {100, 120}});
  // Set beforehand so that the check below shows OrderBlobs clears the flag when the ring test
  // fails.
  f.cameraUsed[0] = true;
  EXPECT_FALSE(f.OrderBlobsOnRing(4.0f));
  f.OrderBlobs(5);
  EXPECT_FALSE(f.cameraUsed[0]);
  EXPECT_EQ(f.cameraErrors1[0], FLT_MAX);  // left as it was
  const auto& o = f.orderedKeypoints[0];
  ASSERT_EQ(o.size(), 5u);
  EXPECT_EQ(o[2].pt, cv::Point2f(140, 110));
  // A principal axis has no preferred sign, so either end may come first. The two corners at one
  // end tie along the axis, so only their x is checked.
  const bool leftFirst = o[0].pt.x < o[4].pt.x;
  EXPECT_EQ(o[0].pt.x, leftFirst ? 100.0f : 180.0f);
  EXPECT_EQ(o[1].pt.x, leftFirst ? 100.0f : 180.0f);
  EXPECT_EQ(o[3].pt.x, leftFirst ? 180.0f : 100.0f);
}

TEST(BlobOrder, CollinearAndDuplicatePointsAreOrderedWithoutARing) {
  std::vector<cv::Point2f> line;
  for (int i = 0; i < 7; ++i) line.emplace_back(float(50 + 13 * i), float(80 + 6.5 * i));
  // The fixed seed gives the same shuffle on each run of one build.
  std::mt19937 gen(3);
  std::shuffle(line.begin(), line.end(), gen);
  TrackingFrame f = Points(line);
  f.OrderBlobs(5);
  EXPECT_FALSE(f.cameraUsed[0]);
  const auto& o = f.orderedKeypoints[0];
  ASSERT_EQ(o.size(), 7u);
  const float dir = o[6].pt.x - o[0].pt.x;
  // Multiplying by the overall direction accepts a rising or a falling order, but still requires
  // each step to go the same way.
  for (size_t i = 1; i < o.size(); ++i) EXPECT_GT((o[i].pt.x - o[i - 1].pt.x) * dir, 0.0f) << i;

  // Six equal points have no spread and hence no axis; the ordering must still return all of them.
  TrackingFrame same = Points(std::vector<cv::Point2f>(6, cv::Point2f(10, 10)));
  same.OrderBlobs(5);
  EXPECT_FALSE(same.cameraUsed[0]);
  EXPECT_EQ(same.orderedKeypoints[0].size(), 6u);

  // Lists of different lengths are left alone.
  TrackingFrame broken = Points(line);
  broken.handNormalizedPoints[0].pop_back();
  broken.OrderBlobs(5);
  EXPECT_TRUE(broken.orderedKeypoints[0].empty());
}

TEST(BlobOrder, RotateToBrightestRun) {
  std::vector<cv::Point2f> pts;
  for (int i = 0; i < 6; ++i) pts.emplace_back(float(i), 0.0f);
  TrackingFrame f = Points(pts, {1, 1, 1, 1, 1, 5});
  // The rotation works on the ordered lists, which OrderBlobs would normally fill; copying them by
  // hand fixes the starting order.
  f.orderedKeypoints = f.handKeypoints;
  f.orderedUndistorted = f.undistortedPoints;
  f.orderedNormalized = f.handNormalizedPoints;
  // A run of five wraps around the end. Starting at 0 the sizes sum to 5; starting anywhere from 1
  // to 5 they include the last blob and sum to 9. The earliest of these equal starts wins, so blob
  // 1 comes first and blob 0 last.
  f.RotateToBrightestRun(5);
  EXPECT_EQ(f.orderedKeypoints[0][0].pt.x, 1.0f);
  EXPECT_EQ(f.orderedKeypoints[0][5].pt.x, 0.0f);
  EXPECT_EQ(f.orderedUndistorted[0][0].x, 1001.0f);
  EXPECT_EQ(f.orderedNormalized[0][5].x, 0.0f);

  TrackingFrame five = Points({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, {1, 1, 1, 1, 9});
  five.orderedKeypoints = five.handKeypoints;
  five.orderedUndistorted = five.undistortedPoints;
  five.orderedNormalized = five.handNormalizedPoints;
  // With five blobs every run of five covers all of them and sums to 13, so no start is better and
  // the order stays, even with the largest blob last.
  five.RotateToBrightestRun(5);
  EXPECT_EQ(five.orderedKeypoints[0][0].pt.x, 0.0f);
}

}  // namespace
