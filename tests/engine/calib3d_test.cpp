// The engine's calibration primitives against OpenCV's own functions (Debian's OpenCV 4.6) and
// finite differences. Tolerances: 1e-12 relative where the same arithmetic runs, 1e-9 where the
// operation order may differ, 1e-5 for central differences.
#include "common/opencv_extend/calib3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <random>

namespace {

using tamo_hand::Calib3d;

// Both inputs go to double first, which also copies them into continuous memory: reshape to one
// row needs that, and jac.colRange(0, 3) isn't continuous. Flattening lets a 1 x N two-channel
// matrix be compared with an N x 1 one. The element counts must agree, or cv::norm raises an
// error.
double MaxAbsDiff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat a64, b64;
  a.convertTo(a64, CV_64F);
  b.convertTo(b64, CV_64F);
  return cv::norm(a64.reshape(1, 1), b64.reshape(1, 1), cv::NORM_INF);
}

// Runs f and returns the OpenCV error it raised (code, message, routine), or code 0.
template <class F>
cv::Exception Raised(F f) {
  // An exception of another type passes through and fails the test. A call that raises nothing
  // yields code 0 and an empty message, so the callers' comparisons with a real code or text fail
  // as well.
  try {
    f();
  } catch (const cv::Exception& e) {
    return e;
  }
  return cv::Exception(0, "", "", "", 0);
}

// The vectors cover the zero rotation, a tiny angle, two ordinary ones, an angle just below pi and
// pi itself, where sin(theta) vanishes and the axis is hard to recover from the matrix.
TEST(Calib3d, RodriguesMatchesOpenCvBothWays) {
  const cv::Vec3d vectors[] = {{0, 0, 0},        {1e-9, -2e-9, 0},    {0.3, -0.2, 0.9},
                               {-1.2, 0.4, 2.1}, {M_PI - 1e-7, 0, 0}, {0, 0, M_PI}};
  for (const auto& v : vectors) {
    for (int depth : {CV_64F, CV_32F}) {
      cv::Mat src;
      cv::Mat(v).convertTo(src, depth);
      cv::Mat R(3, 3, depth), J(3, 9, depth), Rref, Jref;
      // A CvMat is only a header over the cv::Mat's memory. The outputs must therefore be
      // allocated with the right size and depth beforehand, and results written through cR and cJ
      // show up in R and J.
      CvMat cs = cvMat(src), cR = cvMat(R), cJ = cvMat(J);
      ASSERT_EQ(Calib3d::Rodrigues2(&cs, &cR, &cJ), 1);
      cv::Rodrigues(src, Rref, Jref);
      const double tol = depth == CV_64F ? 1e-12 : 1e-6;
      EXPECT_LT(MaxAbsDiff(R, Rref), tol) << v;
      EXPECT_LT(MaxAbsDiff(J, Jref), tol) << v;

      // And back, with the 9x3 layout of the Jacobian.
      cv::Mat r(3, 1, depth), J93(9, 3, depth), rref, J93ref;
      CvMat cr = cvMat(r), cJ93 = cvMat(J93);
      ASSERT_EQ(Calib3d::Rodrigues2(&cR, &cr, &cJ93), 1);
      // The reference inverse starts from R, the engine's own matrix, and not from Rref. Both
      // inverses thus see identical input, and a rounding difference from the forward step can't
      // appear here as an error of the inverse.
      cv::Rodrigues(R, rref, J93ref);
      // The inverse gets looser bounds than the forward direction because recovering an angle from
      // matrix entries magnifies rounding, above all near 0 and pi.
      EXPECT_LT(MaxAbsDiff(r, rref), depth == CV_64F ? 1e-9 : 1e-5) << v;
      EXPECT_LT(MaxAbsDiff(J93, J93ref), depth == CV_64F ? 1e-9 : 1e-4) << v;
    }
  }
  // A zero vector: identity and the constant Jacobian of -1 and +1 entries.
  cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F), R(3, 3, CV_64F), J(3, 9, CV_64F);
  CvMat cz = cvMat(zero), cR = cvMat(R), cJ = cvMat(J);
  Calib3d::Rodrigues2(&cz, &cR, &cJ);
  // Exact equality is intended: a zero vector has to give the identity without rounding.
  EXPECT_EQ(cv::norm(R, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 0.0);
  for (int i = 0; i < 27; ++i) {
    // The flat index i walks the 3 x 9 Jacobian row by row: i = 14 is row 1, column 5.
    const double e = J.at<double>(i / 9, i % 9);
    EXPECT_TRUE(e == 0.0 || e == 1.0 || e == -1.0);
  }
  EXPECT_EQ(cv::countNonZero(J), 6);
}

