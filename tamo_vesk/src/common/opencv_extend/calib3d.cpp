// The engine's own calibration primitives.
// The numerical steps and checks follow OpenCV's calib3d module, from which they are derived;
// those parts remain under OpenCV's licence (Apache License 2.0, copyright the OpenCV authors).
#include "common/opencv_extend/calib3d.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <opencv2/calib3d.hpp>

namespace tamo_hand {
namespace {

// Converts rotations between vector and matrix form, moves points in and out of homogeneous
// coordinates, fits a homography, and runs one lens distortion model both ways: forward to pixels
// with derivatives, backward by iteration. Results go into the buffers behind the caller's CvMat
// headers, converted from double where the depth differs. Projection relies on the rotation
// conversion for its matrix and for the derivative table its own Jacobian is built from. Both
// distortion directions share the coefficient reader and the tilt matrices. No state survives a
// call, and rejected arguments surface as cv::Exception carrying the routine name held in these
// constants.
constexpr char kRodrigues[] = "tamo_hand::Calib3d::Rodrigues2";
constexpr char kConvert[] = "tamo_hand::Calib3d::ConvertPointsHomogeneous";
constexpr char kUndistort[] = "tamo_hand::Calib3d::UndistortPointsInternal";
constexpr char kProject[] = "tamo_hand::Calib3d::ProjectPoints2Internal";

// The line comes in as a parameter because __LINE__ written here would report this function; the
// macros below pass the line of the failing check instead.
[[noreturn]] void Fail(int code, const char* message, const char* func, int line) {
  cv::error(code, message, func, __FILE__, line);
  std::abort();  // not reached: cv::error always throws
}

#define TH_FAIL(code, message, func) Fail(code, message, func, __LINE__)
// The do/while(0) wrapper makes the macro one statement, so it can sit under an unbraced if
// without capturing a following else.
#define TH_CHECK(cond, text, func)                                 \
  do {                                                             \
    if (!(cond)) Fail(cv::Error::StsAssert, text, func, __LINE__); \
  } while (0)

// Trapezoidal projection of a tilted sensor and its inverse (tau x, tau y in radians).
void TiltMatrices(double tauX, double tauY, cv::Matx33d* matTilt, cv::Matx33d* invMatTilt) {
  const double cX = std::cos(tauX), sX = std::sin(tauX), cY = std::cos(tauY), sY = std::sin(tauY);
  const cv::Matx33d rotX(1, 0, 0, 0, cX, sX, 0, -sX, cX);
  const cv::Matx33d rotY(cY, 0, -sY, 0, 1, 0, sY, 0, cY);
  // The order matters: the x rotation is applied first, then the y rotation. The element (2, 2) of
  // the product is cos(tauX) * cos(tauY), which the inverse below divides by, so neither angle may
  // reach a quarter turn.
  const cv::Matx33d rotXY = rotY * rotX;
  if (matTilt) {
    // Carries the rotated ray back onto the plane z = 1 up to scale; callers finish the job by
    // dividing by the third component. With both angles zero this matrix and the rotation are
    // identities.
    const cv::Matx33d projZ(rotXY(2, 2), 0, -rotXY(0, 2), 0, rotXY(2, 2), -rotXY(1, 2), 0, 0, 1);
    *matTilt = projZ * rotXY;
  }
  if (invMatTilt) {
    const double inv = 1.0 / rotXY(2, 2);
    const cv::Matx33d invProjZ(inv, 0, inv * rotXY(0, 2), 0, inv, inv * rotXY(1, 2), 0, 0, 1);
    *invMatTilt = rotXY.t() * invProjZ;
  }
}

// Counts scalars, not elements: a 10x1 three-channel matrix gives 30, the same as a 10x3
// single-channel one.
int TotalValues(const CvMat* m) { return m->rows * m->cols * CV_MAT_CN(m->type); }

// Reads 4, 5, 8, 12 or 14 coefficients into k[14] (zeros beyond).
void ReadDistortion(const CvMat* d, double k[14]) {
  // Flattening to one single-channel row lets row and column vectors, in float or double, be read
  // by the same loop. A column vector has to be continuous, since reshape refuses to change the
  // row count otherwise.
  cv::Mat src = cv::cvarrToMat(d);
  cv::Mat as64;
  src.reshape(1, 1).convertTo(as64, CV_64F);
  // Zeros switch off the terms a shorter vector lacks. In the order used below, 0, 1 and 4 are the
  // radial numerator, 2 and 3 tangential, 5 to 7 the radial denominator, 8 to 11 thin prism, 12
  // and 13 the tilt angles.
  for (int i = 0; i < 14; ++i) k[i] = 0.0;
  for (int i = 0; i < as64.cols && i < 14; ++i) k[i] = as64.at<double>(0, i);
}

}  // namespace

// The shape of src picks the direction: a single row or column is read as a vector, a 3x3 as a
// matrix. In both directions J is gathered as 3x9 doubles, one row for each vector component and
// one column for each matrix element in row-major order, and is converted to the caller's layout
// at the end.
int Calib3d::Rodrigues2(const CvMat* src, CvMat* dst, CvMat* jacobian) {
  double J[27] = {0};
  bool haveJ = false;

  if (!CV_IS_MAT(src))
    TH_FAIL(!src ? cv::Error::StsNullPtr : cv::Error::StsBadArg,
            "Input argument is not a valid matrix", kRodrigues);
  if (!CV_IS_MAT(dst))
    TH_FAIL(!dst ? cv::Error::StsNullPtr : cv::Error::StsBadArg,
            "The first output argument is not a valid matrix", kRodrigues);
  const int depth = CV_MAT_DEPTH(src->type);
  // Depth alone, taken as a type, means one channel, so this is the size of one scalar; the byte
  // strides divided by it become strides in scalars.
  const int elemSize = CV_ELEM_SIZE(depth);
  if (depth != CV_32F && depth != CV_64F)
    TH_FAIL(cv::Error::StsUnsupportedFormat, "The matrices must have 32f or 64f data type",
            kRodrigues);
  if (CV_MAT_DEPTH(dst->type) != depth)
    TH_FAIL(cv::Error::StsUnmatchedFormats, "All the matrices must have the same data type",
            kRodrigues);
  if (jacobian) {
    if (!CV_IS_MAT(jacobian))
      TH_FAIL(cv::Error::StsBadArg, "Jacobian is not a valid matrix", kRodrigues);
    if (CV_MAT_DEPTH(jacobian->type) != depth || CV_MAT_CN(jacobian->type) != 1)
      TH_FAIL(cv::Error::StsUnmatchedFormats, "Jacobian must have 32fC1 or 64fC1 datatype",
              kRodrigues);
    if ((jacobian->rows != 9 || jacobian->cols != 3) &&
        (jacobian->rows != 3 || jacobian->cols != 9))
      TH_FAIL(cv::Error::StsBadSize, "Jacobian must be 3x9 or 9x3", kRodrigues);
  }

  if (src->cols == 1 || src->rows == 1) {
    // A column may be cut from a wider matrix, so its elements can lie more than one scalar apart.
    // For a float column with a 12-byte step the stride is 12 / 4 = 3. A row, including a single
    // three-channel element, is contiguous.
    const int step = src->rows > 1 ? src->step / elemSize : 1;
    // Accepts 1x3, 3x1 and 1x1 with three channels: 1 + 3 - 1, 3 + 1 - 1 and 1 + 3 - 1 all give 3.
    if (src->rows + src->cols * CV_MAT_CN(src->type) - 1 != 3)
      TH_FAIL(cv::Error::StsBadSize, "Input matrix must be 1x3, 3x1 or 3x3", kRodrigues);
    if (dst->rows != 3 || dst->cols != 3 || CV_MAT_CN(dst->type) != 1)
      TH_FAIL(cv::Error::StsBadSize,
              "Output matrix must be 3x3, single-channel floating point matrix", kRodrigues);

    cv::Point3d r;
    if (depth == CV_32F) {
      r = cv::Point3d(src->data.fl[0], src->data.fl[step], src->data.fl[step * 2]);
    } else {
      r = cv::Point3d(src->data.db[0], src->data.db[step], src->data.db[step * 2]);
    }
    const double theta = cv::norm(r);
    cv::Mat dstMat = cv::cvarrToMat(dst);
    // The axis is r / theta, which is undefined for a zero rotation, so this case is answered
    // directly with the identity.
    if (theta < DBL_EPSILON) {
      cv::setIdentity(dstMat);
      if (jacobian) {
        std::memset(J, 0, sizeof(J));
        // Near zero R is the identity plus the cross-product matrix of r, so its derivatives are
        // constant. For example R(1, 2) = -r.x gives J[5] = -1 and R(2, 1) = r.x gives J[7] = 1.
        J[5] = J[15] = J[19] = -1;
        J[7] = J[11] = J[21] = 1;
        haveJ = true;
      }
    } else {
      const double c = std::cos(theta), s = std::sin(theta), c1 = 1.0 - c;
      const double itheta = theta ? 1.0 / theta : 0.0;
      // From here on r is the unit axis; the formula and the derivatives below depend on that.
      r *= itheta;
      const cv::Matx33d rrt(r.x * r.x, r.x * r.y, r.x * r.z, r.x * r.y, r.y * r.y, r.y * r.z,
                            r.x * r.z, r.y * r.z, r.z * r.z);
      const cv::Matx33d r_x(0, -r.z, r.y, r.z, 0, -r.x, -r.y, r.x, 0);
      // Rodrigues' formula: cos(theta) * I + (1 - cos(theta)) * r * r^T + sin(theta) * [r]x. For
      // (0, 0, pi/2) the cosine is 0 and the sine 1, which leaves the rows (0, -1, 0), (1, 0, 0),
      // (0, 0, 1).
      const cv::Matx33d R = c * cv::Matx33d::eye() + c1 * rrt + s * r_x;
      // The size and type already match, so convertTo fills the caller's buffer rather than
      // allocating a new one.
      cv::Mat(R).convertTo(dstMat, dstMat.type());
      if (jacobian) {
        const double I[] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        // Derivatives of r * r^T by each axis component, nine values per component; the table
        // after it does the same for the cross-product matrix.
        const double drrt[] = {r.x + r.x, r.y, r.z, r.y, 0,         0,   r.z, 0,   0,
                               0,         r.x, 0,   r.x, r.y + r.y, r.z, 0,   r.z, 0,
                               0,         0,   r.x, 0,   0,         r.y, r.x, r.y, r.z + r.z};
        const double d_r_x_[] = {0, 0,  0, 0, 0, -1, 0, 1, 0, 0, 0, 1, 0, 0,
                                 0, -1, 0, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0};
        for (int i = 0; i < 3; ++i) {
          const double ri = i == 0 ? r.x : i == 1 ? r.y : r.z;
          // Product rule over the three terms of the formula. Changing component i changes theta
          // by ri and also turns the normalised axis, which is where the itheta factors come from:
          // a0, a1 and a3 gather the parts along I, r * r^T and [r]x, a2 and a4 weight the
          // derivative tables.
          const double a0 = -s * ri, a1 = (s - 2 * c1 * itheta) * ri, a2 = c1 * itheta;
          const double a3 = (c - s * itheta) * ri, a4 = s * itheta;
          for (int k = 0; k < 9; ++k)
            J[i * 9 + k] = a0 * I[k] + a1 * rrt.val[k] + a2 * drrt[i * 9 + k] + a3 * r_x.val[k] +
                           a4 * d_r_x_[i * 9 + k];
        }
        haveJ = true;
      }
    }
  } else if (src->cols == 3 && src->rows == 3) {
    const int step = dst->rows > 1 ? dst->step / elemSize : 1;
    if ((dst->rows != 1 || dst->cols * CV_MAT_CN(dst->type) != 3) &&
        (dst->rows != 3 || dst->cols != 1 || CV_MAT_CN(dst->type) != 1))
      TH_FAIL(cv::Error::StsBadSize, "Output matrix must be 1x3 or 3x1", kRodrigues);

    cv::Matx33d R;
    // Passing false makes the Mat a view of R's own storage. With the default the values would
    // land in a temporary copy and R would keep its zeros.
    cv::cvarrToMat(src).convertTo(cv::Mat(R, false), CV_64F);
    // The range test comes before the decomposition so that NaN or infinity never reaches the SVD.
    // The lower bound is inclusive and the upper exclusive.
    if (!cv::checkRange(cv::Mat(R, false), true, nullptr, -100, 100)) {
      cv::cvarrToMat(dst).setTo(cv::Scalar::all(0));
      if (jacobian) cv::cvarrToMat(jacobian).setTo(cv::Scalar::all(0));
      return 0;
    }
    cv::Matx33d U, Vt;
    cv::Vec3d W;
    cv::SVD::compute(R, W, U, Vt);
    // Dropping the singular values replaces the input by the nearest orthogonal matrix, so scale
    // and rounding errors in the source do not leak into the angle.
    R = U * Vt;

    // The antisymmetric part of R is 2 * sin(theta) times the axis, so s below is the sine and c,
    // from the trace, the cosine. A quarter turn about z gives r = (0, 0, 2), s = 1, c = 0 and
    // theta = pi/2.
    cv::Point3d r(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));
    const double s = std::sqrt((r.x * r.x + r.y * r.y + r.z * r.z) * 0.25);
    double c = (R(0, 0) + R(1, 1) + R(2, 2) - 1) * 0.5;
    // Rounding can push the cosine slightly past 1 or -1, where acos would return NaN.
    c = c > 1. ? 1. : c < -1. ? -1. : c;
    double theta = std::acos(c);

    // A vanishing sine means either no rotation or a half turn; the antisymmetric part is then too
    // small to yield an axis, and the sign of the cosine tells the two apart.
    if (s < 1e-5) {
      if (c > 0) {
        r = cv::Point3d(0, 0, 0);
      } else {
        // At a half turn R = 2 * n * n^T - I, so each axis component is the root of (R(i, i) + 1)
        // / 2. The roots lose the signs: x is taken as non-negative, and y and z follow the signs
        // of R(0, 1) and R(0, 2).
        double t = (R(0, 0) + 1) * 0.5;
        r.x = std::sqrt(std::max(t, 0.));
        t = (R(1, 1) + 1) * 0.5;
        r.y = std::sqrt(std::max(t, 0.)) * (R(0, 1) < 0 ? -1. : 1.);
        t = (R(2, 2) + 1) * 0.5;
        r.z = std::sqrt(std::max(t, 0.)) * (R(0, 2) < 0 ? -1. : 1.);
        // When x is the smallest component, the two elements used for the signs may be near zero,
        // so R(1, 2) decides whether y and z agree. For the axis (0, 0.707, -0.707) both roots
        // come out positive, but R(1, 2) = -1, so z is flipped.
        if (std::fabs(r.x) < std::fabs(r.y) && std::fabs(r.x) < std::fabs(r.z) &&
            (R(1, 2) > 0) != (r.y * r.z > 0))
          r.z = -r.z;
        // Dividing by the norm first gives the result the length theta even when the roots do not
        // form an exact unit vector.
        theta /= cv::norm(r);
        r *= theta;
      }
      if (jacobian) {
        std::memset(J, 0, sizeof(J));
        // Close to the identity r.x is (R(2, 1) - R(1, 2)) / 2, and likewise for y and z, which
        // gives the halves here. For a half turn the Jacobian stays zero and is still handed out.
        if (c > 0) {
          J[5] = J[15] = J[19] = -0.5;
          J[7] = J[11] = J[21] = 0.5;
        }
        haveJ = true;
      }
    } else {
      // Multiplying the antisymmetric part by 1 / (2 * sin(theta)) makes it the unit axis. The
      // Jacobian needs r and vth before they are scaled by theta, so both are updated only after
      // it.
      double vth = 1 / (2 * s);
      if (jacobian) {
        // Derivative of acos by the cosine. The cosine is (trace - 1) / 2, hence the factor 0.5 in
        // d1 and d2, which appear at the three diagonal elements.
        const double dtheta_dtr = -1. / s;
        const double dvth_dtheta = -vth * c / s;
        const double d1 = 0.5 * dvth_dtheta * dtheta_dtr;
        const double d2 = 0.5 * dtheta_dtr;
        // The chain runs in three stages: matrix elements to (r, vth, theta), then to (axis,
        // theta), then to the rotation vector. This first table indexes the matrix column by
        // column: +1 at position 5 stands for R(2, 1).
        const double dvardR[5 * 9] = {0, 0,  0, 0, 0, 1,  0,  -1, 0, 0, 0,  -1, 0,  0, 0,
                                      1, 0,  0, 0, 1, 0,  -1, 0,  0, 0, 0,  0,  d1, 0, 0,
                                      0, d1, 0, 0, 0, d1, d2, 0,  0, 0, d2, 0,  0,  0, d2};
        const double dvar2dvar[] = {vth, 0, 0,   r.x, 0, 0, vth, 0, r.y, 0,
                                    0,   0, vth, r.z, 0, 0, 0,   0, 0,   1};
        const double domegadvar2[] = {theta, 0,         0, r.x * vth, 0,     theta,
                                      0,     r.y * vth, 0, 0,         theta, r.z * vth};
        const cv::Mat mDvardR(5, 9, CV_64F, const_cast<double*>(dvardR));
        const cv::Mat mDvar2dvar(4, 5, CV_64F, const_cast<double*>(dvar2dvar));
        const cv::Mat mDomegadvar2(3, 4, CV_64F, const_cast<double*>(domegadvar2));
        cv::Mat matJ(3, 9, CV_64F, J);
        cv::Mat t0 = mDomegadvar2 * mDvar2dvar;
        cv::Mat prod = t0 * mDvardR;
        // copyTo fills J through the view because size and type match; assigning the product to
        // matJ would only redirect the header and leave J untouched.
        prod.copyTo(matJ);
        // Transpose every row of J, each read as a 3x3 matrix.
        std::swap(J[1], J[3]);
        // These swaps turn the column-by-column order of the first table into the row-major order
        // that callers expect.
        std::swap(J[2], J[6]);
        std::swap(J[5], J[7]);
        std::swap(J[10], J[12]);
        std::swap(J[11], J[15]);
        std::swap(J[14], J[16]);
        std::swap(J[19], J[21]);
        std::swap(J[20], J[24]);
        std::swap(J[23], J[25]);
        haveJ = true;
      }
      vth *= theta;
      r *= vth;
    }
    if (depth == CV_32F) {
      dst->data.fl[0] = static_cast<float>(r.x);
      dst->data.fl[step] = static_cast<float>(r.y);
      dst->data.fl[step * 2] = static_cast<float>(r.z);
    } else {
      dst->data.db[0] = r.x;
      dst->data.db[step] = r.y;
      dst->data.db[step * 2] = r.z;
    }
  } else {
    TH_FAIL(cv::Error::StsBadSize,
            "Input matrix must be 1x3 or 3x1 for a rotation vector, or 3x3 for a rotation matrix",
            kRodrigues);
  }

