// Stereo frames on injected keypoints and flow results: conversions, the grid, the image border,
// the stereo thresholds, frame matching and frame copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <opencv2/calib3d.hpp>
#include <random>

#include "orvelhmd_6dof/orvelhmd_6dof_utility.h"
#include "orvelhmd_6dof/vslam_feature_config.h"
#include "orvelhmd_6dof/vslam_stereo_frame.h"
#include "tests/tracking/stereo_test_support.h"

namespace orvel::test {
namespace {

// Drives the stereo front end with hand-placed keypoints, flow results and descriptors, so that
// each threshold can be probed on both of its sides without relying on image content. The small
// builders here make calibrations whose rectified positions are known in advance.
// DetectGridFeatures receives them with an injected detector, SelectStereoMatches through
// InjectedStereo, and MatchDescriptors through frames that carry just descriptors and depth flags.
// The remaining tests cover matrix conversions, configuration defaults, and who owns a frame's
// image memory after construction, copy and move.
cv::Mat Mat33(double f, double cx, double cy) {
  return (cv::Mat_<double>(3, 3) << f, 0, cx, 0, f, cy, 0, 0, 1);
}
cv::Mat Proj(double f, double cx, double cy, double tx = 0) {
  return (cv::Mat_<double>(3, 4) << f, 0, cx, tx, 0, f, cy, 0, 0, 0, 1, 0);
}
// Four coefficients of the fisheye model with k1 alone set. With k1 = 0 the lens is equidistant:
// the radius in pixels is f times the angle in radians.
cv::Mat Dist(double k1) { return (cv::Mat_<double>(1, 4) << k1, 0, 0, 0); }

// A 640x480 pair with K (240, 320, 240), the given distortion and rectified projections.
VSLAM_StereoCamera MakeCamera(double k1, const cv::Mat& P1, const cv::Mat& P2, double f = 240) {
  // Identity rectification rotations leave the optical axis where it is, so a point at the raw
  // principal point lands on P's (cx, cy) for any k1.
  const cv::Mat I = cv::Mat::eye(3, 3, CV_64F);
  return VSLAM_StereoCamera(640, 480, 0.3f, 3.0f, 0.064, Mat33(f, 320, 240), Mat33(f, 320, 240),
                            Dist(k1), Dist(k1), I, I, P1, P2);
}

cv::KeyPoint Kp(float x, float y, float response = 1.0f) {
  return cv::KeyPoint(x, y, 7.0f, 0.0f, response, 0, -1);
}

TEST(TrackingUtility, ConversionsRaiseTheExactAssertionOnWrongShapes) {
  struct Case {
    cv::Mat m;
    bool matrix;  // cvToEigen, else cvToEigenVec
    bool ok;
  } cases[] = {
      {cv::Mat::eye(3, 3, CV_64F), true, true},     {cv::Mat::eye(3, 3, CV_32F), true, false},
      {cv::Mat::eye(3, 4, CV_64F), true, false},    {cv::Mat(), true, false},
      {cv::Mat::zeros(3, 1, CV_64F), false, true},  {cv::Mat::zeros(1, 3, CV_64F), false, true},
      {cv::Mat::zeros(1, 4, CV_64F), false, false}, {cv::Mat::zeros(3, 1, CV_32F), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.m.rows << "x" << c.m.cols << " type " << c.m.type());
    try {
      if (c.matrix) {
        cvToEigen(c.m);
      } else {
        cvToEigenVec(c.m);
      }
      // Reached when nothing was thrown, so a wrong shape that is accepted fails here, while a
      // good shape that throws fails in the handler.
      EXPECT_TRUE(c.ok);
    } catch (const cv::Exception& e) {
      EXPECT_FALSE(c.ok);
      // -215 is OpenCV's StsAssert, the code raised by CV_Assert.
      EXPECT_EQ(e.code, -215);
      // The text is the asserted expression itself, so rewording the condition in the utility
      // fails this test even if its meaning stays the same.
      EXPECT_EQ(e.err, c.matrix ? "m.rows == 3 && m.cols == 3 && m.type() == CV_64F"
                                : "m.total() == 3 && m.type() == CV_64F");
      EXPECT_EQ(e.func, c.matrix ? "cvToEigen" : "cvToEigenVec");
    }
  }
  const cv::Mat m = (cv::Mat_<double>(3, 3) << 1, 2, 3, 4, 5, 6, 7, 8, 9);
  // Row 1, column 2 of the row-major values is 6; a transposed conversion would give 8. The round
  // trip below could not show that, because two transpositions cancel out.
  EXPECT_EQ(cvToEigen(m)(1, 2), 6.0);
  EXPECT_EQ(cvToEigen(eigenToCv(cvToEigen(m))), cvToEigen(m));
  EXPECT_EQ(cvToEigenVec((cv::Mat_<double>(1, 3) << 4, 5, 6)), Eigen::Vector3d(4, 5, 6));
}

TEST(TrackingUtility, Median) {
  // An empty input gives 0, and an even count gives the mean of the middle two: {4, 1, 3, 2} sorts
  // to 1, 2, 3, 4, hence (2 + 3) / 2 = 2.5.
  const struct {
    std::vector<double> in;
    double out;
  } cases[] = {{{}, 0.0}, {{7}, 7.0}, {{3, 1, 2}, 2.0}, {{4, 1, 3, 2}, 2.5}, {{-1, -1}, -1.0}};
  for (const auto& c : cases) EXPECT_EQ(Median(c.in), c.out);
}

TEST(StereoCamera, WronglyShapedCalibrationGivesTheAssertion) {
  const cv::Mat I = cv::Mat::eye(3, 3, CV_64F);
  const VSLAM_StereoCamera good = MakeCamera(0, Proj(150, 320, 240), Proj(150, 320, 240, -9600));
  // bf is the baseline times the focal length of the rectified projection, 0.064 x 150 = 9.6, and
  // not times the 240 of K.
  EXPECT_DOUBLE_EQ(good.bf, 0.064 * 150);
  try {
    VSLAM_StereoCamera bad(640, 480, 0.3f, 3.0f, 0.064, cv::Mat::eye(2, 2, CV_64F), I, Dist(0),
                           Dist(0), I, I, Proj(1, 0, 0), Proj(1, 0, 0));
    FAIL() << "a 2x2 camera matrix was taken";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, -215);
    EXPECT_EQ(e.err, "m.rows == 3 && m.cols == 3 && m.type() == CV_64F");
  }
  // Here the camera matrices are well formed and the left projection is 3x3 where 3x4 is needed.
  EXPECT_THROW(VSLAM_StereoCamera(640, 480, 0.3f, 3.0f, 0.064, I, I, Dist(0), Dist(0), I, I,
                                  cv::Mat::eye(3, 3, CV_64F), Proj(1, 0, 0)),
               cv::Exception);
}

TEST(FeatureConfig, Defaults) {
  VSLAM_FeatureConfig c;
  // 3 is COUNT (1) plus EPS (2): the flow iteration stops at 20 rounds or at a step below 0.05,
  // whichever comes first.
  EXPECT_EQ(c.flowCriteria.type, 3);
  EXPECT_EQ(c.flowCriteria.maxCount, 20);
  EXPECT_DOUBLE_EQ(c.flowCriteria.epsilon, 0.05);
  EXPECT_EQ(c.detectorThreshold, 0.005f);
  EXPECT_EQ(c.minStereoMatches, 12u);
  EXPECT_EQ(c.minTrackedPoints, 8u);
  EXPECT_EQ(c.minFeatureCount, 180);
  EXPECT_EQ(c.maxFeatureCount, 200);
  auto akaze = c.detector.dynamicCast<cv::AKAZE>();
  ASSERT_TRUE(akaze);
  EXPECT_EQ(akaze->getDescriptorType(), cv::AKAZE::DESCRIPTOR_MLDB);
  EXPECT_EQ(akaze->getDescriptorChannels(), 3);
  EXPECT_EQ(akaze->getNOctaves(), 3);
  EXPECT_EQ(akaze->getNOctaveLayers(), 3);
  EXPECT_EQ(akaze->getDiffusivity(), cv::KAZE::DIFF_PM_G2);
  // The expectation has to be the float 0.005f widened to double; the double 0.005 differs from it
  // by about 1e-10, which is more than EXPECT_DOUBLE_EQ tolerates.
  EXPECT_DOUBLE_EQ(akaze->getThreshold(), 0.005f);
  c.detectorThreshold = 0.001f;
  // The detector holds its own threshold, so a changed setting is applied by building the detector
  // anew.
  c.RecreateDetector();
  EXPECT_DOUBLE_EQ(c.detector.dynamicCast<cv::AKAZE>()->getThreshold(), 0.001f);
  EXPECT_TRUE(c.matcher.dynamicCast<cv::FlannBasedMatcher>());
}

// One keypoint at the raw principal point: it undistorts to exactly (P(0, 2), P(1, 2)).
TEST(DetectGridFeatures, ImageBorderOnRectifiedPositions) {
  // The margin is 5 px around the 640x480 image, closed at the low end and open at the high end:
  // -5.0 is kept and -5.001 is not, while 645 = 640 + 5 and 485 = 480 + 5 are already outside.
  const struct {
    double cx, cy;
    bool kept;
  } cases[] = {{-5.0, 240, true}, {645.0, 240, false}, {644.999, 240, true}, {-5.001, 240, false},
               {320, -5.0, true}, {320, 485.0, false}, {320, 484.999, true}};
  const cv::Mat image(480, 640, CV_8UC1, cv::Scalar(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rectified (" << c.cx << ", " << c.cy << ")");
    // The raw keypoint stays at the image centre in each case and P1 alone moves its rectified
    // position, so a border check on raw positions would keep them all.
    const VSLAM_StereoCamera camera = MakeCamera(0, Proj(150, c.cx, c.cy), Proj(150, 320, 240));
    cv::Ptr<cv::Feature2D> detector = cv::makePtr<InjectedDetector>(
        std::vector<cv::KeyPoint>{Kp(320, 240)}, RandomDescriptors(1, 1));
    std::vector<cv::KeyPoint> keypoints, rectified;
    cv::Mat descriptors;
    DetectGridFeatures(image, keypoints, descriptors, rectified, detector, camera);
    EXPECT_EQ(keypoints.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(descriptors.rows, c.kept ? 1 : 0);
    if (c.kept) {
      EXPECT_EQ(rectified[0].pt, cv::Point2f(static_cast<float>(c.cx), static_cast<float>(c.cy)));
    }
  }
}

// Positions OpenCV cannot undistort: the folded part of a k1 = -0.3 lens gives (-1e6, -1e6),
// points past 90 degrees of an equidistant lens give huge values. Both are dropped.
TEST(DetectGridFeatures, PositionsWithoutAUsableUndistortionAreDropped) {
  // With k1 = -0.3 the distorted angle t(1 - 0.3t^2) peaks at t = 1.054 with 0.703, or 168.7 px at
  // f = 240. Radii of 169 and 200 px therefore match no angle at all. The other two cases go
  // 1.5691 and 1.658 rad along the unit direction (-0.8, -0.6), which still falls inside the raw
  // image, near its top left corner.
  const struct {
    const char* what;
    double k1;
    cv::Point2f raw;
  } cases[] = {{"folded lens, r = 200 px", -0.3, {520, 240}},
               {"folded lens, r = 169 px", -0.3, {320, 409}},
               {"89.9 degrees", 0.0, {320 - 0.8f * 240 * 1.5691f, 240 - 0.6f * 240 * 1.5691f}},
               {"95 degrees", 0.0, {320 - 0.8f * 240 * 1.658f, 240 - 0.6f * 240 * 1.658f}}};
  const cv::Mat image(480, 640, CV_8UC1, cv::Scalar(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const VSLAM_StereoCamera camera = MakeCamera(c.k1, Proj(150, 320, 240), Proj(150, 320, 240));
    std::vector<cv::Point2d> out;
    cv::fisheye::undistortPoints(std::vector<cv::Point2d>{cv::Point2d(c.raw)}, out, camera.leftK,
                                 camera.leftD, camera.R1, camera.P1);
    std::printf("[ info ] %s: OpenCV undistorts to (%g, %g)\n", c.what, out[0].x, out[0].y);
    // Confirms the premise of the case: OpenCV reports a position far outside the image instead of
    // an error, so the caller has to recognise it.
    EXPECT_GT(std::max(std::fabs(out[0].x), std::fabs(out[0].y)), 2000.0);
    // The second keypoint is an ordinary one near the centre; it shows that a bad position removes
    // itself and not its neighbours.
    cv::Ptr<cv::Feature2D> detector = cv::makePtr<InjectedDetector>(
        std::vector<cv::KeyPoint>{Kp(c.raw.x, c.raw.y), Kp(330, 250)}, RandomDescriptors(2, 2));
    std::vector<cv::KeyPoint> keypoints, rectified;
    cv::Mat descriptors;
    DetectGridFeatures(image, keypoints, descriptors, rectified, detector, camera);
    ASSERT_EQ(keypoints.size(), 1u);
    // The output keypoints keep their raw positions; the rectified ones are returned in the
    // separate list.
    EXPECT_EQ(keypoints[0].pt, cv::Point2f(330, 250));
  }
}

TEST(DetectGridFeatures, TenStrongestPerCellInAStableOrder) {
  // 600 keypoints in cell (row 1, column 2) and 5 in every other cell.
  std::vector<cv::KeyPoint> kps;
  std::mt19937 random(3);
  // x runs from 165 to 237.5 and y from 85 to 151.5, inside the 80 px cell that starts at (160,
  // 80). Responses cycle through 0 to 6, so 85 keypoints tie at 6 for ten places, and the choice
  // among them needs a tie-break that does not depend on input order.
  for (int i = 0; i < 600; ++i) {
    kps.push_back(Kp(165 + (i % 30) * 2.5f, 85 + (i / 30) * 3.5f, static_cast<float>(i % 7)));
  }
  for (int cell = 0; cell < 48; ++cell) {
    // Cell 10 is row 1 x 8 columns + column 2, the crowded cell filled above.
    if (cell == 10) continue;
    for (int k = 0; k < 5; ++k)
      kps.push_back(Kp((cell % 8) * 80 + 10 + k * 12, (cell / 8) * 80 + 40, 1));
  }
  const cv::Mat descriptors = RandomDescriptors(static_cast<int>(kps.size()), 4);
  // A narrow lens: every raw position rectifies inside the image.
  const VSLAM_StereoCamera camera = MakeCamera(0, Proj(800, 320, 240), Proj(800, 320, 240), 1000);
  const cv::Mat image(480, 640, CV_8UC1, cv::Scalar(0));
  std::vector<cv::KeyPoint> first;
  cv::Mat firstDescriptors;
  for (int run = 0; run < 3; ++run) {
    // The detector's order changes from run to run; the selection must not.
    std::vector<int> order(kps.size());
    std::iota(order.begin(), order.end(), 0);
    // Run 0 keeps the original order and becomes the reference for the two shuffled runs.
    if (run > 0) std::shuffle(order.begin(), order.end(), random);
    std::vector<cv::KeyPoint> shuffled;
    // 61 bytes hold the 486 bits of a full three-channel MLDB descriptor; push_back needs the
    // column count to agree.
    cv::Mat shuffledDescriptors(0, 61, CV_8U);
    for (int i : order) {
      shuffled.push_back(kps[static_cast<size_t>(i)]);
      // Each row travels with its keypoint, so the final descriptor comparison also catches a
      // selection that reorders keypoints but not their rows.
      shuffledDescriptors.push_back(descriptors.row(i));
    }
    cv::Ptr<cv::Feature2D> detector = cv::makePtr<InjectedDetector>(shuffled, shuffledDescriptors);
    std::vector<cv::KeyPoint> keypoints, rectified;
    cv::Mat out;
    DetectGridFeatures(image, keypoints, out, rectified, detector, camera);
    // The crowded cell is cut from 600 to 10 and the other 47 keep their 5 each, 245 in total.
    ASSERT_EQ(keypoints.size(), 10u + 47u * 5u);
    ASSERT_EQ(out.rows, static_cast<int>(keypoints.size()));
    // Cell 10 comes after cells 0..9 (row-major), strongest first.
    const size_t cell10 = 10 * 5;
    for (size_t k = cell10; k < cell10 + 10; ++k) {
      EXPECT_EQ(keypoints[k].response, 6.0f);
      EXPECT_GE(keypoints[k].pt.x, 160.0f);
      EXPECT_LT(keypoints[k].pt.x, 240.0f);
    }
    if (run == 0) {
      first = keypoints;
      firstDescriptors = out.clone();
      continue;
    }
    for (size_t k = 0; k < keypoints.size(); ++k) EXPECT_EQ(keypoints[k].pt, first[k].pt) << k;
    EXPECT_EQ(cv::norm(out, firstDescriptors, cv::NORM_INF), 0.0);
  }
}

// A frame with n left features at raw and rectified (xl, 240), their right flow results at the
// right camera's raw principal point, which rectifies to exactly (320, 240).
struct InjectedStereo {
  // The rectified focal length is 200, so a point's x is disparity x depth / 200.
  VSLAM_StereoCamera camera = MakeCamera(0, Proj(200, 320, 240), Proj(200, 320, 240));
  VSLAM_StereoFrame frame;
  std::vector<cv::Point2f> rightRaw;
  std::vector<uint8_t> tracked;

  void Add(double disparity, double rowOffset = 0.0, cv::Point2f right = {320, 240}) {
    // The right point rectifies to x = 320, so placing the left one at 320 + disparity yields
    // exactly the requested disparity.
    const float xl = static_cast<float>(320 + disparity);
    frame.keypoints.push_back(Kp(xl, 240));
    // The row offset goes into the rectified position alone, the one that is compared with the
    // right image's row 240.
    frame.undistortedKeypoints.push_back(Kp(xl, static_cast<float>(240 + rowOffset)));
    rightRaw.push_back(right);
    tracked.push_back(1);
    // Regenerated for the whole list so that there is one descriptor row per keypoint after each
    // call.
    frame.descriptors = RandomDescriptors(static_cast<int>(frame.keypoints.size()), 5);
  }
  bool Run(const VSLAM_FeatureConfig& config) {
    // Points into this same object, so it is set right before use; a pointer stored earlier would
    // refer to the old object after a copy.
    frame.camera = &camera;
    return SelectStereoMatches(frame, config, rightRaw, tracked);
  }
};

TEST(SelectStereoMatches, DisparityDepthAndRowLimits) {
  // The camera takes its limits as floats, and 0.3f is slightly above the double 0.3, so a probe
  // built from 0.3 would fall below the limit. Multiplying by 4 and dividing by a disparity of 4
  // is exact, which puts the probe right on the limit.
  const double minZ = static_cast<double>(0.3f), maxZ = static_cast<double>(3.0f);
  // Depth is bf / disparity. Both depth limits are inclusive: 1.2 / 4 is accepted while 1.2 / (4 +
  // 1/256) = 0.2997 m is too near, and 12 / (4 - 1/256) = 3.003 m is too far. The disparity limit
  // is exclusive and the row limit inclusive. The offsets are binary fractions, so they survive
  // the float keypoint coordinates unrounded.
  const struct {
    const char* what;
    double bf;
    double probeDisparity;
    double probeRow;
    double goodDisparity;
    bool rowFilter;
    bool accepted;
  } cases[] = {
      {"disparity exactly 2.0", 2.0, 2.0, 0, 3.0, true, false},
      {"disparity just above 2.0", 2.0, 2.0 + 1.0 / 1024, 0, 3.0, true, true},
      {"depth exactly 0.3 m", 4 * minZ, 4.0, 0, 3.0, true, true},
      {"depth just below 0.3 m", 4 * minZ, 4.0 + 1.0 / 256, 0, 3.0, true, false},
      {"depth exactly 3.0 m", 4 * maxZ, 4.0, 0, 8.0, true, true},
      {"depth just beyond 3.0 m", 4 * maxZ, 4.0 - 1.0 / 256, 0, 8.0, true, false},
      {"row difference exactly 1.5", 8.0, 8.0, 1.5, 8.0, false, true},
      {"row difference above 1.5", 8.0, 8.0, 1.5 + 1.0 / 1024, 8.0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InjectedStereo s;
    s.camera.bf = c.bf;
    s.Add(c.probeDisparity, c.probeRow);
    // Thirteen good matches exceed the default minimum of 12 by themselves, so the frame is valid
    // whether or not the probe at index 0 is accepted.
    for (int i = 0; i < 13; ++i) s.Add(c.goodDisparity);
    VSLAM_FeatureConfig config;
    // With 14 matches the outlier filter would be active and could drop a probe 1.5 px away from
    // the others' 0; the two row cases switch it off to reach the fixed limit.
    config.rowOutlierFilter = c.rowFilter;
    EXPECT_TRUE(s.Run(config));
    ASSERT_EQ(s.frame.hasDepth.size(), 14u);
    EXPECT_EQ(s.frame.hasDepth[0], c.accepted ? 1 : 0);
    EXPECT_EQ(std::count(s.frame.hasDepth.begin() + 1, s.frame.hasDepth.end(), 1), 13);
    if (c.accepted) {
      const Eigen::Vector3d p = s.frame.points[0];
      EXPECT_DOUBLE_EQ(p.z(), c.bf / c.probeDisparity);
      EXPECT_NEAR(p.x(), c.probeDisparity * p.z() / 200, 1e-4);
      EXPECT_NEAR(p.y(), c.probeRow * p.z() / 200, 1e-4);
    } else {
      EXPECT_EQ(s.frame.points[0], Eigen::Vector3d::Zero());  // no depth: zeroed
    }
  }
}

TEST(SelectStereoMatches, TwelveMatchesKeepNoPointThirteenMakeAValidFrame) {
  // The count must exceed minStereoMatches, 12 by default. At or below it the depth flags of the
  // good matches are cleared as well, so an invalid frame carries no depth.
  const struct {
    int matches;
    bool valid;
    int withDepth;
  } cases[] = {{11, false, 0}, {12, false, 0}, {13, true, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.matches);
    InjectedStereo s;
    s.camera.bf = 8.0;
    for (int i = 0; i < c.matches; ++i) s.Add(8.0);
    s.Add(8.0, 0.0, {-100, 240});  // off the right image: never a candidate
    VSLAM_FeatureConfig config;
    EXPECT_EQ(s.Run(config), c.valid);
    EXPECT_EQ(s.frame.valid, c.valid);
    EXPECT_EQ(std::count(s.frame.hasDepth.begin(), s.frame.hasDepth.end(), 1), c.withDepth);
    // The right list has one entry per left feature, rejected ones included, so that an index
    // means the same feature in both lists.
    EXPECT_EQ(s.frame.rightKeypoints.size(), static_cast<size_t>(c.matches + 1));
    EXPECT_EQ(s.frame.rightKeypoints.back().angle, -1.0f);  // the default keypoint
    EXPECT_EQ(s.frame.rightKeypoints.back().pt, cv::Point2f(0, 0));
  }
}

TEST(SelectStereoMatches, RowOutlierFilterOnlyAboveTenMatches) {
  const struct {
    int matches;
    bool outlierKept;
  } cases[] = {{10, true}, {11, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.matches);
    InjectedStereo s;
    s.camera.bf = 8.0;
    s.Add(8.0, 1.0);  // within 1.5 px, far from the others' 0
    for (int i = 1; i < c.matches; ++i) s.Add(8.0);
    VSLAM_FeatureConfig config;
    // Lowered from 12 so that frames of 10 or 11 matches stay valid; otherwise all flags would be
    // cleared and the outlier's own fate would not show.
    config.minStereoMatches = 5;
    EXPECT_TRUE(s.Run(config));
    EXPECT_EQ(s.frame.hasDepth[0], c.outlierKept ? 1 : 0);
  }
}

// Right flow results the right lens model cannot undistort never become stereo points.
TEST(SelectStereoMatches, RightPositionsWithoutUndistortionAreRejected) {
  const struct {
    const char* what;
    double k1;
    cv::Point2f right;
  } cases[] = {{"folded lens", -0.3, {320 - 200, 240}},
               {"89.9 degrees", 0.0, {320 - 0.8f * 240 * 1.5691f, 240 - 0.6f * 240 * 1.5691f}},
               {"95 degrees", 0.0, {320 - 0.8f * 240 * 1.658f, 240 - 0.6f * 240 * 1.658f}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InjectedStereo s;
    s.camera = MakeCamera(c.k1, Proj(200, 320, 240), Proj(200, 320, 240));
    // Must follow the camera assignment, which overwrites bf. A bf of 8 with disparity 8 gives a
    // depth of 1 m, well within range, so the lens is the one reason to reject the probe.
    s.camera.bf = 8.0;
    s.Add(8.0, 0.0, c.right);
    for (int i = 0; i < 13; ++i) s.Add(8.0);
    VSLAM_FeatureConfig config;
    EXPECT_TRUE(s.Run(config));
    EXPECT_EQ(s.frame.hasDepth[0], 0);
    EXPECT_EQ(std::count(s.frame.hasDepth.begin(), s.frame.hasDepth.end(), 1), 13);
  }
}

// The depth flags are all set, so a test can switch off single rows. Keypoints and camera stay
// unset.
VSLAM_StereoFrame FrameWithDescriptors(const cv::Mat& descriptors) {
  VSLAM_StereoFrame f;
  f.descriptors = descriptors;
  f.hasDepth.assign(static_cast<size_t>(descriptors.rows), 1);
  return f;
}

TEST(MatchDescriptors, RatioTestDepthAndDistanceCut) {
  VSLAM_FeatureConfig config;
  const cv::Mat a = RandomDescriptors(40, 6);
  {
    // Every query has two equally good candidates: all fail the ratio test, the list stays.
    cv::Mat twice;
    cv::vconcat(a, a, twice);
    VSLAM_StereoFrame ref = FrameWithDescriptors(a), cur = FrameWithDescriptors(twice);
    VSLAM_FramePair pair{&ref, &cur, {cv::DMatch(1, 2, 3.0f)}};
    // Rows r and r + 40 are identical, so best and second-best distance are both 0 and neither
    // wins. The match placed in the pair beforehand shows that a failed call leaves the earlier
    // list as it was.
    EXPECT_FALSE(MatchDescriptors(pair, config));
    ASSERT_EQ(pair.matches.size(), 1u);
    EXPECT_EQ(pair.matches[0].trainIdx, 2);
  }
  {
    // The current frame holds each descriptor twice: with 1 + r % 8 bits changed (rows 0..39)
    // and with 40 bits changed (rows 40..79, the second-best candidate).
    cv::Mat current = a.clone(), far = a.clone();
    // The flipped bits lie in different bytes (steps of 7 and of 3 modulo 61 do not repeat here),
    // so no flip undoes another and the distances are exact. Row 10, for example, changes bytes
    // 10, 17 and 24 and ends at distance 3 against 40 for its far copy, a clear pass of the ratio
    // test.
    for (int r = 0; r < current.rows; ++r) {
      for (int b = 0; b <= r % 8; ++b)
        current.at<uint8_t>(r, (r + b * 7) % 61) ^= static_cast<uint8_t>(1 << b);
      for (int b = 0; b < 40; ++b)
        far.at<uint8_t>(r, (b * 3 + r) % 61) ^= static_cast<uint8_t>(1 << (b % 8));
    }
    current.push_back(far);
    VSLAM_StereoFrame ref = FrameWithDescriptors(a), cur = FrameWithDescriptors(current);
    ref.hasDepth[0] = 0;  // no depth: never matched
    VSLAM_FramePair pair{&ref, &cur, {}};
    EXPECT_TRUE(MatchDescriptors(pair, config));
    EXPECT_GT(pair.matches.size(), 8u);
    // Rows 1..39 pass (row 0 has no depth), with distances 1 + r % 8; the cut keeps those up to
    // the distance at index trunc(39 x 0.65) = 25 of the sorted list.
    std::vector<int> distances;
    for (int r = 1; r < 40; ++r) distances.push_back(1 + r % 8);
    std::sort(distances.begin(), distances.end());
    // Distance 1 occurs 4 times and 2 to 8 occur 5 times each, so index 25 of the sorted list
    // holds 6. Ties at the cut are kept, which makes 4 + 5 x 5 = 29 matches and not 25.
    const auto expected = std::count_if(distances.begin(), distances.end(),
                                        [&](int d) { return d <= distances[25]; });
    EXPECT_EQ(static_cast<long>(pair.matches.size()), static_cast<long>(expected));
    for (size_t k = 0; k < pair.matches.size(); ++k) {
      // The near copy of row r sits at row r and the far copy at r + 40, so equal indices mean
      // that the near one was chosen.
      EXPECT_EQ(pair.matches[k].queryIdx, pair.matches[k].trainIdx);
      EXPECT_NE(pair.matches[k].queryIdx, 0);
      if (k > 0) {
        EXPECT_LE(pair.matches[k - 1].distance, pair.matches[k].distance);
      }
    }
  }
  {
    VSLAM_StereoFrame ref = FrameWithDescriptors(a), empty;
    // The default frame has no descriptor rows; matching against it has to report failure and not
    // throw from the matcher.
    VSLAM_FramePair pair{&ref, &empty, {}};
    EXPECT_FALSE(MatchDescriptors(pair, config));
  }
}

TEST(StereoFrame, ConstructionEqualisesInPlaceAndCopiesOwnTheirImages) {
  const VSLAM_StereoCamera camera = MakeCamera(0, Proj(150, 320, 240), Proj(150, 320, 240, -9600));
  std::vector<uint8_t> left(640 * 480), right(640 * 480);
  for (size_t i = 0; i < left.size(); ++i) {
    left[i] = static_cast<uint8_t>(100 + (i % 640) / 16);  // 100..139
    right[i] = static_cast<uint8_t>(60 + (i / 640) / 8);   // 60..119
  }
  const std::vector<uint8_t> leftBefore = left;
  const Eigen::Matrix3d attitude =
      Eigen::AngleAxisd(0.3, Eigen::Vector3d(0, 1, 0)).toRotationMatrix();
  VSLAM_StereoFrame frame(12.5, &camera, left.data(), right.data(), attitude);
  EXPECT_EQ(frame.timestamp, 12.5);
  EXPECT_FALSE(frame.valid);
  EXPECT_EQ(frame.pose, Eigen::Matrix4d::Identity());
  EXPECT_TRUE(frame.imuAttitude.toRotationMatrix().isApprox(attitude, 1e-12));
  EXPECT_EQ(frame.left.data, left.data());  // a header over the caller's buffer
  EXPECT_EQ(std::memcmp(frame.leftRaw.data, leftBefore.data(), left.size()), 0);
  EXPECT_NE(left, leftBefore);  // the caller's buffer holds the equalised image
  // The first pixel has the darkest level, 100, and the last the brightest, 139; equalisation
  // stretches these to 0 and 255.
  EXPECT_EQ(left.front(), 0);
  EXPECT_EQ(left.back(), 255);

  VSLAM_StereoFrame copied(frame);
  VSLAM_StereoFrame assigned;
  assigned = frame;
  // The copy, the assignment and the move must all happen before the buffers are overwritten. The
  // move is included because handing over the image headers alone would leave the new frame
  // reading the caller's memory.
  VSLAM_StereoFrame moved(std::move(frame));
  const std::vector<uint8_t> equalised = left;
  std::fill(left.begin(), left.end(), 7);  // the next upload reuses the buffers
  std::fill(right.begin(), right.end(), 7);
  for (const VSLAM_StereoFrame* f : {&copied, &assigned, &moved}) {
    EXPECT_NE(f->left.data, left.data());
    EXPECT_EQ(std::memcmp(f->left.data, equalised.data(), equalised.size()), 0);
    // The top row is the darkest of the right image and equalises to 0, so a 7 here would mean
    // that the buffer is still shared.
    EXPECT_NE(f->right.at<uint8_t>(0, 0), 7);
    EXPECT_EQ(std::memcmp(f->leftRaw.data, leftBefore.data(), leftBefore.size()), 0);
  }

  VSLAM_StereoFrame def;
  EXPECT_EQ(def.camera, nullptr);
  EXPECT_EQ(def.timestamp, -1.0);
  // Eigen stores quaternion coefficients as x, y, z, w, so this is the identity rotation.
  EXPECT_EQ(def.imuAttitude.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  VSLAM_FeatureConfig config;
  // A frame without a camera or images is turned down with false, before the null camera is used.
  EXPECT_FALSE(ExtractStereoFeatures(def, config));
}

// A flat image has no gradients to detect, so extraction ends with false and the per-feature lists
// stay empty.
TEST(StereoFrame, UniformImageHasNoFeatures) {
  const VSLAM_StereoCamera camera = MakeCamera(0, Proj(150, 320, 240), Proj(150, 320, 240, -9600));
  std::vector<uint8_t> left(640 * 480, 128), right(640 * 480, 128);
  VSLAM_StereoFrame frame(0.0, &camera, left.data(), right.data(), Eigen::Matrix3d::Identity());
  VSLAM_FeatureConfig config;
  EXPECT_FALSE(ExtractStereoFeatures(frame, config));
  EXPECT_FALSE(frame.valid);
  EXPECT_TRUE(frame.keypoints.empty());
  EXPECT_TRUE(frame.rightKeypoints.empty());
  EXPECT_TRUE(frame.hasDepth.empty());
  EXPECT_TRUE(frame.points.empty());
  EXPECT_TRUE(frame.descriptors.empty());
}

}  // namespace
}  // namespace orvel::test