// This check doesn't rely on OpenCV's Jacobian, so a derivative formula that is wrong in both
// libraries would still be noticed.
TEST(Calib3d, RodriguesJacobianMatchesFiniteDifferences) {
  const cv::Vec3d r0(0.4, -0.7, 0.25);
  cv::Mat R(3, 3, CV_64F), J(3, 9, CV_64F);
  cv::Mat src(r0);
  CvMat cs = cvMat(src), cR = cvMat(R), cJ = cvMat(J);
  Calib3d::Rodrigues2(&cs, &cR, &cJ);
  // A central difference has a truncation error of about h squared, 1e-12, and a rounding error of
  // about 1e-16 / h, 1e-10. Both stay well below the 1e-8 bound; a much smaller h would let
  // rounding take over.
  const double h = 1e-6;
  for (int i = 0; i < 3; ++i) {
    cv::Vec3d p = r0, m = r0;
    p[i] += h;
    m[i] -= h;
    // Building a cv::Mat from a Vec copies the values, so p and m have to be shifted before sp and
    // sm are made.
    cv::Mat Rp(3, 3, CV_64F), Rm(3, 3, CV_64F), sp(p), sm(m);
    CvMat csp = cvMat(sp), csm = cvMat(sm), cRp = cvMat(Rp), cRm = cvMat(Rm);
    Calib3d::Rodrigues2(&csp, &cRp);
    Calib3d::Rodrigues2(&csm, &cRm);
    const cv::Mat d = (Rp - Rm) / (2 * h);
    // Row i of J belongs to component i of the vector and column k to the matrix entry in
    // row-major order: k = 5 is compared with d(1, 2).
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(J.at<double>(i, k), d.at<double>(k / 3, k % 3), 1e-8);
  }
}

// A matrix out of range is reported by the return value 0 and zeroed outputs, not by an exception.
// The upper limit is exclusive: 100.0 is refused here while -100.0 is accepted below.
TEST(Calib3d, RodriguesRejectsOutOfRangeMatrices) {
  for (double bad : {100.5, -100.5, 100.0, std::numeric_limits<double>::quiet_NaN()}) {
    cv::Mat R = cv::Mat::eye(3, 3, CV_64F);
    R.at<double>(1, 2) = bad;
    // Filling the outputs with 7 makes the zero counts meaningful: they can only pass if the call
    // really wrote to both matrices.
    cv::Mat r(3, 1, CV_64F, cv::Scalar(7)), J(3, 9, CV_64F, cv::Scalar(7));
    CvMat cR = cvMat(R), cr = cvMat(r), cJ = cvMat(J);
    EXPECT_EQ(Calib3d::Rodrigues2(&cR, &cr, &cJ), 0) << bad;
    EXPECT_EQ(cv::countNonZero(r), 0);
    EXPECT_EQ(cv::countNonZero(J), 0);
  }
  // -100 is inside the range.
  cv::Mat R = cv::Mat::eye(3, 3, CV_64F);
  // Only the return value is checked, because this matrix is far from a rotation and the vector
  // found for it has no expected value.
  R.at<double>(0, 1) = -100.0;
  cv::Mat r(3, 1, CV_64F);
  CvMat cR = cvMat(R), cr = cvMat(r);
  EXPECT_EQ(Calib3d::Rodrigues2(&cR, &cr), 1);
}