  if (jacobian && haveJ) {
    const cv::Mat matJ(3, 9, CV_64F, J);
    cv::Mat jac = cv::cvarrToMat(jacobian);
    // A 9x3 destination receives the transpose, with one column for each vector component.
    if (jacobian->rows == 3) {
      matJ.convertTo(jac, jac.type());
    } else {
      cv::Mat t = matJ.t();
      t.convertTo(jac, jac.type());
    }
  }
  return 1;
}

void Calib3d::ConvertPointsHomogeneous(const CvMat* srcArr, CvMat* dstArr) {
  cv::Mat src = cv::cvarrToMat(srcArr), dst = cv::cvarrToMat(dstArr);
  const cv::Mat dst0 = dst;
  // The point dimension is the channel count or, for one channel, the shorter side. A 3x5 matrix
  // is thus five 3D points stored as columns and is transposed to one point per row; a square 3x3
  // is read as three rows.
  const int d0 = src.channels() > 1 ? src.channels() : std::min(src.cols, src.rows);
  if (src.channels() == 1 && src.cols > d0) cv::transpose(src, src);
  const int d1 = dst.channels() > 1 ? dst.channels() : std::min(dst.cols, dst.rows);
  if (d0 == d1) {
    // This call and the two conversions below may move dst to a fresh buffer when shape or type
    // differ, which is why dst0 keeps the header of the caller's memory.
    src.copyTo(dst);
  } else if (d0 < d1) {
    cv::convertPointsToHomogeneous(src, dst);
  } else {
    cv::convertPointsFromHomogeneous(src, dst);
  }
  // Set when the caller wants one point per column. For a 3x5 destination the five results are
  // reshaped to 5x3 and then transposed into it.
  const bool tflag = dst0.channels() == 1 && dst0.cols > d1;
  dst = dst.reshape(dst0.channels(), tflag ? dst0.cols : dst0.rows);
  if (tflag) {
    TH_CHECK(dst.rows == dst0.cols && dst.cols == dst0.rows,
             "dst.rows == dst0.cols && dst.cols == dst0.rows", kConvert);
    if (dst0.type() == dst.type()) {
      cv::Mat out = dst0;
      cv::transpose(dst, out);
    } else {
      cv::transpose(dst, dst);
      cv::Mat out = dst0;
      dst.convertTo(out, dst0.type());
    }
  } else {
    TH_CHECK(dst.size() == dst0.size(), "dst.size() == dst0.size()", kConvert);
    // Equal data pointers mean the result was already written in place and nothing is left to
    // copy.
    if (dst.data != dst0.data) {
      cv::Mat out = dst0;
      dst.convertTo(out, dst0.type());
    }
  }
}

