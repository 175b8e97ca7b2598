// The engine's PnP solver: known synthetic poses for the fisheye and the general model, noisy
// points, the three-point rule, the initial estimate without a guess, and the argument checks.
#include "common/opencv_extend/pnp.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <random>

namespace {

using tamo_hand::Pnp;

// Pinhole intrinsics as focal lengths and principal point in pixels. The projection helpers and
// the solver calls must use this same matrix, otherwise the recovered pose could not match the
// true one.
const cv::Matx33d kK(278.5, 0, 319.2, 0, 278.1, 241.7, 0, 0, 1);
// Rotation vector whose length is the angle: sqrt(0.35² + 0.6² + 0.2²) is about 0.723 rad, or 41
// degrees.
const cv::Vec3d kRTrue(0.35, -0.6, 0.2);
// In the units of the model, metres, so the points sit about 0.4 m in front of the camera.
const cv::Vec3d kTTrue(0.03, -0.02, 0.38);

// An asymmetric controller-sized LED constellation (metres).
std::vector<cv::Point3d> Model(int n) {
  std::vector<cv::Point3d> pts;
  // Fifteen entries, so n must not exceed 15; the loop indexes this table without a check.
  const double angles[] = {0, 22, 47, 68, 95, 118, 140, 167, 190, 215, 238, 262, 290, 315, 338};
  for (int i = 0; i < n; ++i) {
    const double a = angles[i] * CV_PI / 180;
    // The height varies between 0.014 and 0.026 so that the points do not share a plane. For i = 1
    // the angle is 22 degrees (0.384 rad), 3a + i is 2.152, and the point is about (0.0389,
    // 0.0157, 0.0250).
    pts.emplace_back(0.042 * std::cos(a), 0.042 * std::sin(a), 0.02 + 0.006 * std::sin(3 * a + i));
  }
  return pts;
}

std::vector<cv::Point2d> ProjectFisheye(const std::vector<cv::Point3d>& model, const cv::Vec4d& D) {
  std::vector<cv::Point2d> img;
  // The fisheye overload takes the output points second, while cv::projectPoints below takes them
  // last.
  cv::fisheye::projectPoints(model, img, kRTrue, kTTrue, kK, D);
  return img;
}

std::vector<cv::Point2d> ProjectGeneral(const std::vector<cv::Point3d>& model, const cv::Mat& D) {
  std::vector<cv::Point2d> img;
  // An empty D is read by OpenCV as no distortion, which the undistorted cases rely on.
  cv::projectPoints(model, kRTrue, kTTrue, kK, D, img);
  return img;
}

// Angle in radians of the relative rotation Ra^T Rb. Subtracting the two vectors would not give
// this angle in general, and it would report a difference for two vectors that describe the same
// rotation.
double RotationError(const cv::Vec3d& a, const cv::Vec3d& b) {
  cv::Matx33d Ra, Rb;
  cv::Rodrigues(a, Ra);
  cv::Rodrigues(b, Rb);
  cv::Vec3d d;
  cv::Rodrigues(Ra.t() * Rb, d);
  return cv::norm(d);
}

TEST(Pnp, RecoversKnownPosesFromAGuess) {
  const cv::Vec4d Dfish(-0.012, 0.034, -0.018, 0.0035);
  // Five coefficients in OpenCV's order k1, k2, p1, p2, k3; the fisheye column above has four.
  const cv::Mat Dgeneral = (cv::Mat_<double>(5, 1) << -0.1, 0.02, 0.001, -0.002, 0.005);
  for (int n : {4, 8, 15}) {
    const auto model = Model(n);
    struct Case {
      const char* name;
      std::vector<cv::Point2d> image;
      cv::Mat D;
    } cases[] = {
        {"fisheye", ProjectFisheye(model, Dfish), cv::Mat(Dfish).clone()},
        {"general", ProjectGeneral(model, Dgeneral), Dgeneral},
        {"no distortion", ProjectGeneral(model, cv::Mat()), cv::Mat()},
    };
    for (const auto& c : cases) {
      // The solver overwrites r and t, so each case starts again from its own guess, about 0.07
      // rad (4 degrees) and 2.4 cm away from the truth.
      cv::Vec3d r = kRTrue + cv::Vec3d(0.05, -0.04, 0.03),
                t = kTTrue + cv::Vec3d(0.01, 0.01, -0.02);
      ASSERT_TRUE(Pnp::SolvePnP(model, c.image, kK, c.D, r, t)) << c.name;
      EXPECT_LT(RotationError(r, kRTrue), 1e-6) << c.name << " " << n;
      EXPECT_LT(cv::norm(t - kTTrue), 1e-7) << c.name << " " << n;
    }
  }
}

TEST(Pnp, NoisyPointsStayClose) {
  const cv::Vec4d D(-0.012, 0.034, -0.018, 0.0035);
  const auto model = Model(15);
  auto image = ProjectFisheye(model, D);
  // The fixed seed repeats the same noise on each run, but the standard does not fix the algorithm
  // of normal_distribution, so another library may draw other values. The limits below are
  // therefore bounds and not expected results.
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 0.3);  // pixels
  for (auto& p : image) p += cv::Point2d(noise(rng), noise(rng));
  cv::Vec3d r = kRTrue + cv::Vec3d(0.05, 0.05, -0.05), t = kTTrue + cv::Vec3d(-0.01, 0.02, 0.01);
  Pnp::SolvePnP(model, image, kK, cv::Mat(D), r, t);
  EXPECT_LT(RotationError(r, kRTrue), 1.5 * CV_PI / 180);
  // At 0.38 m depth, 0.3 px is about 0.3 * 0.38 / 278.5 = 0.4 mm sideways, so 5 mm leaves ample
  // room for the noise.
  EXPECT_LT(cv::norm(t - kTTrue), 0.005);
}