// The shape of the input chooses the direction. That is why m33 is a valid output for the vector
// v3 but a wrong one for m33 itself, and why 4 x 1 and 2 x 2 inputs end in different messages.
TEST(Calib3d, RodriguesArgumentErrors) {
  cv::Mat v3(3, 1, CV_64F, cv::Scalar(0.1)), m33(3, 3, CV_64F), v3f(3, 1, CV_32F), i3(3, 1, CV_32S),
      m22(2, 2, CV_64F), j34(3, 4, CV_64F), j39f(3, 9, CV_32F), v4(4, 1, CV_64F), r13(1, 3, CV_64F);
  CvMat cv3 = cvMat(v3), cm33 = cvMat(m33), cv3f = cvMat(v3f), ci3 = cvMat(i3), cm22 = cvMat(m22),
        cj34 = cvMat(j34), cj39f = cvMat(j39f), cv4 = cvMat(v4), cr13 = cvMat(r13);
  // The calls hold references to the headers above, and each header points into its cv::Mat, so
  // all of them must stay alive until the loop has finished. The numbers are raw OpenCV error
  // codes and are compared exactly.
  struct Case {
    std::function<void()> call;
    int code;
    const char* message;
  } cases[] = {
      {[&] { Calib3d::Rodrigues2(nullptr, &cm33); }, -27, "Input argument is not a valid matrix"},
      {[&] { Calib3d::Rodrigues2(&cv3, nullptr); }, -27,
       "The first output argument is not a valid matrix"},
      {[&] { Calib3d::Rodrigues2(&ci3, &cm33); }, -210,
       "The matrices must have 32f or 64f data type"},
      {[&] { Calib3d::Rodrigues2(&cv3f, &cm33); }, -205,
       "All the matrices must have the same data type"},
      {[&] { Calib3d::Rodrigues2(&cv3, &cm33, &cj39f); }, -205,
       "Jacobian must have 32fC1 or 64fC1 datatype"},
      {[&] { Calib3d::Rodrigues2(&cv3, &cm33, &cj34); }, -201, "Jacobian must be 3x9 or 9x3"},
      {[&] { Calib3d::Rodrigues2(&cv4, &cm33); }, -201, "Input matrix must be 1x3, 3x1 or 3x3"},
      {[&] { Calib3d::Rodrigues2(&cv3, &cr13); }, -201,
       "Output matrix must be 3x3, single-channel floating point matrix"},
      {[&] { Calib3d::Rodrigues2(&cm33, &cm33); }, -201, "Output matrix must be 1x3 or 3x1"},
      {[&] { Calib3d::Rodrigues2(&cm22, &cm33); }, -201,
       "Input matrix must be 1x3 or 3x1 for a rotation vector, or 3x3 for a rotation matrix"},
  };
  for (const auto& c : cases) {
    const cv::Exception e = Raised(c.call);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.err, c.message);
    // The qualified routine name is part of the expected error and is compared in full. The file
    // is matched only in part, since the path stored in it can depend on where the build runs.
    EXPECT_EQ(e.func, "tamo_hand::Calib3d::Rodrigues2");
    EXPECT_NE(e.file.find("calib3d"), std::string::npos);
  }
}

// Rotation doesn't lengthen a vector, so a point with coordinates within 0.05 stays within about
// 0.087 of the origin. With tz = 0.4 every depth lies above 0.31, and no projection comes near a
// division by zero.
struct ProjectionSetup {
  cv::Mat object;  // 1 x N, 3 channels
  cv::Mat K = (cv::Mat_<double>(3, 3) << 278.5, 0, 319.2, 0, 278.1, 241.7, 0, 0, 1);
  cv::Mat rvec = (cv::Mat_<double>(3, 1) << 0.2, -0.3, 0.1);
  cv::Mat tvec = (cv::Mat_<double>(3, 1) << 0.02, -0.01, 0.4);
  ProjectionSetup() {
    object.create(1, 12, CV_64FC3);
    // A fixed seed keeps runs repeatable. The tests compare two projections of the same points and
    // don't depend on which points come out.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-0.05, 0.05);
    for (int i = 0; i < object.cols; ++i)
      object.at<cv::Vec3d>(0, i) = cv::Vec3d(u(rng), u(rng), u(rng));
  }
};

