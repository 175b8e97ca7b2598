// The stereo camera model of head tracking.
#include "orvelhmd_6dof/vslam_stereo_camera.h"

#include "orvelhmd_6dof/orvelhmd_6dof_utility.h"

namespace {
// Checks the calibration matrices and deep-copies them while the camera object is being
// initialised, so a wrong shape or type raises before the object exists. Later changes to the
// caller's matrices do not reach the stored ones.
cv::Mat CheckedDistortion(const cv::Mat& d) {
  CV_Assert(d.total() == 4 && d.type() == CV_64F);
  return d.clone();
}
cv::Mat CheckedProjection(const cv::Mat& p) {
  CV_Assert(p.rows == 3 && p.cols == 4 && p.type() == CV_64F);
  return p.clone();
}
cv::Mat CheckedSquare(const cv::Mat& m) {
  cvToEigen(m);  // raises -215 for anything but 3x3 CV_64F
  return m.clone();
}
}  // namespace

// Members initialise in declaration order, so P1 is checked and copied before bf reads it. The
// this-> matters because the parameter hides the member; declaring bf ahead of P1 would read a
// matrix not yet constructed.
VSLAM_StereoCamera::VSLAM_StereoCamera(int width, int height, float minDepth, float maxDepth,
                                       double baseline, const cv::Mat& leftK, const cv::Mat& rightK,
                                       const cv::Mat& leftD, const cv::Mat& rightD,
                                       const cv::Mat& R1, const cv::Mat& R2, const cv::Mat& P1,
                                       const cv::Mat& P2)
    : leftK(CheckedSquare(leftK)),
      rightK(CheckedSquare(rightK)),
      leftD(CheckedDistortion(leftD)),
      rightD(CheckedDistortion(rightD)),
      R1(CheckedSquare(R1)),
      R2(CheckedSquare(R2)),
      P1(CheckedProjection(P1)),
      P2(CheckedProjection(P2)),
      baseline(baseline),
      bf(baseline * this->P1.at<double>(0, 0)),
      minDepth(minDepth),
      maxDepth(maxDepth),
      width(width),
      height(height) {}

VSLAM_StereoCamera::~VSLAM_StereoCamera() = default;
