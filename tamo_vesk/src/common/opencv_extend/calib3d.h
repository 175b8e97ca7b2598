// The engine's own calibration primitives (rotation vectors, homogeneous points, homography,
// point undistortion and projection with derivatives), on OpenCV C matrix headers.
#pragma once

#include <opencv2/core/core_c.h>

#include <opencv2/core.hpp>

namespace tamo_hand {

// Stateless; any thread. Precondition failures raise cv::Exception naming the routine.
class Calib3d {
 public:
  // Rotation vector <-> rotation matrix. 1 done; 0 when a 3x3 source holds an element outside
  // [-100, 100) or a non-finite one (destination and Jacobian are then zeroed).
  static int Rodrigues2(const CvMat* src, CvMat* dst, CvMat* jacobian = nullptr);

  // Points to one row of 3-channel (object) or 2-channel (image) values, or back.
  static void ConvertPointsHomogeneous(const CvMat* src, CvMat* dst);

  // Least-squares homography over all points. 1 found; 0 (H zeroed) when none came out.
  static int FindHomography(const CvMat* src, const CvMat* dst, CvMat* H,
                            double reprojThreshold = 3.0, double confidence = 0.995);

  // Normalises image points (identity rectification), then maps them by the left 3x3 block of P
  // when given. Five fixed-point rounds per point.
  static void UndistortPoints(const CvMat* src, CvMat* dst, const CvMat* cameraMatrix,
                              const CvMat* distCoeffs = nullptr, const CvMat* P = nullptr);
  static void UndistortPointsInternal(const CvMat* src, CvMat* dst, const CvMat* cameraMatrix,
                                      const CvMat* distCoeffs, const CvMat* P,
                                      cv::TermCriteria criteria);

  // Projects object points; dpdr and dpdt (2N x 3) receive the derivatives by the rotation vector
  // and the translation when given. aspectRatio > FLT_EPSILON fixes fx = fy * aspectRatio.
  static void ProjectPoints2(const CvMat* objectPoints, const CvMat* rvec, const CvMat* tvec,
                             const CvMat* cameraMatrix, const CvMat* distCoeffs, CvMat* imagePoints,
                             CvMat* dpdr = nullptr, CvMat* dpdt = nullptr, double aspectRatio = 0);
  static void ProjectPoints2Internal(const CvMat* objectPoints, const CvMat* rvec,
                                     const CvMat* tvec, const CvMat* cameraMatrix,
                                     const CvMat* distCoeffs, CvMat* imagePoints, CvMat* dpdr,
                                     CvMat* dpdt, double aspectRatio);
};

}  // namespace tamo_hand
