// Loop closer: vocabulary loading, the keyframe database bound, candidate selection thresholds
// and PnP verification on synthetic correspondences with a known pose.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/calib3d.hpp>
#include <random>

#include "orvelhmd_6dof/vslam_loop_closer.h"
#include "tests/common/test_env.h"
#include "tools/vocabulary_builder/bow_builder.h"

namespace {

// Rows of uniform random bytes. The upper bound of cv::RNG::UNIFORM is exclusive, so 256 lets 255
// occur. The same seed and size give the same rows again, so tests pick different seeds to get
// unrelated images.
cv::Mat RandomDescriptors(int rows, int width, uint32_t seed) {
  cv::Mat m(rows, width, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// A vocabulary of the given descriptor width built from random descriptors, written once.
std::string RandomVocabulary(int width) {
  const std::string path = orvel::test::TempDir() + "/random" + std::to_string(width) + ".fbow";
  // The file name carries the width alone, so a file left in the temp directory is reused even
  // after k, levels or the seeds below have changed.
  if (std::filesystem::exists(path)) return path;
  std::vector<cv::Mat> images;
  // 20 images of 100 rows make 2000 training descriptors. Seeds 100 to 119 stay apart from the
  // seeds the tests use for keyframes and queries.
  for (uint32_t i = 0; i < 20; ++i) images.push_back(RandomDescriptors(100, width, 100 + i));
  bow::BuildOptions options;
  options.k = 8;
  options.levels = 3;
  bow::Tree tree;
  std::string error;
  // EXPECT rather than ASSERT, because an ASSERT needs a function that returns void. After a
  // failure the path is still returned, and the caller notices when it loads the file.
  EXPECT_TRUE(bow::BuildVocabulary(images, options, &tree, &error)) << error;
  EXPECT_TRUE(bow::Vocabulary::Write(tree, path, &error)) << error;
  return path;
}

// The length of axisAngle is the turn in radians and its direction the axis: {0, 0.05, 0.02} turns
// by sqrt(0.0029) = 0.054 rad, about 3 degrees.
Eigen::Matrix4d Pose(const Eigen::Vector3d& axisAngle, const Eigen::Vector3d& t) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  // A zero vector names no axis, so the rotation stays the identity.
  if (axisAngle.norm() > 0)
    T.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(axisAngle.norm(), axisAngle.normalized()).toRotationMatrix();
  T.topRightCorner<3, 1>() = t;
  return T;
}

// A stereo camera model without distortion or rectification rotation.
VSLAM_StereoCamera PlainCamera() {
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 300, 0, 320, 0, 300, 240, 0, 0, 1);
  cv::Mat P1 = cv::Mat::zeros(3, 4, CV_64F);
  K.copyTo(P1(cv::Rect(0, 0, 3, 3)));
  // Four coefficients, the count OpenCV's fisheye model takes.
  cv::Mat P2 = P1.clone();
  // The right projection matrix holds -f * baseline in its last column: -300 * 0.064 = -19.2.
  P2.at<double>(0, 3) = -300 * 0.064;
  const cv::Mat D = cv::Mat::zeros(4, 1, CV_64F);
  const cv::Mat I = cv::Mat::eye(3, 3, CV_64F);
  return VSLAM_StereoCamera(640, 480, 0.3f, 3.0f, 0.064, K, K, D, D, I, I, P1, P2);
}

// A scene of points seen from a keyframe and from a query camera.
struct Scene {
  // The members initialise in this order before the constructor body runs. T_w_q needs T_w_k, and
  // the constructor needs the camera and both poses, so the order must stay.
  VSLAM_StereoCamera camera = PlainCamera();
  Eigen::Matrix4d T_w_k = Pose({0.02, -0.1, 0.03}, {0.3, -0.2, 0.5});
  // Multiplying on the right applies the offset in the keyframe's own axes: 0.09 m and about 3
  // degrees away from it.
  Eigen::Matrix4d T_w_q = T_w_k * Pose({0.0, 0.05, 0.02}, {0.08, 0.01, -0.04});
  std::vector<Eigen::Vector3d> pointsK;  // keyframe camera frame
  std::vector<cv::KeyPoint> keypointsQ;  // their projections in the query camera

