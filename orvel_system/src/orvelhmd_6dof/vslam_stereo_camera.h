// The stereo camera model of head tracking: the calibration of the rectified tracking pair.
#pragma once

#include <opencv2/core.hpp>

// Plain values, read by the tracker and the frame code; not changed after construction.
class VSLAM_StereoCamera {
 public:
  // The eight matrices are copied (deep). A matrix of the wrong shape or type raises
  // cv::Exception -215: the intrinsics and rectification rotations with the texts of
  // cvToEigen, the distortion (4 elements) and projections (3x4) with their own.
  VSLAM_StereoCamera(int width, int height, float minDepth, float maxDepth, double baseline,
                     const cv::Mat& leftK, const cv::Mat& rightK, const cv::Mat& leftD,
                     const cv::Mat& rightD, const cv::Mat& R1, const cv::Mat& R2, const cv::Mat& P1,
                     const cv::Mat& P2);
  ~VSLAM_StereoCamera();

  cv::Mat leftK, rightK;  // camera matrices, 3x3
  cv::Mat leftD, rightD;  // fisheye coefficients k1..k4
  cv::Mat R1, R2;         // rectification rotations, 3x3
  cv::Mat P1, P2;         // rectified projections, 3x4
  double baseline;        // metres
  double bf;              // baseline x P1(0, 0)
  float minDepth;         // 0.3 m
  float maxDepth;         // 3.0 m
  int width;              // pixels of one camera image
  int height;
};