int Calib3d::FindHomography(const CvMat* srcArr, const CvMat* dstArr, CvMat* Harr,
                            double reprojThreshold, double confidence) {
  cv::Mat src = cv::cvarrToMat(srcArr), dst = cv::cvarrToMat(dstArr);
  // Turns points stored as columns into one point per row. With three columns or fewer the layout
  // is ambiguous and is left as given.
  if (src.channels() == 1 && (src.rows == 2 || src.rows == 3) && src.cols > 3)
    cv::transpose(src, src);
  if (dst.channels() == 1 && (dst.rows == 2 || dst.rows == 3) && dst.cols > 3)
    cv::transpose(dst, dst);
  if (confidence < 0) confidence = 0;
  if (confidence > 1) confidence = 1;
  cv::Mat H = cv::cvarrToMat(Harr);
  // Method 0 fits all points by least squares; the threshold, the iteration limit and the
  // confidence matter only to the robust methods.
  const cv::Mat H0 =
      cv::findHomography(src, dst, 0, reprojThreshold, cv::noArray(), 2000, confidence);
  if (H0.empty()) {
    H.setTo(cv::Scalar::all(0));
    return 0;
  }
  // H has to be a 3x3 matrix, because convertTo writes to the caller's storage only when the size
  // matches.
  H0.convertTo(H, H.type());
  return 1;
}