  // Draws points until n of them project into the query image. Entry i of pointsK and entry i of
  // keypointsQ belong together, which is what lets Identity() serve as the correct matching.
  explicit Scene(int n) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    // Takes keyframe coordinates to the world and from there into the query camera.
    const Eigen::Matrix4d T_q_k = T_w_q.inverse() * T_w_k;
    while (static_cast<int>(pointsK.size()) < n) {
      // Depth lies between 0.5 and 2.5 m. With an offset of 0.09 m and 3 degrees the point stays
      // in front of the query camera too, so the division by Xq.z() needs no check.
      const double z = 1.5 + u(rng);
      const Eigen::Vector3d Xk(u(rng) * 0.8 * z, u(rng) * 0.6 * z, z);
      const Eigen::Vector3d Xq = T_q_k.topLeftCorner<3, 3>() * Xk + T_q_k.topRightCorner<3, 1>();
      // The camera is a fisheye one (equidistant with D = 0).
      std::vector<cv::Point2f> in{cv::Point2f(float(Xq.x() / Xq.z()), float(Xq.y() / Xq.z()))}, out;
      // Takes normalised coordinates and returns pixels. With D = 0 the radius r becomes atan(r):
      // a point at x/z = 0.8, y = 0 lands at 320 + 300 * 0.675 = 522, where a pinhole camera would
      // give 560.
      cv::fisheye::distortPoints(in, out, camera.leftK, camera.leftD);
      const cv::Point2f px = out[0];
      // Skipped before either list grows, so the two stay aligned.
      if (px.x < 0 || px.x >= 640 || px.y < 0 || px.y >= 480) continue;
      pointsK.push_back(Xk);
      keypointsQ.emplace_back(px, 7.0f);
    }
  }
};

// A record of the first n scene points, flagged valid, at the true keyframe pose; n must not
// exceed the scene's size. It carries no descriptors, since the callers hand their matches to
// VerifyPnP directly.
VSLAM_LoopCloser::KeyframeRecord RecordOf(const Scene& s, size_t n) {
  VSLAM_LoopCloser::KeyframeRecord rec;
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d& X = s.pointsK[i];
    rec.points.emplace_back(float(X.x()), float(X.y()), float(X.z()));
  }
  rec.pointValid.assign(n, 1);
  rec.pose = s.T_w_k;
  return rec;
}

// Pairs query keypoint i with record point i.
std::vector<cv::DMatch> Identity(size_t n) {
  std::vector<cv::DMatch> m;
  for (size_t i = 0; i < n; ++i) m.emplace_back(int(i), int(i), 0.0f);
  return m;
}

// The angle of the rotation between the two poses, in degrees; translation plays no part.
double RotationErrorDeg(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  const Eigen::Matrix3d d = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
  return Eigen::AngleAxisd(d).angle() * 180.0 / M_PI;
}

// Copies element by element because cv::Mat stores rows and Eigen columns by default. The input
// must be a 4x4 CV_64F matrix, so the caller asserts rows and type first.
Eigen::Matrix4d ToEigen(const cv::Mat& m) {
  Eigen::Matrix4d e;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) e(r, c) = m.at<double>(r, c);
  return e;
}

TEST(LoopCloser, WithoutVocabularyEveryRelocalisationFailsWithAnEmptyPose) {
  VSLAM_LoopCloser lc("", 0.04, 3.0);
  EXPECT_FALSE(lc.VocabularyLoaded());
  // Starts as a filled matrix, so finding it empty afterwards shows that the failed call cleared
  // it.
  cv::Mat pose = cv::Mat::eye(4, 4, CV_64F);
  EXPECT_FALSE(lc.Relocalize({cv::KeyPoint(1, 1, 7)}, RandomDescriptors(1, 61, 1), pose));
  EXPECT_TRUE(pose.empty());
  EXPECT_FALSE(
      lc.AddKeyframe(1, {}, RandomDescriptors(1, 61, 1), {}, {}, Eigen::Matrix4d::Identity()));
  EXPECT_EQ(lc.KeyframeCount(), 0u);
}