TEST(Pnp, MatchesOpenCvIterativeSolverWithoutDistortion) {
  const auto model = Model(8);
  auto image = ProjectGeneral(model, cv::Mat());
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0.0, 0.5);
  for (auto& p : image) p += cv::Point2d(noise(rng), noise(rng));
  // With noise the best fit is no longer the true pose, so the reference here is OpenCV's own
  // result and not kRTrue and kTTrue. Both solvers must start from this same guess.
  const cv::Vec3d r0 = kRTrue + cv::Vec3d(0.1, 0, -0.05), t0 = kTTrue + cv::Vec3d(0.0, 0.02, 0.03);
  // Explicit zeros and an empty matrix both mean no distortion, and each form must agree with
  // OpenCV.
  for (const cv::Mat& D : {cv::Mat(cv::Mat::zeros(5, 1, CV_64F)), cv::Mat()}) {
    cv::Vec3d r = r0, t = t0, rRef = r0, tRef = t0;
    Pnp::SolvePnP(model, image, kK, D, r, t);
    cv::solvePnP(model, image, kK, D, rRef, tRef, true, cv::SOLVEPNP_ITERATIVE);
    // The raw vectors are compared, which is stricter than RotationError: an equivalent rotation
    // written as a different vector would fail.
    EXPECT_LT(cv::norm(r - rRef), 1e-9);
    EXPECT_LT(cv::norm(t - tRef), 1e-9);
  }
}

// Four numbers as a 4x1 column are fisheye k1..k4; as a 1x4 row they are k1, k2, p1, p2.
TEST(Pnp, DistortionShapeSelectsTheModel) {
  const cv::Vec4d D(-0.05, 0.03, 0.01, -0.01);
  const auto model = Model(10);
  const auto image = ProjectFisheye(model, D);
  // Both runs start at the true pose. The right model has nothing to correct, while the wrong one
  // has to move away to fit the points.
  cv::Vec3d rCol = kRTrue, tCol = kTTrue, rRow = kRTrue, tRow = kTTrue;
  Pnp::SolvePnP(model, image, kK, cv::Mat(D), rCol, tCol);
  // One channel and one row: the same four values as a 1x4 matrix, so only the shape differs from
  // the call above.
  Pnp::SolvePnP(model, image, kK, cv::Mat(D).reshape(1, 1), rRow, tRow);
  EXPECT_LT(cv::norm(tCol - kTTrue), 1e-7);
  // Metres and radians are added only to detect that the pose moved at all; the sum has no unit.
  EXPECT_GT(cv::norm(tRow - kTTrue) + cv::norm(rRow - kRTrue), 1e-3);
}