void Calib3d::UndistortPoints(const CvMat* src, CvMat* dst, const CvMat* cameraMatrix,
                              const CvMat* distCoeffs, const CvMat* P) {
  UndistortPointsInternal(src, dst, cameraMatrix, distCoeffs, P,
                          cv::TermCriteria(cv::TermCriteria::COUNT, 5, 0.01));
}

void Calib3d::UndistortPointsInternal(const CvMat* _src, CvMat* _dst, const CvMat* _cameraMatrix,
                                      const CvMat* _distCoeffs, const CvMat* matP,
                                      cv::TermCriteria criteria) {
  // The iteration below has no bound of its own, so at least one usable stopping rule must be
  // present.
  TH_CHECK(criteria.isValid(), "criteria.isValid()", kUndistort);
  double k[14] = {0};
  cv::Matx33d invMatTilt = cv::Matx33d::eye();
  cv::Matx33d matTilt = cv::Matx33d::eye();

  TH_CHECK(CV_IS_MAT(_src) && CV_IS_MAT(_dst) && (_src->rows == 1 || _src->cols == 1) &&
               (_dst->rows == 1 || _dst->cols == 1) &&
               _src->cols + _src->rows - 1 == _dst->rows + _dst->cols - 1 &&
               (CV_MAT_TYPE(_src->type) == CV_32FC2 || CV_MAT_TYPE(_src->type) == CV_64FC2) &&
               (CV_MAT_TYPE(_dst->type) == CV_32FC2 || CV_MAT_TYPE(_dst->type) == CV_64FC2),
           "CV_IS_MAT(_src) && CV_IS_MAT(_dst) && (_src->rows == 1 || _src->cols == 1) && "
           "(_dst->rows == 1 || "
           "_dst->cols == 1) && _src->cols + _src->rows - 1 == _dst->rows + _dst->cols - 1 && "
           "(CV_MAT_TYPE(_src->type) == CV_32FC2 || CV_MAT_TYPE(_src->type) == CV_64FC2) && "
           "(CV_MAT_TYPE(_dst->type) == CV_32FC2 || CV_MAT_TYPE(_dst->type) == CV_64FC2)",
           kUndistort);
  TH_CHECK(CV_IS_MAT(_cameraMatrix) && _cameraMatrix->rows == 3 && _cameraMatrix->cols == 3,
           "CV_IS_MAT(_cameraMatrix) && _cameraMatrix->rows == 3 && _cameraMatrix->cols == 3",
           kUndistort);
  cv::Matx33d A;
  cv::cvarrToMat(_cameraMatrix).convertTo(cv::Mat(A, false), CV_64F);

  if (_distCoeffs) {
    TH_CHECK(
        CV_IS_MAT(_distCoeffs) && (_distCoeffs->rows == 1 || _distCoeffs->cols == 1) &&
            (_distCoeffs->rows * _distCoeffs->cols == 4 ||
             _distCoeffs->rows * _distCoeffs->cols == 5 ||
             _distCoeffs->rows * _distCoeffs->cols == 8 ||
             _distCoeffs->rows * _distCoeffs->cols == 12 ||
             _distCoeffs->rows * _distCoeffs->cols == 14),
        "CV_IS_MAT(_distCoeffs) && (_distCoeffs->rows == 1 || _distCoeffs->cols == 1) && "
        "(_distCoeffs->rows*_distCoeffs->cols == 4 || _distCoeffs->rows*_distCoeffs->cols == 5 || "
        "_distCoeffs->rows*_distCoeffs->cols == 8 || _distCoeffs->rows*_distCoeffs->cols == 12 || "
        "_distCoeffs->rows*_distCoeffs->cols == 14)",
        kUndistort);
    ReadDistortion(_distCoeffs, k);
    // Both matrices remain identities unless a tilt angle is set. The inverse removes the tilt
    // from the input; the forward one serves only the error measurement.
    if (k[12] != 0 || k[13] != 0) TiltMatrices(k[12], k[13], &matTilt, &invMatTilt);
  }

  cv::Matx33d RR = cv::Matx33d::eye();  // no rectification
  if (matP) {
    TH_CHECK(CV_IS_MAT(matP) && matP->rows == 3 && (matP->cols == 3 || matP->cols == 4),
             "CV_IS_MAT(matP) && matP->rows == 3 && (matP->cols == 3 || matP->cols == 4)",
             kUndistort);
    cv::Matx33d PP;
    // Only the left 3x3 block is used; a fourth column of P has no effect.
    cv::cvarrToMat(matP).colRange(0, 3).convertTo(cv::Mat(PP, false), CV_64F);
    RR = PP * RR;
  }

  const int stype = CV_MAT_TYPE(_src->type), dtype = CV_MAT_TYPE(_dst->type);
  // Strides count two-channel points, not bytes. A CV_32FC2 column with a 32-byte step gives 32 /
  // 8 = 4, and the pointer then advances by 2 * 4 floats per point.
  const int sstep = _src->rows == 1 ? 1 : _src->step / CV_ELEM_SIZE(stype);
  const int dstep = _dst->rows == 1 ? 1 : _dst->step / CV_ELEM_SIZE(dtype);
  const double fx = A(0, 0), fy = A(1, 1), ifx = 1. / fx, ify = 1. / fy, cx = A(0, 2), cy = A(1, 2);
  const int n = _src->rows + _src->cols - 1;
  for (int i = 0; i < n; ++i) {
    double x, y;
    if (stype == CV_32FC2) {
      const float* p = reinterpret_cast<const float*>(_src->data.ptr) + 2 * i * sstep;
      x = p[0];
      y = p[1];
    } else {
      const double* p = reinterpret_cast<const double*>(_src->data.ptr) + 2 * i * sstep;
      x = p[0];
      y = p[1];
    }
    // The original pixel is kept because x and y are overwritten; the fallback and the error
    // measurement both need it.
    const double u = x, v = y;
    x = (x - cx) * ifx;
    y = (y - cy) * ify;

    if (_distCoeffs) {
      const cv::Vec3d untilt = invMatTilt * cv::Vec3d(x, y, 1);
      double invProj = untilt(2) ? 1. / untilt(2) : 1;
      // The untilted distorted point stays fixed as the target of the iteration while x and y move
      // towards the undistorted one.
      const double x0 = x = invProj * untilt(0);
      const double y0 = y = invProj * untilt(1);
      // Starting at the maximum keeps an EPS rule from ending the loop before the first round has
      // run.
      double error = std::numeric_limits<double>::max();
      for (int j = 0;; ++j) {
        if ((criteria.type & cv::TermCriteria::COUNT) && j >= criteria.maxCount) break;
        if ((criteria.type & cv::TermCriteria::EPS) && error < criteria.epsilon) break;
        double r2 = x * x + y * y;
        // Inverse of the radial factor at the current estimate. With k[0] = 0.1 alone and a
        // distorted point (0.5, 0), the first round divides by 1.025 and gives 0.4878, the second
        // by 1.0238 and gives 0.4884, already close to the solution.
        const double icdist = (1 + ((k[7] * r2 + k[6]) * r2 + k[5]) * r2) /
                              (1 + ((k[4] * r2 + k[1]) * r2 + k[0]) * r2);
        if (icdist < 0) {  // the rational model turned over: keep the plain normalised point
          x = (u - cx) * ifx;
          y = (v - cy) * ify;
          break;
        }
        const double deltaX =
            2 * k[2] * x * y + k[3] * (r2 + 2 * x * x) + k[8] * r2 + k[9] * r2 * r2;
        const double deltaY =
            k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y + k[10] * r2 + k[11] * r2 * r2;
        x = (x0 - deltaX) * icdist;
        y = (y0 - deltaY) * icdist;
        if (criteria.type & cv::TermCriteria::EPS) {
          // The new estimate is sent through the forward model, tilt included, and compared with
          // the input pixel, so epsilon is a distance in pixels. The radius must be recomputed
          // because x and y have just changed.
          r2 = x * x + y * y;
          const double r4 = r2 * r2, r6 = r4 * r2, a1 = 2 * x * y, a2 = r2 + 2 * x * x,
                       a3 = r2 + 2 * y * y;
          const double cdist = 1 + k[0] * r2 + k[1] * r4 + k[4] * r6;
          const double icdist2 = 1. / (1 + k[5] * r2 + k[6] * r4 + k[7] * r6);
          const double xd0 = x * cdist * icdist2 + k[2] * a1 + k[3] * a2 + k[8] * r2 + k[9] * r4;
          const double yd0 = y * cdist * icdist2 + k[2] * a3 + k[3] * a1 + k[10] * r2 + k[11] * r4;
          const cv::Vec3d tilt = matTilt * cv::Vec3d(xd0, yd0, 1);
          invProj = tilt(2) ? 1. / tilt(2) : 1;
          const double xProj = invProj * tilt(0) * fx + cx;
          const double yProj = invProj * tilt(1) * fy + cy;
          error = std::sqrt((xProj - u) * (xProj - u) + (yProj - v) * (yProj - v));
        }
      }
    }

    // Without P this is the identity and the output stays in normalised coordinates. With a P of
    // focal length 500 and centre 320, x = 0.1 becomes 370.
    const double xx = RR(0, 0) * x + RR(0, 1) * y + RR(0, 2);
    const double yy = RR(1, 0) * x + RR(1, 1) * y + RR(1, 2);
    const double ww = 1. / (RR(2, 0) * x + RR(2, 1) * y + RR(2, 2));
    x = xx * ww;
    y = yy * ww;
    if (dtype == CV_32FC2) {
      float* p = reinterpret_cast<float*>(_dst->data.ptr) + 2 * i * dstep;
      p[0] = static_cast<float>(x);
      p[1] = static_cast<float>(y);
    } else {
      double* p = reinterpret_cast<double*>(_dst->data.ptr) + 2 * i * dstep;
      p[0] = x;
      p[1] = y;
    }
  }
}

