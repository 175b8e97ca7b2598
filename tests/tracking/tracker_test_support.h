// Helpers of the visual-odometry tests: a textured image, frames built by hand, projections of
// points in the left rectified camera into raw pixels.
#pragma once

#include <Eigen/Geometry>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "orvelhmd_6dof/orvelhmd_6dof_utility.h"
#include "orvelhmd_6dof/vslam_stereo_frame.h"
#include "orvelhmd_6dof/vslam_tracker.h"
#include "sim/stereo_rig.h"
#include "tests/tracking/stereo_test_support.h"

namespace orvel::test {

// Blurred seeded noise: texture everywhere, good for optical flow.
inline cv::Mat TexturedImage(int width, int height, uint64_t seed) {
  cv::Mat noise(height, width, CV_8U);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat out;
  cv::GaussianBlur(noise, out, cv::Size(0, 0), 2.0);
  cv::normalize(out, out, 0, 255, cv::NORM_MINMAX);
  return out;
}

// The image shifted right by dx pixels (border replicated).
inline cv::Mat Shifted(const cv::Mat& image, double dx) {
  cv::Mat M = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, 0);
  cv::Mat out;
  cv::warpAffine(image, out, M, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// A frame without features: pose, IMU attitude, time and an image for optical flow.
inline VSLAM_StereoFrame HandFrame(
    const VSLAM_StereoCamera* camera, const cv::Mat& image,
    const Eigen::Matrix4d& pose = Eigen::Matrix4d::Identity(),
    const Eigen::Quaterniond& attitude = Eigen::Quaterniond::Identity(), double timestamp = 0.0) {
  VSLAM_StereoFrame f;
  f.camera = camera;
  f.timestamp = timestamp;
  f.left = image;
  f.leftRaw = image;
  f.pose = pose;
  f.imuAttitude = attitude;
  f.valid = true;
  return f;
}

// Raw left pixel of a point given in the left rectified camera frame (metres).
inline Eigen::Vector2d RawPixel(const sim::StereoRig& rig, const Eigen::Vector3d& inRectified) {
  const Eigen::Matrix3d R1 = cvToEigen(rig.R1());
  cv::Point2d pixel;
  rig.Project(0, R1.transpose() * inRectified, &pixel);
  return {pixel.x, pixel.y};
}

// Rectified left pixel of a point given in the left rectified camera frame.
inline cv::Point2f RectifiedPixel(const VSLAM_StereoCamera& camera, const Eigen::Vector3d& p) {
  const double fx = camera.P1.at<double>(0, 0), fy = camera.P1.at<double>(1, 1);
  const double cx = camera.P1.at<double>(0, 2), cy = camera.P1.at<double>(1, 2);
  return {static_cast<float>(fx * p.x() / p.z() + cx), static_cast<float>(fy * p.y() / p.z() + cy)};
}

// A pose (tracking frame from camera) from a rotation and a camera centre.
inline Eigen::Matrix4d Pose(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = t;
  return T;
}

inline Eigen::Matrix4d Translation(const Eigen::Vector3d& t) {
  return Pose(Eigen::Matrix3d::Identity(), t);
}

}  // namespace orvel::test