TEST(LoopCloser, MissingOrDamagedVocabularyIsOneLineAndLeavesRelocalisationOff) {
  const std::string missing = orvel::test::TempDir() + "/missing.fbow";
  // The constructor itself prints the line, so the capture has to begin before it.
  testing::internal::CaptureStdout();
  VSLAM_LoopCloser lc(missing, 0.04, 3.0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(lc.VocabularyLoaded());
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find(missing), std::string::npos);

  // A good vocabulary, then a damaged one: the flag follows the last load.
  ASSERT_TRUE(lc.LoadVocabulary(RandomVocabulary(61)));
  EXPECT_TRUE(lc.VocabularyLoaded());
  const std::string damaged = orvel::test::TempDir() + "/damaged.fbow";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load.
  std::ofstream(damaged) << "not a vocabulary";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(lc.LoadVocabulary(damaged));
  out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(lc.VocabularyLoaded());
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(LoopCloser, DefaultVocabularyIsTheShippedFileBesideTheLibraryUnlessOverridden) {
  // An inherited setting would override the default path that the first half checks.
  unsetenv("ORVEL_VSLAM_VOCABULARY");
  const std::string path = VSLAM_DefaultVocabularyPath();
  EXPECT_EQ(std::filesystem::path(path).filename(), "vslam_vocabulary.fbow");
  // Canonical paths, so symbolic links or relative parts do not make one directory look like two.
  EXPECT_EQ(std::filesystem::canonical(std::filesystem::path(path).parent_path()),
            std::filesystem::canonical(orvel::test::BuildLibDir()));
  VSLAM_LoopCloser lc(path, 0.04, 3.0);
  EXPECT_TRUE(lc.VocabularyLoaded());
  EXPECT_EQ(lc.Vocabulary().GetParams().descriptorSize, 61);

  // The path does not exist: the function returns the override as given. The variable is removed
  // again afterwards so that later tests in this process see the default.
  setenv("ORVEL_VSLAM_VOCABULARY", "/elsewhere/v.fbow", 1);
  EXPECT_EQ(VSLAM_DefaultVocabularyPath(), "/elsewhere/v.fbow");
  unsetenv("ORVEL_VSLAM_VOCABULARY");
}

TEST(LoopCloser, VocabularyOfAnotherWidthLoadsButRefusesAkazeDescriptors) {
  VSLAM_LoopCloser lc(RandomVocabulary(32), 0.04, 3.0);
  ASSERT_TRUE(lc.VocabularyLoaded());
  const cv::Mat orb = RandomDescriptors(40, 32, 3);
  std::vector<cv::KeyPoint> kps(40, cv::KeyPoint(10, 10, 7));
  // The vocabulary and these descriptors are both 32 bytes wide, so the record is accepted even
  // without 3-D points.
  ASSERT_TRUE(lc.AddKeyframe(1, kps, orb, {}, {}, Eigen::Matrix4d::Identity()));
  EXPECT_FALSE(
      lc.AddKeyframe(2, kps, RandomDescriptors(40, 61, 3), {}, {}, Eigen::Matrix4d::Identity()));
  cv::Mat pose;
  EXPECT_FALSE(lc.Relocalize(kps, RandomDescriptors(40, 61, 4), pose));
  EXPECT_TRUE(pose.empty());
  // The width is right but the elements are floats, which is refused as well.
  EXPECT_FALSE(lc.Relocalize(kps, cv::Mat::zeros(40, 32, CV_32F), pose));
}

TEST(LoopCloser, FourteenMatchesSkipTheCandidateFifteenTryPnP) {
  VSLAM_LoopCloser lc(RandomVocabulary(61), 0.04, 3.0);
  const cv::Mat kf = RandomDescriptors(40, 61, 7);
  std::vector<cv::KeyPoint> kps(40, cv::KeyPoint(10, 10, 7));
  ASSERT_TRUE(lc.AddKeyframe(1, kps, kf, {}, {}, Eigen::Matrix4d::Identity()));
  for (int shared : {14, 15}) {
    SCOPED_TRACE(shared);
    cv::Mat query = RandomDescriptors(40, 61, 8);
    // Overwrites the first rows of the query with exact copies. A copy has distance 0 to its row,
    // while unrelated rows differ in about half of their 488 bits, so their best and second-best
    // distances are too close to pass the 0.75 ratio.
    kf.rowRange(0, shared).copyTo(query.rowRange(0, shared));
    ASSERT_EQ(VSLAM_LoopCloser::MatchRatio(query, kf, 0.75f).size(), size_t(shared));
    cv::Mat pose;
    // False in both rounds, since the keyframe has no 3-D points; pnpAttempts is what tells 14
    // matches from 15.
    EXPECT_FALSE(lc.Relocalize(kps, query, pose));
    EXPECT_EQ(lc.LastStats().tried, 1);
    EXPECT_EQ(lc.LastStats().pnpAttempts, shared == 15 ? 1 : 0);
  }
}

TEST(LoopCloser, OnlyTheFiveBestOfSevenCandidatesAreTried) {
  VSLAM_LoopCloser lc(RandomVocabulary(61), 0.04, 3.0);
  const cv::Mat d = RandomDescriptors(40, 61, 9);
  std::vector<cv::KeyPoint> kps(40, cv::KeyPoint(10, 10, 7));
  // Seven records with the query's own descriptors, so each has far more than the 15 matches
  // needed and the limit of five alone decides how many are tried.
  for (int id = 0; id < 7; ++id)
    ASSERT_TRUE(lc.AddKeyframe(id, kps, d, {}, {}, Eigen::Matrix4d::Identity()));
  cv::Mat pose;
  EXPECT_FALSE(lc.Relocalize(kps, d, pose));  // no 3-D points: every PnP fails
  EXPECT_EQ(lc.LastStats().candidates, 7);
  EXPECT_EQ(lc.LastStats().tried, 5);
  EXPECT_EQ(lc.LastStats().pnpAttempts, 5);
}

TEST(LoopCloser, PnPNeedsThirtyInliersAndRecoversTheCameraMotion) {
  VSLAM_LoopCloser lc("", 0.04, 3.0);
  // VerifyPnP gets its matches from the caller, so the empty vocabulary path above does not matter
  // here.
  Scene s(40);
  Eigen::Matrix4d T;
  EXPECT_FALSE(lc.VerifyPnP(s.keypointsQ, RecordOf(s, 30), Identity(30), &T));  // no camera yet
  ASSERT_TRUE(lc.SetCamera(&s.camera));
  // A separate copy to spoil at the end, which leaves s.camera usable until then.
  VSLAM_StereoCamera other = s.camera;
  EXPECT_FALSE(lc.SetCamera(nullptr));  // keeps s.camera

  EXPECT_FALSE(lc.VerifyPnP(s.keypointsQ, RecordOf(s, 29), Identity(29), &T));
  ASSERT_TRUE(lc.VerifyPnP(s.keypointsQ, RecordOf(s, 30), Identity(30), &T));
  // VerifyPnP's result maps keyframe coordinates to query coordinates; it is not a camera pose in
  // the world.
  const Eigen::Matrix4d truth = s.T_w_q.inverse() * s.T_w_k;
  EXPECT_LT((T.topRightCorner<3, 1>() - truth.topRightCorner<3, 1>()).norm(), 1e-3);
  EXPECT_LT(RotationErrorDeg(T, truth), 0.05);

  // Invalid points and out-of-range indices are skipped: 30 good pairs among them still pass,
  // 29 do not.
  VSLAM_LoopCloser::KeyframeRecord rec = RecordOf(s, 40);
  std::vector<cv::DMatch> matches = Identity(30);
  matches.emplace_back(0, 40, 0.0f);   // train index beyond the points
  matches.emplace_back(-1, 0, 0.0f);   // negative query index
  matches.emplace_back(999, 1, 0.0f);  // query index beyond the keypoints
  // Pair 29 now points at an invalid point: of 33 matches 29 are usable, one below the limit.
  // Setting the flag back gives 30.
  rec.pointValid[29] = 0;
  EXPECT_FALSE(lc.VerifyPnP(s.keypointsQ, rec, matches, &T));
  rec.pointValid[29] = 1;
  EXPECT_TRUE(lc.VerifyPnP(s.keypointsQ, rec, matches, &T));

  // A camera model OpenCV cannot use is a failed verification, not an exception.
  other.leftK = cv::Mat::eye(2, 2, CV_64F);
  // The unusable matrix is accepted here and shows up at the verification.
  ASSERT_TRUE(lc.SetCamera(&other));
  EXPECT_FALSE(lc.VerifyPnP(s.keypointsQ, RecordOf(s, 30), Identity(30), &T));
}

TEST(LoopCloser, RelocalisesFromADatabaseRecordAndForgetsTheOldestBeyond300) {
  Scene s(120);
  VSLAM_LoopCloser lc(RandomVocabulary(61), 0.04, 3.0);
  ASSERT_TRUE(lc.SetCamera(&s.camera));
  const cv::Mat d = RandomDescriptors(120, 61, 11);
  // All at one pixel: the pose comes from the query's keypoints and the stored 3-D points, so
  // these positions do not affect it.
  std::vector<cv::KeyPoint> kfKeypoints(120, cv::KeyPoint(1, 1, 7));
  ASSERT_TRUE(lc.AddKeyframe(0, kfKeypoints, d, s.pointsK, std::vector<int32_t>(120, 1), s.T_w_k));

  cv::Mat pose;
  // The query descriptors equal the stored ones row by row, so match i joins keypoint i to its own
  // 3-D point.
  ASSERT_TRUE(lc.Relocalize(s.keypointsQ, d, pose));
  ASSERT_EQ(pose.rows, 4);
  ASSERT_EQ(pose.type(), CV_64F);
  // Relocalize returns the query camera's pose in the world, so it is compared with T_w_q and not
  // with the relative transform that VerifyPnP gives.
  const Eigen::Matrix4d P = ToEigen(pose);
  EXPECT_LT((P.topRightCorner<3, 1>() - s.T_w_q.topRightCorner<3, 1>()).norm(), 1e-3);
  EXPECT_LT(RotationErrorDeg(P, s.T_w_q), 0.05);

  // Re-adding an id replaces its record; 300 newer records push record 0 out.
  ASSERT_TRUE(lc.AddKeyframe(0, kfKeypoints, d, s.pointsK, std::vector<int32_t>(120, 1), s.T_w_k));
  EXPECT_EQ(lc.KeyframeCount(), 1u);
  // Ids 1 to 299 join record 0 and fill the database to exactly 300, so nothing is dropped yet.
  // They have no 3-D points and cannot yield a pose themselves.
  for (int id = 1; id < 300; ++id)
    ASSERT_TRUE(lc.AddKeyframe(id, kfKeypoints, RandomDescriptors(50, 61, 1000 + id), {}, {},
                               Eigen::Matrix4d::Identity()));
  EXPECT_EQ(lc.KeyframeCount(), 300u);
  EXPECT_TRUE(lc.Relocalize(s.keypointsQ, d, pose));
  // The 301st record removes record 0, the one record with usable points, so the same query now
  // fails.
  ASSERT_TRUE(lc.AddKeyframe(300, kfKeypoints, RandomDescriptors(50, 61, 1300), {}, {},
                             Eigen::Matrix4d::Identity()));
  EXPECT_EQ(lc.KeyframeCount(), 300u);
  EXPECT_FALSE(lc.Relocalize(s.keypointsQ, d, pose));
  EXPECT_TRUE(pose.empty());

  EXPECT_FALSE(lc.StopWorker());
  lc.Reset();
  EXPECT_EQ(lc.KeyframeCount(), 0u);
  EXPECT_FALSE(lc.Relocalize(s.keypointsQ, d, pose));
}

}  // namespace