TEST(Calib3d, ProjectPointsMatchesOpenCvForEveryDistortionLength) {
  ProjectionSetup s;
  const std::vector<std::vector<double>> distortions = {
      {},
      {-0.1, 0.02, 0.001, -0.002},
      {-0.1, 0.02, 0.001, -0.002, 0.005},
      {-0.1, 0.02, 0.001, -0.002, 0.005, 0.01, -0.003, 0.002},
      {-0.1, 0.02, 0.001, -0.002, 0.005, 0.01, -0.003, 0.002, 0.001, -0.0005, 0.0007, 0.0002},
      {-0.1, 0.02, 0.001, -0.002, 0.005, 0.01, -0.003, 0.002, 0.001, -0.0005, 0.0007, 0.0002, 0.01,
       -0.02},
  };
  const int n = s.object.cols;
  for (const auto& d : distortions) {
    // cv::Mat(d) only wraps the vector's memory; clone gives D a buffer of its own. With no
    // coefficients D stays empty and a null pointer is passed further down.
    cv::Mat D = d.empty() ? cv::Mat() : cv::Mat(d).clone();
    // The derivative matrices have two rows for each point, first the one for x and then the one
    // for y, hence 2 * n rows.
    cv::Mat image(1, n, CV_64FC2), dpdr(2 * n, 3, CV_64F), dpdt(2 * n, 3, CV_64F);
    CvMat co = cvMat(s.object), cr = cvMat(s.rvec), ct = cvMat(s.tvec), cK = cvMat(s.K), cD,
          ci = cvMat(image), cdr = cvMat(dpdr), cdt = cvMat(dpdt);
    // cD stays unset when there are no coefficients, so each call below has to test D.empty()
    // before passing its address.
    if (!D.empty()) cD = cvMat(D);
    Calib3d::ProjectPoints2(&co, &cr, &ct, &cK, D.empty() ? nullptr : &cD, &ci, &cdr, &cdt);
    cv::Mat ref, jac;
    cv::projectPoints(s.object, s.rvec, s.tvec, s.K, D, ref, jac);
    EXPECT_LT(MaxAbsDiff(image, ref), 1e-9) << d.size();
    // OpenCV returns one wide Jacobian with the rotation in columns 0 to 2 and the translation in
    // columns 3 to 5. The bound is wider than for the pixels because the derivatives are larger:
    // 278.5 / 0.4 is about 700 pixels per unit of translation.
    EXPECT_LT(MaxAbsDiff(dpdr, jac.colRange(0, 3)), 1e-7) << d.size();
    EXPECT_LT(MaxAbsDiff(dpdt, jac.colRange(3, 6)), 1e-7) << d.size();

    // Central differences of the translation derivatives.
    const double h = 1e-7;
    for (int j = 0; j < 3; ++j) {
      // The clones keep s.tvec unchanged. The header ct views its memory, and the next distortion
      // set uses it again.
      cv::Mat tp = s.tvec.clone(), tm = s.tvec.clone();
      tp.at<double>(j) += h;
      tm.at<double>(j) -= h;
      cv::Mat ip(1, n, CV_64FC2), im(1, n, CV_64FC2);
      CvMat ctp = cvMat(tp), ctm = cvMat(tm), cip = cvMat(ip), cim = cvMat(im);
      Calib3d::ProjectPoints2(&co, &cr, &ctp, &cK, D.empty() ? nullptr : &cD, &cip);
      Calib3d::ProjectPoints2(&co, &cr, &ctm, &cK, D.empty() ? nullptr : &cD, &cim);
      // The two channels become consecutive rows, x0, y0, x1, y1 and so on, which is the row order
      // of dpdt.
      const cv::Mat diff = cv::Mat((ip - im) / (2 * h)).reshape(1, 2 * n);
      // The bound grows with the largest derivative of the column, since subtracting two nearly
      // equal pixel values loses digits. A derivative of 700 allows a difference of about 0.7.
      EXPECT_LT(MaxAbsDiff(diff, dpdt.col(j)), 1e-3 * (1 + cv::norm(dpdt.col(j), cv::NORM_INF)))
          << j;
    }
  }
}

