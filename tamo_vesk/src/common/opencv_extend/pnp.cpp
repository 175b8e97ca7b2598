// The engine's iterative perspective-n-point solver.
// The numerical steps and checks follow OpenCV's calib3d module, from which they are derived;
// those parts remain under OpenCV's licence (Apache License 2.0, copyright the OpenCV authors).
#include "common/opencv_extend/pnp.h"

#include <opencv2/calib3d/calib3d_c.h>

#include <cfloat>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <sstream>
#include <vector>

#include "common/opencv_extend/calib3d.h"

namespace tamo_hand {
namespace {

// Estimates a camera pose from 3D-2D point pairs. SolvePnP hands over to SolvePnPGeneric, which
// checks the arrays and passes headers on the caller's pose to FindExtrinsicCameraParams2. That
// routine starts from the guess, or from InitialPose when there is none, and then reduces the
// pixel reprojection error by Levenberg-Marquardt. The pose travels between the steps as six
// doubles, rotation vector first and translation second. The refined values go back into the
// guess's own memory before SolvePnPGeneric copies them to its output lists.
constexpr char kGeneric[] = "tamo_hand::Pnp::SolvePnPGeneric";
constexpr char kExtrinsic[] = "tamo_hand::Pnp::FindExtrinsicCameraParams2";

void Check(bool cond, const char* text, const char* func, int line) {
  if (!cond) cv::error(cv::Error::StsAssert, text, func, __FILE__, line);
}
// A macro so that __LINE__ is the line of the failed check. The text is passed by hand, not
// derived from the condition, so changing a condition means changing its text too.
#define TH_CHECK(cond, text, func) Check((cond), text, func, __LINE__)

// Initial pose without a guess: homography for planar points, DLT otherwise.
void InitialPose(const cv::Mat& M, const cv::Mat& mn, int count, double param[6]) {
  // rOut and t are headers over param, and matR is one over R. Writing through them fills the
  // result directly, so none of them may be reallocated.
  CvMat rOut = cvMat(3, 1, CV_64F, param);
  cv::Mat t(3, 1, CV_64F, param + 3);
  cv::Matx33d R;
  CvMat matR = cvMat(3, 3, CV_64F, R.val);

  cv::Mat Mc;
  cv::reduce(M, Mc, 0, cv::REDUCE_AVG);  // 1 x 3 centroid
  cv::Mat centred = M - cv::repeat(Mc, count, 1);
  // The 3x3 scatter matrix. Its singular values, in descending order, are the summed squared
  // spreads along the principal axes, and the rows of Vt are those axes.
  cv::Mat MM = centred.t() * centred;
  cv::Mat W, U, Vt;
  cv::SVD::compute(MM, W, U, Vt, cv::SVD::MODIFY_A);
  const double* w = W.ptr<double>();

  // The values are squared spreads, so 1e-3 means a thickness of about 3% of the middle spread: 3
  // against 100 gives 0.0009 and counts as planar. Exactly coincident points give 0/0, which
  // compares false and leads to the DLT branch.
  if (w[2] / w[1] < 1e-3) {
    // All points in one plane.
    cv::Matx33d Rt(Vt.ptr<double>());
    // The third column of the first two axes is nearly zero when the plane is already parallel to
    // XY. Identity then keeps the original X and Y instead of an arbitrary in-plane turn from the
    // SVD.
    if (Rt(0, 2) * Rt(0, 2) + Rt(1, 2) * Rt(1, 2) < 1e-10) Rt = cv::Matx33d::eye();
    // Negating a 3x3 matrix flips the sign of its determinant, which turns a reflection into a
    // proper rotation.
    if (cv::determinant(Rt) < 0) Rt *= -1.0;
    const cv::Vec3d c(Mc.at<double>(0, 0), Mc.at<double>(0, 1), Mc.at<double>(0, 2));
    // With this offset q equals Rt * (p - c), so the centroid lands on the origin and q(2) is
    // close to zero. That is why only two coordinates go into the homography.
    const cv::Vec3d Tt = -(Rt * c);
    cv::Mat Mxy(1, count, CV_64FC2);
    for (int i = 0; i < count; ++i) {
      const cv::Vec3d p(M.at<double>(i, 0), M.at<double>(i, 1), M.at<double>(i, 2));
      const cv::Vec3d q = Rt * p + Tt;
      Mxy.at<cv::Vec2d>(0, i) = cv::Vec2d(q(0), q(1));
    }
    cv::Matx33d H;
    CvMat cMxy = cvMat(Mxy), cmn = cvMat(mn), cH = cvMat(3, 3, CV_64F, H.val);
    Calib3d::FindHomography(&cMxy, &cmn, &cH);
    // The quiet flag makes a NaN or infinite entry return false instead of throwing, so a failed
    // homography reaches the fallback below.
    if (cv::checkRange(cv::Mat(H, false), true)) {
      // For normalised image points the homography's columns are r1, r2 and t up to one common
      // scale. Both norms must be taken before the loop divides the columns, because t needs them
      // as well.
      const double h1n = std::sqrt(H(0, 0) * H(0, 0) + H(1, 0) * H(1, 0) + H(2, 0) * H(2, 0));
      const double h2n = std::sqrt(H(0, 1) * H(0, 1) + H(1, 1) * H(1, 1) + H(2, 1) * H(2, 1));
      for (int r = 0; r < 3; ++r) {
        H(r, 0) /= std::max(h1n, DBL_EPSILON);
        H(r, 1) /= std::max(h2n, DBL_EPSILON);
        // The translation is divided by the mean of the two column norms: norms of 2 and 4 divide
        // it by 3. DBL_EPSILON keeps a zero column from dividing by zero.
        t.at<double>(r) = H(r, 2) * 2. / std::max(h1n + h2n, DBL_EPSILON);
      }
      const cv::Vec3d h1(H(0, 0), H(1, 0), H(2, 0)), h2(H(0, 1), H(1, 1), H(2, 1));
      const cv::Vec3d h3 = h1.cross(h2);
      for (int r = 0; r < 3; ++r) H(r, 2) = h3(r);
      double rv[3];
      CvMat crv = cvMat(3, 1, CV_64F, rv);
      // h1 and h2 need not be exactly perpendicular. Going to a rotation vector and back leaves a
      // true rotation in H, which the composition below relies on.
      Calib3d::Rodrigues2(&cH, &crv);
      Calib3d::Rodrigues2(&crv, &cH);
      // Undoes the move into the plane's frame: H * (Rt * p + Tt) + t equals (H * Rt) * p + (H *
      // Tt + t).
      const cv::Vec3d tNew = H * Tt + cv::Vec3d(t.at<double>(0), t.at<double>(1), t.at<double>(2));
      for (int r = 0; r < 3; ++r) t.at<double>(r) = tNew(r);
      R = H * Rt;
    } else {
      // Without a usable homography the refinement starts from no rotation and zero translation.
      R = cv::Matx33d::eye();
      t.setTo(0);
    }
    Calib3d::Rodrigues2(&matR, &rOut);
    return;
  }

  // Non-planar points: direct linear transform.
  if (!(count >= 6)) {
    // A 3x4 projection has 11 unknowns once its scale is left free, and each point gives two
    // equations: five points give 10, six give 12. Four or five non-planar points therefore need a
    // guess. cv::error throws, so nothing below runs.
    std::ostringstream msg;
    msg << "DLT algorithm needs at least 6 points for pose estimation from 3D-2D point "
           "correspondences."
        << " (expected: 'count >= 6'), where\n    'count' is " << count
        << "\nmust be greater than or equal to\n    '6' is 6";
    cv::error(cv::Error::StsAssert, msg.str(), kExtrinsic, __FILE__, __LINE__);
  }
  cv::Mat L(2 * count, 12, CV_64F, cv::Scalar(0));
  for (int i = 0; i < count; ++i) {
    double* l = L.ptr<double>(2 * i);
    const double X = M.at<double>(i, 0), Y = M.at<double>(i, 1), Z = M.at<double>(i, 2);
    // The negated image coordinates turn each pair into two equations equal to zero, such as row1
    // * P - x * row3 * P = 0.
    const double x = -mn.at<cv::Vec2d>(0, i)[0], y = -mn.at<cv::Vec2d>(0, i)[1];
    // l spans two rows of the continuous matrix: indices 0 to 11 are row 2i and 12 to 23 are row
    // 2i + 1, so l[16] is column 4 of the second row. Entries not written here stay zero from the
    // constructor.
    l[0] = l[16] = X;
    l[1] = l[17] = Y;
    l[2] = l[18] = Z;
    l[3] = l[19] = 1.;
    l[8] = x * X;
    l[9] = x * Y;
    l[10] = x * Z;
    l[11] = x;
    l[20] = y * X;
    l[21] = y * Y;
    l[22] = y * Z;
    l[23] = y;
  }
  // The product is 12x12 for any number of points and has the same right singular vectors as L.
  cv::Mat LL = L.t() * L;
  cv::Mat LW, LU, LVt;
  cv::SVD::compute(LL, LW, LU, LVt, cv::SVD::MODIFY_A);
  // The last row belongs to the smallest singular value, so it is the unit vector that best solves
  // L * p = 0.
  cv::Mat RRt = LVt.row(11).reshape(1, 3).clone();  // 3 x 4
  cv::Mat RR = RRt.colRange(0, 3), tt = RRt.col(3);
  // The solution's sign is arbitrary, and a rotation needs a positive determinant. RR and tt are
  // views into RRt, so both change sign together.
  if (cv::determinant(RR) < 0) RRt *= -1.0;
  // Taken before the SVD below, which may overwrite RR because of MODIFY_A.
  const double sc = cv::norm(RR);
  TH_CHECK(std::fabs(sc) > DBL_EPSILON, "fabs(sc) > DBL_EPSILON", kExtrinsic);
  cv::Mat W2, U2, Vt2;
  cv::SVD::compute(RR, W2, U2, Vt2, cv::SVD::MODIFY_A);
  // Dropping the singular values leaves the rotation nearest to RR.
  cv::Mat Rm = U2 * Vt2;
  Rm.copyTo(cv::Mat(R, false));
  // Removes the free scale from the translation. If RR is half a rotation, sc is about 0.866 and
  // the norm of Rm about 1.732, so tt is doubled.
  cv::Mat tScaled = tt * (cv::norm(Rm) / sc);
  tScaled.copyTo(t);
  Calib3d::Rodrigues2(&matR, &rOut);
}

}  // namespace

void Pnp::FindExtrinsicCameraParams2(const CvMat* objectPoints, const CvMat* imagePoints,
                                     const CvMat* A, const CvMat* distCoeffs, CvMat* rvec,
                                     CvMat* tvec, int useExtrinsicGuess) {
  const int maxIter = 20;
  TH_CHECK(CV_IS_MAT(objectPoints) && CV_IS_MAT(imagePoints) && CV_IS_MAT(A) && CV_IS_MAT(rvec) &&
               CV_IS_MAT(tvec),
           "CV_IS_MAT(objectPoints) && CV_IS_MAT(imagePoints) && CV_IS_MAT(A) && CV_IS_MAT(rvec) "
           "&& CV_IS_MAT(tvec)",
           kExtrinsic);
  // Points may run along rows or columns; the longer side is taken as their number.
  const int count = std::max(objectPoints->cols, objectPoints->rows);
  cv::Mat matM(1, count, CV_64FC3), m(1, count, CV_64FC2);
  CvMat cM = cvMat(matM), cm = cvMat(m);
  Calib3d::ConvertPointsHomogeneous(objectPoints, &cM);
  Calib3d::ConvertPointsHomogeneous(imagePoints, &cm);
  double a[9];
  cv::Mat matA(3, 3, CV_64F, a);
  // matA already has the size and type of a 3x3 double result, so the conversion fills a in place.
  // A must be 3x3 for this, since K and cA both read a.
  cv::cvarrToMat(A).convertTo(matA, CV_64F);
  CvMat cA = cvMat(3, 3, CV_64F, a);

  // Rows times columns times channels must be 3, so a single three-channel element passes as well
  // as 1x3 and 3x1.
  TH_CHECK((CV_MAT_DEPTH(rvec->type) == CV_64F || CV_MAT_DEPTH(rvec->type) == CV_32F) &&
               (rvec->rows == 1 || rvec->cols == 1) &&
               rvec->rows * rvec->cols * CV_MAT_CN(rvec->type) == 3,
           "(CV_MAT_DEPTH(rvec->type) == CV_64F || CV_MAT_DEPTH(rvec->type) == CV_32F) && "
           "(rvec->rows == 1 || "
           "rvec->cols == 1) && rvec->rows * rvec->cols * CV_MAT_CN(rvec->type) == 3",
           kExtrinsic);
  TH_CHECK((CV_MAT_DEPTH(tvec->type) == CV_64F || CV_MAT_DEPTH(tvec->type) == CV_32F) &&
               (tvec->rows == 1 || tvec->cols == 1) &&
               tvec->rows * tvec->cols * CV_MAT_CN(tvec->type) == 3,
           "(CV_MAT_DEPTH(tvec->type) == CV_64F || CV_MAT_DEPTH(tvec->type) == CV_32F) && "
           "(tvec->rows == 1 || "
           "tvec->cols == 1) && tvec->rows * tvec->cols * CV_MAT_CN(tvec->type) == 3",
           kExtrinsic);
  // Three points give six equations, enough for the translation alone, so the rotation has to come
  // from a guess. InitialPose is never reached with three.
  TH_CHECK((count >= 4) || (count == 3 && useExtrinsicGuess),
           "(count >= 4) || (count == 3 && useExtrinsicGuess)", kExtrinsic);

  // Fisheye model for exactly four distortion rows; the general model otherwise.
  const bool fisheye =
      distCoeffs && CV_IS_MAT(distCoeffs) && distCoeffs->rows == 4 && distCoeffs->cols == 1;
  cv::Matx33d K(a);
  cv::Vec4d D;
  if (fisheye) {
    cv::Mat d;
    cv::cvarrToMat(distCoeffs).convertTo(d, CV_64F);
    for (int i = 0; i < 4; ++i) D(i) = d.at<double>(i, 0);
  }

  // Normalised image points (intrinsics and distortion removed).
  cv::Mat mn(1, count, CV_64FC2);
  // Only InitialPose reads mn. The refinement compares against the original pixels in m.
  if (fisheye) {
    std::vector<cv::Point2d> observed(count), normalised;
    for (int i = 0; i < count; ++i)
      observed[i] = cv::Point2d(m.at<cv::Vec2d>(0, i)[0], m.at<cv::Vec2d>(0, i)[1]);
    // With no rectification and no new camera matrix the results stay in normalised coordinates
    // rather than pixels.
    cv::fisheye::undistortPoints(
        observed, normalised, K, D, cv::noArray(), cv::noArray(),
        cv::TermCriteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 10, 1e-8));
    for (int i = 0; i < count; ++i)
      mn.at<cv::Vec2d>(0, i) = cv::Vec2d(normalised[i].x, normalised[i].y);
  } else {
    double ar[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    CvMat cAr = cvMat(3, 3, CV_64F, ar), cmn = cvMat(mn);
    Calib3d::UndistortPoints(&cm, &cmn, &cA, distCoeffs, &cAr);
  }

  double param[6] = {0};
  if (useExtrinsicGuess) {
    cv::Mat r, t;
    // One row and one channel gives the same indexing for every accepted shape. The conversion
    // copies, so the caller's values stay unchanged until the end.
    cv::cvarrToMat(rvec).reshape(1, 1).convertTo(r, CV_64F);
    cv::cvarrToMat(tvec).reshape(1, 1).convertTo(t, CV_64F);
    for (int i = 0; i < 3; ++i) {
      param[i] = r.at<double>(0, i);
      param[3 + i] = t.at<double>(0, i);
    }
  } else {
    InitialPose(matM.reshape(1, count), mn, count, param);
  }

  std::vector<cv::Point3d> objectList;
  if (fisheye) {
    objectList.resize(count);
    for (int i = 0; i < count; ++i) {
      const cv::Vec3d& p = matM.at<cv::Vec3d>(0, i);
      objectList[i] = cv::Point3d(p[0], p[1], p[2]);
    }
  }

  // Levenberg-Marquardt refinement of the six pose parameters.
  CvLevMarq solver(6, count * 2,
                   cvTermCriteria(CV_TERMCRIT_EPS + CV_TERMCRIT_ITER, maxIter, FLT_EPSILON), true);
  // The starting pose must be in the solver before the first update, which asks for an evaluation
  // at exactly that pose.
  std::copy(param, param + 6, solver.param->data.db);
  // Each update asks for what it needs next: residuals and Jacobian at an accepted pose, or
  // residuals alone, with matJ null, for a trial step.
  for (;;) {
    CvMat* matJ = nullptr;
    CvMat* err = nullptr;
    const CvMat* solverParam = nullptr;
    const bool proceed = solver.update(solverParam, matJ, err);
    // solverParam points at solver.param, so the rotation must be put back before the copy below.
    // param still holds the pose of the previous pass at this point.
    if (count == 3) {
      // Three points fix the translation only: the rotation keeps its value from before this step.
      for (int i = 0; i < 3; ++i) solver.param->data.db[i] = param[i];
    }
    std::copy(solverParam->data.db, solverParam->data.db + 6, param);
    // The solver can finish with a true return but no error buffer, so either sign ends the loop.
    if (!proceed || !err) break;

    CvMat rv = cvMat(3, 1, CV_64F, param), tv = cvMat(3, 1, CV_64F, param + 3);
    // A header over the error buffer: the general model projects straight into it, and the
    // observed pixels are subtracted afterwards.
    CvMat projected = cvMat(1, count, CV_64FC2, err->data.db);
    if (fisheye) {
      std::vector<cv::Point2d> image;
      cv::Mat r(3, 1, CV_64F, param), t(3, 1, CV_64F, param + 3);
      cv::Mat jac;
      if (matJ) {
        cv::fisheye::projectPoints(objectList, image, r, t, K, D, 0.0, jac);
        cv::Mat J = cv::cvarrToMat(matJ);
        // Columns 0 to 7 are derivatives by the intrinsics and distortion. Columns 8 to 13 match
        // the order of param, and J is a header on matJ, so the copy lands in the solver.
        jac.colRange(8, 14).copyTo(J);  // rotation vector, then translation
      } else {
        cv::fisheye::projectPoints(objectList, image, r, t, K, D, 0.0);
      }
      for (int i = 0; i < count; ++i) {
        err->data.db[2 * i] = image[i].x;
        err->data.db[2 * i + 1] = image[i].y;
      }
    } else if (matJ) {
      CvMat dpdr, dpdt;
      // The end column is exclusive. Both headers point into matJ, so the projection writes its
      // derivatives there directly.
      cvGetCols(matJ, &dpdr, 0, 3);
      cvGetCols(matJ, &dpdt, 3, 6);
      Calib3d::ProjectPoints2(&cM, &rv, &tv, &cA, distCoeffs, &projected, &dpdr, &dpdt, 0);
    } else {
      Calib3d::ProjectPoints2(&cM, &rv, &tv, &cA, distCoeffs, &projected, nullptr, nullptr, 0);
    }
    // Projected minus observed, the sign that fits the Jacobian of the projection. Both buffers
    // hold x and y alternating, so one flat index serves them.
    for (int i = 0; i < 2 * count; ++i)
      err->data.db[i] -= reinterpret_cast<const double*>(m.data)[i];
  }
  std::copy(solver.param->data.db, solver.param->data.db + 6, param);

  cv::Mat rOut = cv::cvarrToMat(rvec), tOut = cv::cvarrToMat(tvec);
  // The temporary takes the caller's shape and channels, so convertTo writes into the caller's
  // memory instead of allocating. Float callers get rounded values.
  cv::Mat(rOut.rows, rOut.cols, CV_MAKETYPE(CV_64F, rOut.channels()), param)
      .convertTo(rOut, rOut.type());
  cv::Mat(tOut.rows, tOut.cols, CV_MAKETYPE(CV_64F, tOut.channels()), param + 3)
      .convertTo(tOut, tOut.type());
}

// _rvec and _tvec are declared as inputs, yet the refinement writes through them, so the guess is
// replaced by the refined pose.
int Pnp::SolvePnPGeneric(cv::InputArray _opoints, cv::InputArray _ipoints,
                         cv::InputArray _cameraMatrix, cv::InputArray _distCoeffs,
                         cv::OutputArrayOfArrays _rvecs, cv::OutputArrayOfArrays _tvecs,
                         bool /*useExtrinsicGuess*/, int /*flags*/, cv::InputArray _rvec,
                         cv::InputArray _tvec, cv::OutputArray /*reprojectionError*/) {
  cv::Mat opoints = _opoints.getMat(), ipoints = _ipoints.getMat();
  // checkVector returns -1 when depth or shape does not fit, so the maximum picks whichever depth
  // matches.
  const int npoints = std::max(opoints.checkVector(3, CV_32F), opoints.checkVector(3, CV_64F));
  TH_CHECK(npoints >= 3 &&
               npoints == std::max(ipoints.checkVector(2, CV_32F), ipoints.checkVector(2, CV_64F)),
           "((npoints >= 4) || (npoints == 3 && flags == cv::SOLVEPNP_ITERATIVE && "
           "useExtrinsicGuess)) && npoints == "
           "std::max(ipoints.checkVector(2, CV_32F), ipoints.checkVector(2, CV_64F))",
           kGeneric);
  opoints = opoints.reshape(3, npoints);
  ipoints = ipoints.reshape(2, npoints);

  TH_CHECK(!_rvec.empty() && !_tvec.empty(), "!_rvec.empty() && !_tvec.empty()", kGeneric);
  const int rtype = _rvec.type(), ttype = _tvec.type();
  const cv::Size rsize = _rvec.size(), tsize = _tvec.size();
  TH_CHECK((rtype == CV_32FC1 || rtype == CV_64FC1) && (ttype == CV_32FC1 || ttype == CV_64FC1),
           "(rtype == CV_32FC1 || rtype == CV_64FC1) && (ttype == CV_32FC1 || ttype == CV_64FC1)",
           kGeneric);
  // cv::Size is width by height, so Size(1, 3) is a 3x1 column.
  TH_CHECK((rsize == cv::Size(1, 3) || rsize == cv::Size(3, 1)) &&
               (tsize == cv::Size(1, 3) || tsize == cv::Size(3, 1)),
           "(rsize == cv::Size(1, 3) || rsize == cv::Size(3, 1)) && (tsize == cv::Size(1, 3) || "
           "tsize == cv::Size(3, "
           "1))",
           kGeneric);

  const cv::Mat cameraMatrix = cv::Mat_<double>(_cameraMatrix.getMat());
  // The conversion keeps the shape, which decides between the lens models: 4x1 is fisheye, 1x4 is
  // not.
  const cv::Mat distCoeffs = cv::Mat_<double>(_distCoeffs.getMat());

  std::vector<cv::Mat> vecRvecs, vecTvecs;
  {
    cv::Mat rvec = _rvec.getMat(), tvec = _tvec.getMat();  // headers on the caller's data
    CvMat cObject = cvMat(opoints), cImage = cvMat(ipoints);
    CvMat cCamera = cvMat(cameraMatrix), cDist = cvMat(distCoeffs);
    CvMat cR = cvMat(rvec), cT = cvMat(tvec);
    // Empty coefficients become a null pointer, and the final 1 makes the current pose the
    // starting point.
    FindExtrinsicCameraParams2(&cObject, &cImage, &cCamera,
                               (cDist.rows && cDist.cols) ? &cDist : nullptr, &cR, &cT, 1);
    vecRvecs.push_back(rvec);
    vecTvecs.push_back(tvec);
  }
  TH_CHECK(vecRvecs.size() == vecTvecs.size(), "vec_rvecs.size() == vec_tvecs.size()", kGeneric);

  const int solutions = static_cast<int>(vecRvecs.size());
  // A container with a fixed element type dictates the depth; otherwise the results are doubles.
  const int depthRot = _rvecs.fixedType() ? _rvecs.depth() : CV_64F;
  const int depthTrans = _tvecs.fixedType() ? _tvecs.depth() : CV_64F;
  const bool rvecsAreVec = _rvecs.fixedType() && _rvecs.kind() == cv::_InputArray::STD_VECTOR;
  const bool tvecsAreVec = _tvecs.fixedType() && _tvecs.kind() == cv::_InputArray::STD_VECTOR;
  _rvecs.create(solutions, 1, CV_MAKETYPE(depthRot, rvecsAreVec ? 3 : 1));
  _tvecs.create(solutions, 1, CV_MAKETYPE(depthTrans, tvecsAreVec ? 3 : 1));
  for (int i = 0; i < solutions; ++i) {
    cv::Mat rvec0, tvec0;
    // Every result becomes 3x1 here, even from a 1x3 guess. The conversion allocates, so the
    // outputs do not share memory with the guess.
    vecRvecs[i].reshape(1, 3).convertTo(rvec0, depthRot);
    vecTvecs[i].reshape(1, 3).convertTo(tvec0, depthTrans);
    if (rvecsAreVec) {
      // For a vector of three-element values this is a view of its storage, so assigning an
      // element fills the vector itself.
      cv::Mat rref = _rvecs.getMat_();
      if (_rvecs.depth() == CV_32F)
        rref.at<cv::Vec3f>(0, i) =
            cv::Vec3f(rvec0.at<float>(0, 0), rvec0.at<float>(1, 0), rvec0.at<float>(2, 0));
      else
        rref.at<cv::Vec3d>(0, i) =
            cv::Vec3d(rvec0.at<double>(0, 0), rvec0.at<double>(1, 0), rvec0.at<double>(2, 0));
    } else {
      _rvecs.getMatRef(i) = rvec0;
    }
    if (tvecsAreVec) {
      cv::Mat tref = _tvecs.getMat_();
      if (_tvecs.depth() == CV_32F)
        tref.at<cv::Vec3f>(0, i) =
            cv::Vec3f(tvec0.at<float>(0, 0), tvec0.at<float>(1, 0), tvec0.at<float>(2, 0));
      else
        tref.at<cv::Vec3d>(0, i) =
            cv::Vec3d(tvec0.at<double>(0, 0), tvec0.at<double>(1, 0), tvec0.at<double>(2, 0));
    } else {
      _tvecs.getMatRef(i) = tvec0;
    }
  }
  return solutions;
}

// Returns true whenever no check throws, because exactly one solution is produced. It says nothing
// about how well the pose fits.
bool Pnp::SolvePnP(cv::InputArray objectPoints, cv::InputArray imagePoints,
                   cv::InputArray cameraMatrix, cv::InputArray distCoeffs,
                   cv::InputOutputArray rvec, cv::InputOutputArray tvec) {
  std::vector<cv::Mat> rvecs, tvecs;
  const int solutions = SolvePnPGeneric(objectPoints, imagePoints, cameraMatrix, distCoeffs, rvecs,
                                        tvecs, true, cv::SOLVEPNP_ITERATIVE, rvec, tvec);
  if (solutions > 0) {
    const int rdepth = rvec.empty() ? CV_64F : rvec.depth();
    const int tdepth = tvec.empty() ? CV_64F : tvec.depth();
    // Keep the caller's shape: a 1x3 guess comes back as 1x3.
    const cv::Size rs = rvec.size(), ts = tvec.size();
    // The 3x1 result is given the guess's row count: a height of 1 makes it 1x3, a height of 3
    // leaves it a column.
    rvecs[0].reshape(1, rs.height).convertTo(rvec, rdepth);
    tvecs[0].reshape(1, ts.height).convertTo(tvec, tdepth);
  }
  return solutions > 0;
}

}  // namespace tamo_hand