void Calib3d::ProjectPoints2(const CvMat* objectPoints, const CvMat* rvec, const CvMat* tvec,
                             const CvMat* cameraMatrix, const CvMat* distCoeffs, CvMat* imagePoints,
                             CvMat* dpdr, CvMat* dpdt, double aspectRatio) {
  ProjectPoints2Internal(objectPoints, rvec, tvec, cameraMatrix, distCoeffs, imagePoints, dpdr,
                         dpdt, aspectRatio);
}

void Calib3d::ProjectPoints2Internal(const CvMat* objectPoints, const CvMat* r_vec,
                                     const CvMat* t_vec, const CvMat* A, const CvMat* distCoeffs,
                                     CvMat* imagePoints, CvMat* dpdr, CvMat* dpdt,
                                     double aspectRatio) {
  double k[14] = {0};
  cv::Matx33d matTilt = cv::Matx33d::eye();
  // The default ratio of 0 therefore keeps the focal length from the camera matrix. With a ratio
  // of 1.2 and fy = 500, fx becomes 600 whatever the matrix holds.
  const bool fixedAspectRatio = aspectRatio > FLT_EPSILON;

  if (!CV_IS_MAT(objectPoints) || !CV_IS_MAT(r_vec) || !CV_IS_MAT(t_vec) || !CV_IS_MAT(A) ||
      !CV_IS_MAT(imagePoints))
    TH_FAIL(cv::Error::StsBadArg, "One of required arguments is not a valid matrix", kProject);

  const int total = TotalValues(objectPoints);
  if (total % 3 != 0)
    TH_FAIL(cv::Error::StsBadArg, "Homogeneous coordinates are not supported", kProject);
  const int count = total / 3;

  cv::Mat M;  // count x 3 doubles
  {
    const int cn = CV_MAT_CN(objectPoints->type), d = CV_MAT_DEPTH(objectPoints->type);
    const bool ok = CV_IS_CONT_MAT(objectPoints->type) && (d == CV_32F || d == CV_64F) &&
                    ((objectPoints->rows == 1 && cn == 3) ||
                     (objectPoints->rows == count && cn * objectPoints->cols == 3) ||
                     (objectPoints->rows == 3 && cn == 1 && objectPoints->cols == count));
    if (!ok) TH_FAIL(cv::Error::StsBadArg, "Homogeneous coordinates are not supported", kProject);
    cv::Mat src = cv::cvarrToMat(objectPoints);
    cv::Mat tmp;
    src.convertTo(tmp, CV_MAKETYPE(CV_64F, cn));
    // The data are read point after point, whatever the layout.
    M = tmp.reshape(1, count).clone();
  }
  {
    const int cn = CV_MAT_CN(imagePoints->type), d = CV_MAT_DEPTH(imagePoints->type);
    const bool ok = CV_IS_CONT_MAT(imagePoints->type) && (d == CV_32F || d == CV_64F) &&
                    ((imagePoints->rows == 1 && cn == 2) ||
                     (imagePoints->rows == count && cn * imagePoints->cols == 2) ||
                     (imagePoints->rows == 2 && cn == 1 && imagePoints->cols == count));
    if (!ok) TH_FAIL(cv::Error::StsBadArg, "Homogeneous coordinates are not supported", kProject);
  }

  const int rd = CV_MAT_DEPTH(r_vec->type);
  if ((rd != CV_64F && rd != CV_32F) ||
      (((r_vec->rows != 1 && r_vec->cols != 1) || TotalValues(r_vec) != 3) &&
       ((r_vec->rows != 3 && r_vec->cols != 3) || CV_MAT_CN(r_vec->type) != 1)))
    TH_FAIL(cv::Error::StsBadArg,
            "Rotation must be represented by 1x3 or 3x1 floating-point rotation vector, or 3x3 "
            "rotation matrix",
            kProject);

  double r[3], R[9], dRdr[27];
  // Both headers lie over the local arrays, so the conversions below fill R and dRdr directly.
  // Nine consecutive values of dRdr hold the derivative of R by one vector component.
  CvMat matR = cvMat(3, 3, CV_64F, R), matDRdr = cvMat(3, 9, CV_64F, dRdr);
  if (r_vec->rows == 3 && r_vec->cols == 3) {
    double R0[9];
    cv::Mat r0(3, 3, CV_64F, R0);
    cv::cvarrToMat(r_vec).convertTo(r0, CV_64F);
    CvMat matR0 = cvMat(3, 3, CV_64F, R0);
    CvMat vr = cvMat(3, 1, CV_64F, r);
    // A matrix input goes to a vector and back only to obtain dRdr, since derivatives are
    // expressed by the rotation vector.
    Rodrigues2(&matR0, &vr);
    Rodrigues2(&vr, &matR, &matDRdr);
    // Restores the caller's matrix after the round trip, so points are projected with the exact
    // values given, not with their orthogonalised version.
    std::memcpy(R, R0, sizeof(R));
  } else {
    cv::Mat tmp;
    cv::cvarrToMat(r_vec).reshape(1, 1).convertTo(tmp, CV_64F);
    for (int i = 0; i < 3; ++i) r[i] = tmp.at<double>(0, i);
    CvMat vr = cvMat(3, 1, CV_64F, r);
    Rodrigues2(&vr, &matR, &matDRdr);
  }

  const int td = CV_MAT_DEPTH(t_vec->type);
  if ((td != CV_64F && td != CV_32F) || (t_vec->rows != 1 && t_vec->cols != 1) ||
      TotalValues(t_vec) != 3)
    TH_FAIL(cv::Error::StsBadArg, "Translation vector must be 1x3 or 3x1 floating-point vector",
            kProject);
  double t[3];
  {
    cv::Mat tmp;
    cv::cvarrToMat(t_vec).reshape(1, 1).convertTo(tmp, CV_64F);
    for (int i = 0; i < 3; ++i) t[i] = tmp.at<double>(0, i);
  }

  if ((CV_MAT_TYPE(A->type) != CV_64FC1 && CV_MAT_TYPE(A->type) != CV_32FC1) || A->rows != 3 ||
      A->cols != 3)
    TH_FAIL(cv::Error::StsBadArg, "Intrinsic parameters must be 3x3 floating-point matrix",
            kProject);
  cv::Matx33d a;
  cv::cvarrToMat(A).convertTo(cv::Mat(a, false), CV_64F);
  double fx = a(0, 0);
  const double fy = a(1, 1), cx = a(0, 2), cy = a(1, 2);
  if (fixedAspectRatio) fx = fy * aspectRatio;

  if (distCoeffs) {
    const int n = CV_IS_MAT(distCoeffs) ? TotalValues(distCoeffs) : 0;
    const int dd = CV_IS_MAT(distCoeffs) ? CV_MAT_DEPTH(distCoeffs->type) : -1;
    if (!CV_IS_MAT(distCoeffs) || (dd != CV_64F && dd != CV_32F) ||
        (distCoeffs->rows != 1 && distCoeffs->cols != 1) ||
        (n != 4 && n != 5 && n != 8 && n != 12 && n != 14))
      TH_FAIL(cv::Error::StsBadArg,
              "Distortion coefficients must be 1x4, 4x1, 1x5, 5x1, 1x8, 8x1, 1x12, 12x1, 1x14 or "
              "14x1 floating-point "
              "vector",
              kProject);
    ReadDistortion(distCoeffs, k);
    // Projection needs only the forward tilt, hence the null for the inverse.
    if (k[12] != 0 || k[13] != 0) TiltMatrices(k[12], k[13], &matTilt, nullptr);
  }

  if (dpdr && (!CV_IS_MAT(dpdr) ||
               (CV_MAT_TYPE(dpdr->type) != CV_32FC1 && CV_MAT_TYPE(dpdr->type) != CV_64FC1) ||
               dpdr->rows != count * 2 || dpdr->cols != 3))
    TH_FAIL(cv::Error::StsBadArg, "dp/drot must be 2Nx3 floating-point matrix", kProject);
  if (dpdt && (!CV_IS_MAT(dpdt) ||
               (CV_MAT_TYPE(dpdt->type) != CV_32FC1 && CV_MAT_TYPE(dpdt->type) != CV_64FC1) ||
               dpdt->rows != count * 2 || dpdt->cols != 3))
    TH_FAIL(cv::Error::StsBadArg, "dp/dT must be 2Nx3 floating-point matrix", kProject);

  cv::Mat m(count, 2, CV_64F);
  cv::Mat Jr, Jt;
  if (dpdr) Jr.create(2 * count, 3, CV_64F);
  if (dpdt) Jt.create(2 * count, 3, CV_64F);
  const bool derivatives = dpdr || dpdt;

  for (int i = 0; i < count; ++i) {
    const double X = M.at<double>(i, 0), Y = M.at<double>(i, 1), Z = M.at<double>(i, 2);
    double x = R[0] * X + R[1] * Y + R[2] * Z + t[0];
    double y = R[3] * X + R[4] * Y + R[5] * Z + t[1];
    double z = R[6] * X + R[7] * Y + R[8] * Z + t[2];
    // From here z holds the reciprocal depth, and the derivatives rely on that. A depth of exactly
    // zero uses 1 to avoid the division. The camera point (0.2, 0.1, 2) gives z = 0.5, x = 0.1, y
    // = 0.05; without distortion, fx = 500 and cx = 320 yield u = 370.
    z = z ? 1. / z : 1;
    x *= z;
    y *= z;
    const double r2 = x * x + y * y, r4 = r2 * r2, r6 = r4 * r2;
    const double a1 = 2 * x * y, a2 = r2 + 2 * x * x, a3 = r2 + 2 * y * y;
    const double cdist = 1 + k[0] * r2 + k[1] * r4 + k[4] * r6;
    const double icdist2 = 1. / (1 + k[5] * r2 + k[6] * r4 + k[7] * r6);
    // Radial scaling first, then the tangential terms, then the thin prism terms. This must stay
    // the same model that the undistortion inverts.
    const double xd0 = x * cdist * icdist2 + k[2] * a1 + k[3] * a2 + k[8] * r2 + k[9] * r4;
    const double yd0 = y * cdist * icdist2 + k[2] * a3 + k[3] * a1 + k[10] * r2 + k[11] * r4;
    const cv::Vec3d vecTilt = matTilt * cv::Vec3d(xd0, yd0, 1);
    const double invProj = vecTilt(2) ? 1. / vecTilt(2) : 1;
    const double xd = invProj * vecTilt(0), yd = invProj * vecTilt(1);
    m.at<double>(i, 0) = xd * fx + cx;
    m.at<double>(i, 1) = yd * fy + cy;

    if (!derivatives) continue;
    // Derivative of the tilted point after its perspective division, by the quotient rule: (T(row,
    // col) * w - T(2, col) * v(row)) / w^2. Without tilt it reduces to the identity.
    cv::Matx22d dMatTilt;
    for (int row = 0; row < 2; ++row)
      for (int col = 0; col < 2; ++col)
        dMatTilt(row, col) = matTilt(row, col) * vecTilt(2) - matTilt(2, col) * vecTilt(row);
    dMatTilt *= invProj * invProj;

    if (dpdt) {
      // Translation shifts the camera point directly, so x = X / Z changes by 1 / Z along its own
      // axis and by -x / Z along depth. For x = 0.1 and z = 0.5 that is (0.5, 0, -0.05).
      const double dxdt[] = {z, 0, -x * z}, dydt[] = {0, z, -y * z};
      for (int j = 0; j < 3; ++j) {
        const double dr2dt = 2 * x * dxdt[j] + 2 * y * dydt[j];
        const double dcdist_dt = k[0] * dr2dt + 2 * k[1] * r2 * dr2dt + 3 * k[4] * r4 * dr2dt;
        const double dicdist2_dt =
            -icdist2 * icdist2 * (k[5] * dr2dt + 2 * k[6] * r2 * dr2dt + 3 * k[7] * r4 * dr2dt);
        const double da1dt = 2 * (x * dydt[j] + y * dxdt[j]);
        // Product rule over numerator, denominator and coordinate, followed by the tangential and
        // prism terms; the same pattern returns for the rotation.
        const double dmxdt =
            dxdt[j] * cdist * icdist2 + x * dcdist_dt * icdist2 + x * cdist * dicdist2_dt +
            k[2] * da1dt + k[3] * (dr2dt + 4 * x * dxdt[j]) + k[8] * dr2dt + 2 * r2 * k[9] * dr2dt;
        const double dmydt = dydt[j] * cdist * icdist2 + y * dcdist_dt * icdist2 +
                             y * cdist * dicdist2_dt + k[2] * (dr2dt + 4 * y * dydt[j]) +
                             k[3] * da1dt + k[10] * dr2dt + 2 * r2 * k[11] * dr2dt;
        const cv::Vec2d d = dMatTilt * cv::Vec2d(dmxdt, dmydt);
        // Each point owns two rows, 2 * i for the horizontal and 2 * i + 1 for the vertical pixel
        // coordinate, both scaled by the focal lengths actually used in the projection.
        Jt.at<double>(2 * i, j) = fx * d(0);
        Jt.at<double>(2 * i + 1, j) = fy * d(1);
      }
    }
    if (dpdr) {
      // Change of the camera-space x by each rotation component, before the division by depth;
      // translation drops out. The offsets 0, 9 and 18 step through the three blocks of dRdr.
      const double dx0dr[] = {X * dRdr[0] + Y * dRdr[1] + Z * dRdr[2],
                              X * dRdr[9] + Y * dRdr[10] + Z * dRdr[11],
                              X * dRdr[18] + Y * dRdr[19] + Z * dRdr[20]};
      const double dy0dr[] = {X * dRdr[3] + Y * dRdr[4] + Z * dRdr[5],
                              X * dRdr[12] + Y * dRdr[13] + Z * dRdr[14],
                              X * dRdr[21] + Y * dRdr[22] + Z * dRdr[23]};
      const double dz0dr[] = {X * dRdr[6] + Y * dRdr[7] + Z * dRdr[8],
                              X * dRdr[15] + Y * dRdr[16] + Z * dRdr[17],
                              X * dRdr[24] + Y * dRdr[25] + Z * dRdr[26]};
      for (int j = 0; j < 3; ++j) {
        // Quotient rule with the reciprocal depth: the derivative of X / Z is (dX - x * dZ) / Z.
        const double dxdr = z * (dx0dr[j] - x * dz0dr[j]);
        const double dydr = z * (dy0dr[j] - y * dz0dr[j]);
        const double dr2dr = 2 * x * dxdr + 2 * y * dydr;
        const double dcdist_dr = (k[0] + 2 * k[1] * r2 + 3 * k[4] * r4) * dr2dr;
        const double dicdist2_dr =
            -icdist2 * icdist2 * (k[5] + 2 * k[6] * r2 + 3 * k[7] * r4) * dr2dr;
        const double da1dr = 2 * (x * dydr + y * dxdr);
        const double dmxdr = dxdr * cdist * icdist2 + x * dcdist_dr * icdist2 +
                             x * cdist * dicdist2_dr + k[2] * da1dr +
                             k[3] * (dr2dr + 4 * x * dxdr) + (k[8] + 2 * r2 * k[9]) * dr2dr;
        const double dmydr = dydr * cdist * icdist2 + y * dcdist_dr * icdist2 +
                             y * cdist * dicdist2_dr + k[2] * (dr2dr + 4 * y * dydr) +
                             k[3] * da1dr + (k[10] + 2 * r2 * k[11]) * dr2dr;
        const cv::Vec2d d = dMatTilt * cv::Vec2d(dmxdr, dmydr);
        Jr.at<double>(2 * i, j) = fx * d(0);
        Jr.at<double>(2 * i + 1, j) = fy * d(1);
      }
    }
  }

  // Results into the caller's matrices, at their layout and depth.
  cv::Mat out = cv::cvarrToMat(imagePoints);
  // Lays the output's shape and channel count over the memory of m without copying, so convertTo
  // sees a matching size and writes into the caller's buffer.
  cv::Mat(out.rows, out.cols, CV_MAKETYPE(CV_64F, out.channels()), m.data)
      .convertTo(out, out.type());
  if (dpdr) {
    cv::Mat o = cv::cvarrToMat(dpdr);
    // The 2N x 3 shape was verified earlier, so only the depth can differ and the caller's buffer
    // is filled in place.
    Jr.convertTo(o, o.type());
  }
  if (dpdt) {
    cv::Mat o = cv::cvarrToMat(dpdt);
    Jt.convertTo(o, o.type());
  }
}

}  // namespace tamo_hand