TEST(Calib3d, ProjectPointsLayoutsAndEdgeCases) {
  ProjectionSetup s;
  // A float camera matrix next to a double rotation and translation checks that the arguments may
  // differ in depth.
  const cv::Mat Kf = cv::Mat_<float>(s.K);
  // Float N x 3 object points, float N x 2 image points, 3x3 rotation input.
  cv::Mat obj(4, 3, CV_32F), img(4, 2, CV_32F), Rm;
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 3; ++c)
      obj.at<float>(i, c) = static_cast<float>(s.object.at<cv::Vec3d>(0, i)[c]);
  // The engine gets this matrix while the reference below gets s.rvec, so the result also shows
  // that both forms of the rotation give the same projection.
  cv::Rodrigues(s.rvec, Rm);
  CvMat co = cvMat(obj), cR = cvMat(Rm), ct = cvMat(s.tvec), cK = cvMat(Kf), ci = cvMat(img);
  Calib3d::ProjectPoints2(&co, &cR, &ct, &cK, nullptr, &ci);
  cv::Mat ref;
  cv::projectPoints(obj, s.rvec, s.tvec, s.K, cv::noArray(), ref);
  // Floats near 500 are about 3e-5 apart, so the double tolerances used elsewhere can't be met
  // here.
  EXPECT_LT(MaxAbsDiff(img, ref), 1e-3);

  // A point at z = 0 is not divided.
  cv::Mat p0 = (cv::Mat_<double>(1, 3) << 0.1, 0.2, 0.0), zero = cv::Mat::zeros(3, 1, CV_64F),
          out(1, 1, CV_64FC2);
  CvMat cp0 = cvMat(p0), cz = cvMat(zero), cout0 = cvMat(out);
  cv::Mat K = s.K;
  CvMat cK64 = cvMat(K);
  // Zero rotation and translation leave the point at (0.1, 0.2, 0). Its x and y are used as they
  // stand: 278.5 * 0.1 + 319.2 = 347.05 and 278.1 * 0.2 + 241.7 = 297.32.
  Calib3d::ProjectPoints2(&cp0, &cz, &cz, &cK64, nullptr, &cout0);
  EXPECT_NEAR(out.at<cv::Vec2d>(0, 0)[0], 278.5 * 0.1 + 319.2, 1e-12);
  EXPECT_NEAR(out.at<cv::Vec2d>(0, 0)[1], 278.1 * 0.2 + 241.7, 1e-12);

  // Aspect ratio fixes fx = fy * ratio.
  Calib3d::ProjectPoints2(&cp0, &cz, &cz, &cK64, nullptr, &cout0, nullptr, nullptr, 2.0);
  // The focal length 278.5 from the matrix is replaced by 2 * 278.1 = 556.2, which moves x from
  // 347.05 to 374.82.
  EXPECT_NEAR(out.at<cv::Vec2d>(0, 0)[0], 2 * 278.1 * 0.1 + 319.2, 1e-12);

  // Argument errors.
  cv::Mat dpdr4(2, 4, CV_64F), dpdt4(2, 4, CV_64F), D6(6, 1, CV_64F, cv::Scalar(0)),
      K2(2, 2, CV_64F), t4(4, 1, CV_64F), obj4(1, 4, CV_64F), r22(2, 2, CV_64F);
  CvMat cdr4 = cvMat(dpdr4), cdt4 = cvMat(dpdt4), cD6 = cvMat(D6), cK2 = cvMat(K2), ct4 = cvMat(t4),
        cobj4 = cvMat(obj4), cr22 = cvMat(r22);
  // Each case spoils one argument and keeps the others valid, so its message can't come from a
  // different check. There is no code field because all of them expect StsBadArg.
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { Calib3d::ProjectPoints2(&cp0, &cz, &cz, &cK64, nullptr, &cout0, &cdr4, nullptr); },
       "dp/drot must be 2Nx3 floating-point matrix"},
      {[&] { Calib3d::ProjectPoints2(&cp0, &cz, &cz, &cK64, nullptr, &cout0, nullptr, &cdt4); },
       "dp/dT must be 2Nx3 floating-point matrix"},
      {[&] { Calib3d::ProjectPoints2(&cp0, &cz, &cz, &cK64, &cD6, &cout0); },
       "Distortion coefficients must be 1x4, 4x1, 1x5, 5x1, 1x8, 8x1, 1x12, 12x1, 1x14 or 14x1 "
       "floating-point vector"},
      {[&] { Calib3d::ProjectPoints2(&cp0, &cz, &cz, &cK2, nullptr, &cout0); },
       "Intrinsic parameters must be 3x3 floating-point matrix"},
      {[&] { Calib3d::ProjectPoints2(&cp0, &cz, &ct4, &cK64, nullptr, &cout0); },
       "Translation vector must be 1x3 or 3x1 floating-point vector"},
      {[&] { Calib3d::ProjectPoints2(&cp0, &cr22, &cz, &cK64, nullptr, &cout0); },
       "Rotation must be represented by 1x3 or 3x1 floating-point rotation vector, or 3x3 rotation "
       "matrix"},
      {[&] { Calib3d::ProjectPoints2(&cobj4, &cz, &cz, &cK64, nullptr, &cout0); },
       "Homogeneous coordinates are not supported"},
      {[&] { Calib3d::ProjectPoints2(nullptr, &cz, &cz, &cK64, nullptr, &cout0); },
       "One of required arguments is not a valid matrix"},
  };
  for (const auto& c : cases) {
    const cv::Exception e = Raised(c.call);
    EXPECT_EQ(e.code, cv::Error::StsBadArg) << c.message;
    EXPECT_EQ(e.err, c.message);
    // The calls go through ProjectPoints2, but the error names the inner routine, because the
    // arguments are checked there.
    EXPECT_EQ(e.func, "tamo_hand::Calib3d::ProjectPoints2Internal");
  }
}