TEST(Pnp, ThreePointsKeepTheGuessedRotation) {
  const auto model = Model(3);
  const auto image = ProjectGeneral(model, cv::Mat());
  // A float guess comes back bit for bit; only the translation moves.
  const cv::Vec3f rGuess(0.36f, -0.58f, 0.21f);
  cv::Vec3f r = rGuess, t(0.02f, 0.0f, 0.4f);
  const cv::Mat D = cv::Mat::zeros(5, 1, CV_64F);
  ASSERT_TRUE(Pnp::SolvePnP(model, image, kK, D, r, t));
  EXPECT_EQ(r, rGuess);
  // The translation must have moved by more than 1 mm, so returning the guess untouched would
  // fail.
  EXPECT_GT(cv::norm(cv::Vec3d(t) - cv::Vec3d(0.02, 0.0, 0.4)), 1e-3);
  // With the true rotation as the guess the translation is found.
  cv::Vec3d rExact = kRTrue, t2(0.0, 0.0, 0.5);
  Pnp::SolvePnP(model, image, kK, D, rExact, t2);
  EXPECT_EQ(rExact, kRTrue);
  EXPECT_LT(cv::norm(t2 - kTTrue), 1e-6);
}

TEST(Pnp, DepthsAndShapesOfTheResult) {
  const auto model = Model(6);
  const auto image = ProjectGeneral(model, cv::Mat());
  cv::Mat rf = (cv::Mat_<float>(1, 3) << 0.3f, -0.5f, 0.2f),
          tf = (cv::Mat_<float>(3, 1) << 0.0f, 0.0f, 0.4f);
  Pnp::SolvePnP(model, image, kK, cv::Mat(), rf, tf);
  EXPECT_EQ(rf.type(), CV_32FC1);
  // cv::Size is width then height, so (3, 1) is the 1x3 row passed in and (1, 3) below is the 3x1
  // column. The caller's shape and depth must survive the call.
  EXPECT_EQ(rf.size(), cv::Size(3, 1));
  EXPECT_EQ(tf.type(), CV_32FC1);
  EXPECT_EQ(tf.size(), cv::Size(1, 3));
  EXPECT_NEAR(tf.at<float>(2), kTTrue[2], 1e-5);
  std::vector<double> rd = {0.3, -0.5, 0.2}, td = {0.0, 0.0, 0.4};
  Pnp::SolvePnP(model, image, kK, cv::Mat(), rd, td);
  // 1e-9 is finer than the spacing of floats near 0.38 (about 3e-8), so a result rounded to float
  // on the way would normally miss it. The float case above allows 1e-5.
  EXPECT_NEAR(td[2], kTTrue[2], 1e-9);

  // The generic entry ignores the method and guess flags and leaves the error output alone.
  cv::Vec3d r1(0.3, -0.5, 0.2), t1(0, 0, 0.4), r2 = r1, t2 = t1;
  std::vector<cv::Mat> rv1, tv1, rv2, tv2;
  // A marker value; it must still be there after the second call, which receives this matrix.
  cv::Mat reprojection(1, 1, CV_64F, cv::Scalar(-7));
  EXPECT_EQ(Pnp::SolvePnPGeneric(model, image, kK, cv::Mat(), rv1, tv1, true,
                                 cv::SOLVEPNP_ITERATIVE, r1, t1),
            1);
  EXPECT_EQ(Pnp::SolvePnPGeneric(model, image, kK, cv::Mat(), rv2, tv2, false, cv::SOLVEPNP_EPNP,
                                 r2, t2, reprojection),
            1);
  // A largest difference of exactly zero means that the two results are equal element by element.
  EXPECT_EQ(cv::norm(rv1[0], rv2[0], cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(tv1[0], tv2[0], cv::NORM_INF), 0.0);
  EXPECT_EQ(rv1[0].type(), CV_64FC1);
  EXPECT_EQ(reprojection.at<double>(0, 0), -7.0);
}

// The estimate without a guess, reached by calling the extrinsic solver directly.
TEST(Pnp, InitialEstimateWithoutGuess) {
  struct Case {
    const char* name;
    std::vector<cv::Point3d> model;
  } cases[] = {
      {"planar",
       {{-0.05, -0.03, 0}, {0.04, -0.04, 0}, {0.05, 0.03, 0}, {-0.03, 0.05, 0}, {0.0, 0.01, 0}}},
      {"non-planar DLT", Model(8)},
  };
  for (const auto& c : cases) {
    const auto image = ProjectGeneral(c.model, cv::Mat());
    // cv::Mat over a vector shares its storage, and reshape only changes the header to one row
    // with a point per column. The vectors must therefore outlive these matrices.
    cv::Mat obj = cv::Mat(c.model).reshape(3, 1), img = cv::Mat(image).reshape(2, 1);
    cv::Mat r(3, 1, CV_64F, cv::Scalar(0)), t(3, 1, CV_64F, cv::Scalar(0));
    // CvMat headers point at the same data, so what the solver writes through cr and ct shows up
    // in r and t.
    CvMat co = cvMat(obj), ci = cvMat(img), cr = cvMat(r), ct = cvMat(t);
    // A named matrix keeps the storage alive for cK; a header taken from a temporary would be left
    // dangling.
    const cv::Mat K(kK);
    CvMat cK = cvMat(K);
    // The null pointer stands for no distortion and the final 0 for no guess, so the zeros in r
    // and t are not offered as a start.
    Pnp::FindExtrinsicCameraParams2(&co, &ci, &cK, nullptr, &cr, &ct, 0);
    EXPECT_LT(RotationError(cv::Vec3d(r), kRTrue), 1e-6) << c.name;
    EXPECT_LT(cv::norm(cv::Vec3d(t) - kTTrue), 1e-6) << c.name;
  }
}

TEST(Pnp, ArgumentChecks) {
  const auto model = Model(4);
  const auto image = ProjectGeneral(model, cv::Mat());
  const std::vector<cv::Point3d> two(model.begin(), model.begin() + 2);
  const std::vector<cv::Point2d> twoImg(image.begin(), image.begin() + 2);
  const std::vector<cv::Point2d> threeImg(image.begin(), image.begin() + 3);
  cv::Vec3d r(0.3, -0.5, 0.2), t(0, 0, 0.4);
  cv::Mat empty, rInt = (cv::Mat_<int>(3, 1) << 0, 0, 0), r22 = cv::Mat::zeros(2, 2, CV_64F);
  // The texts must match the asserted expressions word for word, so rewording a check in the
  // solver means changing them here too. The first two cases trip the same expression in different
  // ways: two points are too few, and four model points do not match three image points.
  struct Case {
    std::function<void()> call;
    const char* func;
    const char* text;
  } cases[] = {
      {[&] { Pnp::SolvePnP(two, twoImg, kK, cv::Mat(), r, t); }, "tamo_hand::Pnp::SolvePnPGeneric",
       "((npoints >= 4) || (npoints == 3 && flags == cv::SOLVEPNP_ITERATIVE && useExtrinsicGuess)) "
       "&& npoints == "
       "std::max(ipoints.checkVector(2, CV_32F), ipoints.checkVector(2, CV_64F))"},
      {[&] { Pnp::SolvePnP(model, threeImg, kK, cv::Mat(), r, t); },
       "tamo_hand::Pnp::SolvePnPGeneric",
       "((npoints >= 4) || (npoints == 3 && flags == cv::SOLVEPNP_ITERATIVE && useExtrinsicGuess)) "
       "&& npoints == "
       "std::max(ipoints.checkVector(2, CV_32F), ipoints.checkVector(2, CV_64F))"},
      {[&] { Pnp::SolvePnP(model, image, kK, cv::Mat(), empty, t); },
       "tamo_hand::Pnp::SolvePnPGeneric", "!_rvec.empty() && !_tvec.empty()"},
      {[&] { Pnp::SolvePnP(model, image, kK, cv::Mat(), rInt, t); },
       "tamo_hand::Pnp::SolvePnPGeneric",
       "(rtype == CV_32FC1 || rtype == CV_64FC1) && (ttype == CV_32FC1 || ttype == CV_64FC1)"},
      {[&] { Pnp::SolvePnP(model, image, kK, cv::Mat(), r22, t); },
       "tamo_hand::Pnp::SolvePnPGeneric",
       "(rsize == cv::Size(1, 3) || rsize == cv::Size(3, 1)) && (tsize == cv::Size(1, 3) || tsize "
       "== cv::Size(3, 1))"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached only if the call returns without throwing.
      ADD_FAILURE() << "no error: " << c.text;
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, cv::Error::StsAssert);
      EXPECT_EQ(e.err, c.text);
      EXPECT_EQ(e.func, c.func);
      // Only part of the path is checked, because the full path depends on the build.
      EXPECT_NE(e.file.find("pnp"), std::string::npos);
    }
  }

  // The extrinsic solver's own checks.
  cv::Mat obj = cv::Mat(model).reshape(3, 1), img = cv::Mat(image).reshape(2, 1), K(kK);
  // r4 serves as the badly shaped vector for both rotation and translation: 4 * 1 * 1 is 4 where
  // the checks want 3.
  cv::Mat rv(3, 1, CV_64F, cv::Scalar(0)), tv(3, 1, CV_64F, cv::Scalar(0)), r4(4, 1, CV_64F);
  CvMat co = cvMat(obj), ci = cvMat(img), cK = cvMat(K), cr = cvMat(rv), ct = cvMat(tv),
        cr4 = cvMat(r4);
  // Columns are points here, so this keeps the first three. Passed with guess flag 0 they break
  // the count rule, which accepts three points only with a guess.
  cv::Mat obj3 = obj.colRange(0, 3).clone(), img3 = img.colRange(0, 3).clone();
  CvMat co3 = cvMat(obj3), ci3 = cvMat(img3);
  struct Direct {
    std::function<void()> call;
    const char* text;
  } direct[] = {
      {[&] { Pnp::FindExtrinsicCameraParams2(&co, &ci, nullptr, nullptr, &cr, &ct, 1); },
       "CV_IS_MAT(objectPoints) && CV_IS_MAT(imagePoints) && CV_IS_MAT(A) && CV_IS_MAT(rvec) && "
       "CV_IS_MAT(tvec)"},
      {[&] { Pnp::FindExtrinsicCameraParams2(&co, &ci, &cK, nullptr, &cr4, &ct, 1); },
       "(CV_MAT_DEPTH(rvec->type) == CV_64F || CV_MAT_DEPTH(rvec->type) == CV_32F) && (rvec->rows "
       "== 1 || "
       "rvec->cols == 1) && rvec->rows * rvec->cols * CV_MAT_CN(rvec->type) == 3"},
      {[&] { Pnp::FindExtrinsicCameraParams2(&co, &ci, &cK, nullptr, &cr, &cr4, 1); },
       "(CV_MAT_DEPTH(tvec->type) == CV_64F || CV_MAT_DEPTH(tvec->type) == CV_32F) && (tvec->rows "
       "== 1 || "
       "tvec->cols == 1) && tvec->rows * tvec->cols * CV_MAT_CN(tvec->type) == 3"},
      {[&] { Pnp::FindExtrinsicCameraParams2(&co3, &ci3, &cK, nullptr, &cr, &ct, 0); },
       "(count >= 4) || (count == 3 && useExtrinsicGuess)"},
  };
  for (const auto& c : direct) {
    try {
      c.call();
      ADD_FAILURE() << "no error: " << c.text;
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, cv::Error::StsAssert);
      EXPECT_EQ(e.err, c.text);
      EXPECT_EQ(e.func, "tamo_hand::Pnp::FindExtrinsicCameraParams2");
    }
  }
  // Four non-planar points without a guess: the linear estimate needs six.
  try {
    // Four points pass the count check that three failed, so the error comes from the later linear
    // step. The message is searched for parts, since it holds more than the fixed sentence, such
    // as the actual count.
    Pnp::FindExtrinsicCameraParams2(&co, &ci, &cK, nullptr, &cr, &ct, 0);
    ADD_FAILURE() << "no error";
  } catch (const cv::Exception& e) {
    EXPECT_NE(e.err.find("DLT algorithm needs at least 6 points for pose estimation from 3D-2D "
                         "point correspondences."),
              std::string::npos);
    EXPECT_NE(e.err.find("'count' is 4"), std::string::npos) << e.err;
  }
}

}  // namespace
