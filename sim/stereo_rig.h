// The simulated stereo tracking pair: two grey fisheye cameras, their rectification and the
// calibration document that describes them.
#pragma once

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace OLHMD {
class OrvelHMDSetting;
}

namespace orvel::sim {

struct RigOptions {
  int width = 640;
  int height = 480;
  double focal = 240.0;         // pixels; the calibration's default. 270 gives a narrower view
  bool mildDistortion = false;  // k1..k4 = (0.02, -0.01, 0.003, -0.001) instead of zeros
  double baselineMm = 64.0;
  double relativeRotationDeg = 0.5;
};

// Immutable after construction; safe to share between threads.
class StereoRig {
 public:
  explicit StereoRig(const RigOptions& options = {});

  const RigOptions& Options() const { return options_; }
  int Width() const { return options_.width; }
  int Height() const { return options_.height; }
  // Camera 0 is the left camera, 1 the right one. K 3x3 and D 1x4, CV_64F.
  const cv::Mat& K(int camera) const { return K_[camera]; }
  const cv::Mat& D(int camera) const { return D_[camera]; }
  // Stereo extrinsics as the fisheye routines use them: X_right = R X_left + T, T in millimetres.
  const cv::Mat& R() const { return R_; }
  const cv::Mat& T() const { return T_; }
  // Rectification (fisheye stereoRectify, zero disparity, balance 0, field-of-view scale 1).
  const cv::Mat& R1() const { return R1_; }
  const cv::Mat& R2() const { return R2_; }
  const cv::Mat& P1() const { return P1_; }
  const cv::Mat& P2() const { return P2_; }
  // |P2(0, 3) / P1(0, 0)| x 0.001: the baseline as a reader of the document computes it, metres.
  double BaselineM() const;

  // The right camera in left-camera axes: rotation and centre (metres).
  const Eigen::Matrix3d& R_left_right() const { return R_left_right_; }
  const Eigen::Vector3d& p_left_right() const { return p_left_right_; }

  // Unit viewing ray of every pixel (row-major, camera axes); NaN where the lens model has none.
  const std::vector<Eigen::Vector3f>& Rays(int camera) const { return rays_[camera]; }
  // The pixel a point (camera axes, metres) is imaged at, through cv::fisheye::projectPoints.
  // Only points in front of the camera (z > 0).
  bool Project(int camera, const Eigen::Vector3d& point, cv::Point2d* pixel) const;

  // The calibration values of the pair, as the stereo calibration stores them.
  void FillSetting(OLHMD::OrvelHMDSetting* setting) const;
  // Writes "orvelhmd_conf.json" into `folder`.
  bool WriteCalibration(const std::string& folder, std::string* error) const;

 private:
  void BuildRays(int camera);

  RigOptions options_;
  cv::Mat K_[2], D_[2];
  cv::Mat R_, T_, R1_, R2_, P1_, P2_, Q_;
  Eigen::Matrix3d R_left_right_;
  Eigen::Vector3d p_left_right_;
  std::vector<Eigen::Vector3f> rays_[2];
};

}  // namespace orvel::sim