TEST(Calib3d, UndistortPointsMatchesOpenCv) {
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 278.5, 0, 319.2, 0, 278.1, 241.7, 0, 0, 1);
  const std::vector<std::vector<double>> distortions = {
      {-0.1, 0.02, 0.001, -0.002},
      {-0.1, 0.02, 0.001, -0.002, 0.005},
      {-0.1, 0.02, 0.001, -0.002, 0.005, 0.01, -0.003, 0.002},
      {-0.1, 0.02, 0.001, -0.002, 0.005, 0.01, -0.003, 0.002, 0.001, -0.0005, 0.0007, 0.0002, 0.01,
       -0.02},
  };
  cv::Mat src(1, 6, CV_64FC2);
  // The fifth pixel is the principal point, which normalises to (0, 0) and has no radius to
  // correct. The others reach towards the image borders, where the distortion is strongest.
  const double px[6][2] = {{10, 20}, {320, 240}, {600, 50}, {100, 400}, {319.2, 241.7}, {500, 470}};
  for (int i = 0; i < 6; ++i) src.at<cv::Vec2d>(0, i) = cv::Vec2d(px[i][0], px[i][1]);
  // The fourth column holds a 5, so a difference in how the two libraries treat that column would
  // show in the result.
  const cv::Mat P = (cv::Mat_<double>(3, 4) << 250, 0, 320, 5, 0, 250, 240, 0, 0, 0, 1, 0);
  for (const auto& d : distortions) {
    // D only views the memory of d, which outlives it within this loop.
    const cv::Mat D(d);
    for (bool withP : {false, true}) {
      cv::Mat dst(1, 6, CV_64FC2), ref;
      CvMat cs = cvMat(src), cd = cvMat(dst), cK = cvMat(K), cD = cvMat(D), cP = cvMat(P);
      // Without P the results are normalised coordinates; with P they are mapped back to pixels by
      // the new matrix.
      Calib3d::UndistortPoints(&cs, &cd, &cK, &cD, withP ? &cP : nullptr);
      // OpenCV's default criteria are the same: five rounds, no error test.
      cv::undistortPoints(src, ref, K, D, cv::noArray(), withP ? P : cv::noArray());
      EXPECT_LT(MaxAbsDiff(dst, ref), 1e-9) << d.size() << " " << withP;
    }
  }
  // Exactly five rounds: a sixth would move a strongly distorted point further.
  const cv::Mat D = (cv::Mat_<double>(4, 1) << -0.3, 0.1, 0.0, 0.0);
  cv::Mat dst(1, 6, CV_64FC2), five, six;
  CvMat cs = cvMat(src), cd = cvMat(dst), cK = cvMat(K), cD = cvMat(D);
  Calib3d::UndistortPoints(&cs, &cd, &cK, &cD);
  cv::undistortPoints(src, five, K, D, cv::noArray(), cv::noArray(),
                      cv::TermCriteria(cv::TermCriteria::COUNT, 5, 0));
  cv::undistortPoints(src, six, K, D, cv::noArray(), cv::noArray(),
                      cv::TermCriteria(cv::TermCriteria::COUNT, 6, 0));
  EXPECT_LT(MaxAbsDiff(dst, five), 1e-12);
  // This proves that the comparison with five rounds can tell the counts apart. Had the iteration
  // settled by then, five and six rounds would agree and the check above would say nothing about
  // the count.
  EXPECT_GT(MaxAbsDiff(dst, six), 1e-9);

  // A rational factor that turns negative leaves the plain normalised point.
  const cv::Mat Dneg = (cv::Mat_<double>(5, 1) << -5.0, 0, 0, 0, 0);
  // The normalised point is about (1.148, 0.853), so r2 is about 2.047 and the factor becomes 1 /
  // (1 - 5 * 2.047), about -0.11. The iteration gives up there and keeps the starting point.
  cv::Mat far = (cv::Mat_<cv::Vec2d>(1, 1) << cv::Vec2d(639, 479)), farOut(1, 1, CV_64FC2);
  CvMat cfar = cvMat(far), cfo = cvMat(farOut), cDn = cvMat(Dneg);
  Calib3d::UndistortPoints(&cfar, &cfo, &cK, &cDn);
  EXPECT_NEAR(farOut.at<cv::Vec2d>(0, 0)[0], (639 - 319.2) / 278.5, 1e-12);
  EXPECT_NEAR(farOut.at<cv::Vec2d>(0, 0)[1], (479 - 241.7) / 278.1, 1e-12);

  // Argument checks.
  cv::Mat wrong(1, 6, CV_64FC3), D3(3, 1, CV_64F, cv::Scalar(0)), K2(2, 3, CV_64F);
  CvMat cw = cvMat(wrong), cD3 = cvMat(D3), cK2 = cvMat(K2);
  cv::Mat P2(2, 3, CV_64F, cv::Scalar(0));
  CvMat cP2 = cvMat(P2);
  // The expected text is the asserted condition itself, spaces included, and the split literals
  // join into one string. A change to a condition in the engine needs the same change here.
  struct Check {
    std::function<void()> call;
    const char* text;
  } checks[] = {
      {[&] { Calib3d::UndistortPoints(&cw, &cd, &cK, nullptr); },
       "CV_IS_MAT(_src) && CV_IS_MAT(_dst) && (_src->rows == 1 || _src->cols == 1) && (_dst->rows "
       "== 1 || "
       "_dst->cols == 1) && _src->cols + _src->rows - 1 == _dst->rows + _dst->cols - 1 && "
       "(CV_MAT_TYPE(_src->type) == "
       "CV_32FC2 || CV_MAT_TYPE(_src->type) == CV_64FC2) && (CV_MAT_TYPE(_dst->type) == CV_32FC2 "
       "|| "
       "CV_MAT_TYPE(_dst->type) == CV_64FC2)"},
      {[&] { Calib3d::UndistortPoints(&cs, &cd, &cK2, nullptr); },
       "CV_IS_MAT(_cameraMatrix) && _cameraMatrix->rows == 3 && _cameraMatrix->cols == 3"},
      {[&] { Calib3d::UndistortPoints(&cs, &cd, &cK, &cD3); },
       "CV_IS_MAT(_distCoeffs) && (_distCoeffs->rows == 1 || _distCoeffs->cols == 1) && "
       "(_distCoeffs->rows*_distCoeffs->cols == 4 || _distCoeffs->rows*_distCoeffs->cols == 5 || "
       "_distCoeffs->rows*_distCoeffs->cols == 8 || _distCoeffs->rows*_distCoeffs->cols == 12 || "
       "_distCoeffs->rows*_distCoeffs->cols == 14)"},
      {[&] { Calib3d::UndistortPoints(&cs, &cd, &cK, nullptr, &cP2); },
       "CV_IS_MAT(matP) && matP->rows == 3 && (matP->cols == 3 || matP->cols == 4)"},
  };
  for (const auto& c : checks) {
    const cv::Exception e = Raised(c.call);
    EXPECT_EQ(e.code, cv::Error::StsAssert) << c.text;
    EXPECT_EQ(e.err, c.text);
    EXPECT_EQ(e.func, "tamo_hand::Calib3d::UndistortPointsInternal");
  }
  // The inner routine is called directly because the criteria can't be passed through the calls
  // used above. A default TermCriteria sets neither a count nor an epsilon, so it is invalid.
  EXPECT_EQ(Raised([&] {
              Calib3d::UndistortPointsInternal(&cs, &cd, &cK, nullptr, nullptr, cv::TermCriteria());
            }).err,
            "criteria.isValid()");
}

TEST(Calib3d, HomographyAndHomogeneousConversion) {
  // Single-channel 2 x 8 point matrices are transposed to 8 x 2 first.
  const cv::Matx33d Htrue(1.2, 0.1, 5, -0.05, 0.9, -3, 0.001, 0.002, 1);
  cv::Mat src(2, 8, CV_64F), dst(2, 8, CV_64F);
  for (int i = 0; i < 8; ++i) {
    // The modulo terms keep the points off a common line, which a homography needs. For i = 4 the
    // point is (41, 6).
    const cv::Vec3d p(i * 10.0 + (i % 3), (i * 7) % 23 + 1.0, 1.0);
    const cv::Vec3d q = Htrue * p;
    src.at<double>(0, i) = p[0];
    src.at<double>(1, i) = p[1];
    // Dividing by q[2] turns the mapped point back into plain coordinates. For i = 4 the divisor
    // is 1 + 0.041 + 0.012 = 1.053.
    dst.at<double>(0, i) = q[0] / q[2];
    dst.at<double>(1, i) = q[1] / q[2];
  }
  cv::Mat H(3, 3, CV_32F);
  CvMat cs = cvMat(src), cd = cvMat(dst), cH = cvMat(H);
  EXPECT_EQ(Calib3d::FindHomography(&cs, &cd, &cH), 1);
  // Entries can be compared one by one because Htrue has 1 in its last place and OpenCV scales its
  // homographies the same way. The float output explains the wide bound.
  EXPECT_LT(MaxAbsDiff(H, cv::Mat(Htrue)), 1e-4);

  // No homography from degenerate points: 0 and a zeroed output.
  cv::Mat same(4, 2, CV_64F, cv::Scalar(1.0)), Hz(3, 3, CV_64F, cv::Scalar(9));
  CvMat csame = cvMat(same), cHz = cvMat(Hz);
  // Four equal points don't determine a homography. The 9s in Hz make sure that the zeros were
  // written by this call.
  EXPECT_EQ(Calib3d::FindHomography(&csame, &csame, &cHz), 0);
  EXPECT_EQ(cv::countNonZero(Hz), 0);

  // 3 x N single-channel floats to one row of 3-channel doubles; 2-D to homogeneous 3-D.
  cv::Mat pts3 = (cv::Mat_<float>(3, 4) << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12),
          row3(1, 4, CV_64FC3);
  CvMat cp3 = cvMat(pts3), cr3 = cvMat(row3);
  Calib3d::ConvertPointsHomogeneous(&cp3, &cr3);
  // Each column of pts3 is a point, so point 1 is (2, 6, 10). Reading the memory three values at a
  // time would give (4, 5, 6).
  EXPECT_EQ(row3.at<cv::Vec3d>(0, 1), cv::Vec3d(2, 6, 10));
  cv::Mat pts2 = (cv::Mat_<double>(3, 2) << 1, 2, 3, 4, 5, 6), hom(1, 3, CV_64FC3);
  CvMat cp2 = cvMat(pts2), chom = cvMat(hom);
  Calib3d::ConvertPointsHomogeneous(&cp2, &chom);
  // Here the rows are the points, and a 1 is appended to each: (5, 6) becomes (5, 6, 1).
  EXPECT_EQ(hom.at<cv::Vec3d>(0, 2), cv::Vec3d(5, 6, 1));
  cv::Mat wrongSize(1, 5, CV_64FC3);
  CvMat cws = cvMat(wrongSize);
  // Four points don't fit a destination of five. The call raises an error instead of filling part
  // of the row.
  const cv::Exception e = Raised([&] { Calib3d::ConvertPointsHomogeneous(&cp3, &cws); });
  EXPECT_EQ(e.err, "dst.size() == dst0.size()");
  EXPECT_EQ(e.func, "tamo_hand::Calib3d::ConvertPointsHomogeneous");
}

}  // namespace
