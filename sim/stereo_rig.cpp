// The simulated stereo tracking pair.
#include "sim/stereo_rig.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <opencv2/calib3d.hpp>

#include "orvelhmd_setting.h"
#include "platform/utf.h"

namespace orvel::sim {

StereoRig::StereoRig(const RigOptions& options) : options_(options) {
  for (int c = 0; c < 2; ++c) {
    // The principal point is half the image size, (320, 240) for 640 x 480.
    K_[c] = (cv::Mat_<double>(3, 3) << options.focal, 0, options.width / 2.0, 0, options.focal,
             options.height / 2.0, 0, 0, 1);
    D_[c] = cv::Mat::zeros(1, 4, CV_64F);
    if (options.mildDistortion) D_[c] = (cv::Mat_<double>(1, 4) << 0.02, -0.01, 0.003, -0.001);
  }
  // A small rotation about a fixed, mostly vertical axis.
  const cv::Vec3d axis = cv::normalize(cv::Vec3d(0.3, 1.0, 0.2));
  // A rotation vector's length is its angle in radians, hence the unit axis: 0.5 degrees gives a
  // length of about 0.0087.
  const cv::Mat rvec(axis * (options.relativeRotationDeg * std::numbers::pi / 180.0));
  cv::Rodrigues(rvec, R_);
  // T is the left camera's centre in right-camera axes, so a negative x places the right camera to
  // the right of the left one.
  T_ = (cv::Mat_<double>(3, 1) << -options.baselineMm, 0, 0);
  cv::fisheye::stereoRectify(K_[0], D_[0], K_[1], D_[1], cv::Size(options.width, options.height),
                             R_, T_, R1_, R2_, P1_, P2_, Q_, cv::CALIB_ZERO_DISPARITY,
                             cv::Size(options.width, options.height), 0.0, 1.0);
  Eigen::Matrix3d R_right_left;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R_right_left(r, c) = R_.at<double>(r, c);
  }
  const Eigen::Vector3d t_right_left(T_.at<double>(0) * 1e-3, T_.at<double>(1) * 1e-3,
                                     T_.at<double>(2) * 1e-3);
  // Inverts X_right = R X_left + T: the transpose undoes the rotation, and the right camera's
  // centre, where X_right is zero, lies at -R^T T. The translation was converted to metres above,
  // while T_ stays in millimetres.
  R_left_right_ = R_right_left.transpose();
  p_left_right_ = -R_left_right_ * t_right_left;
  // Needs K_ and D_ of that camera, which are set at the top of the constructor.
  BuildRays(0);
  BuildRays(1);
}

double StereoRig::BaselineM() const {
  // P2(0, 3) is the rectified focal length times the x shift in millimetres. With a focal length
  // of 200 and a 64 mm baseline that is -12800; dividing by 200 and dropping the sign gives 64, or
  // 0.064 m.
  return std::fabs(P2_.at<double>(0, 3) / P1_.at<double>(0, 0)) * 0.001;
}

void StereoRig::BuildRays(int camera) {
  const double fx = K_[camera].at<double>(0, 0), fy = K_[camera].at<double>(1, 1);
  const double cx = K_[camera].at<double>(0, 2), cy = K_[camera].at<double>(1, 2);
  double k[4];
  for (int i = 0; i < 4; ++i) k[i] = D_[camera].at<double>(i);
  // Distorted angle for a true angle th from the optical axis, as a nested polynomial: with the
  // mild coefficients, 1 rad becomes 1.012.
  auto distort = [&](double th) {
    const double t2 = th * th;
    return th * (1 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
  };
  // Derivative of distort, used both to find the fold and as the divisor in the Newton steps; the
  // two must change together.
  auto slope = [&](double th) {
    const double t2 = th * th;
    return 1 + t2 * (3 * k[0] + t2 * (5 * k[1] + t2 * (7 * k[2] + t2 * 9 * k[3])));
  };
  // The model is invertible while theta_d grows with theta; stop at the first fold (or at 180
  // degrees) and give the pixels beyond it no ray.
  double foldTheta = std::numbers::pi * 0.999;
  // With zero coefficients the slope is 1 throughout and the limit stays just below 180 degrees;
  // the mild ones fold near 1.905 rad, about 109 degrees.
  for (double th = 0; th < foldTheta; th += 1e-3) {
    if (slope(th) <= 0) {
      foldTheta = th;
      break;
    }
  }
  const double maxThetaD = distort(foldTheta);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto& rays = rays_[camera];
  rays.assign(static_cast<size_t>(options_.width) * options_.height,
              Eigen::Vector3f(nan, nan, nan));
  for (int v = 0; v < options_.height; ++v) {
    for (int u = 0; u < options_.width; ++u) {
      const double xd = (u - cx) / fx, yd = (v - cy) / fy;
      const double thetaD = std::hypot(xd, yd);
      Eigen::Vector3f& ray = rays[static_cast<size_t>(v) * options_.width + u];
      // On the axis the direction xd / thetaD would be 0 / 0, so the ray is set straight ahead.
      if (thetaD < 1e-12) {
        ray = Eigen::Vector3f(0, 0, 1);
        continue;
      }
      // No angle below the fold reaches this far, so the pixel keeps the NaN ray it was filled
      // with.
      if (thetaD >= maxThetaD) continue;
      // Newton iteration solves distort(th) = thetaD, starting from the undistorted guess. Each
      // step is clamped to the range below the fold, so it cannot wander onto another branch of
      // the polynomial.
      double th = std::min(thetaD, foldTheta);
      for (int it = 0; it < 50; ++it) {
        const double step = (distort(th) - thetaD) / slope(th);
        th = std::clamp(th - step, 0.0, foldTheta);
        if (std::fabs(step) < 1e-14) break;
      }
      // (xd, yd) / thetaD is a unit direction in the image; scaled by sin(th) and joined with
      // cos(th) it makes a unit ray. Without distortion, a pixel 120 right of centre at focal 240
      // has th = 0.5 and the ray (0.479, 0, 0.878).
      const double s = std::sin(th) / thetaD;
      ray = Eigen::Vector3f(static_cast<float>(xd * s), static_cast<float>(yd * s),
                            static_cast<float>(std::cos(th)));
    }
  }
}

// The depth test is written so that a NaN z fails too; *pixel is then left untouched. A non-finite
// projection also returns false, but only after *pixel has been written.
bool StereoRig::Project(int camera, const Eigen::Vector3d& point, cv::Point2d* pixel) const {
  // projectPoints takes the angle from the optical axis as atan(r / z): only points in front.
  if (!(point.z() > 0)) return false;
  const std::vector<cv::Point3d> object{cv::Point3d(point.x(), point.y(), point.z())};
  std::vector<cv::Point2d> image;
  cv::fisheye::projectPoints(object, image, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K_[camera],
                             D_[camera]);
  *pixel = image[0];
  return std::isfinite(pixel->x) && std::isfinite(pixel->y);
}

void StereoRig::FillSetting(OLHMD::OrvelHMDSetting* s) const {
  s->DeviceID = "Lumora R7";
  s->CalibrationID = "SIM rig";
  s->PixelSizeW = options_.width;
  s->PixelSizeH = options_.height;
  // Assigning a cv::Mat shares its data, so the matrices are cloned to keep later edits of the
  // setting out of this rig.
  s->LeftCameraInstric = K_[0].clone();
  s->RightCameraInstric = K_[1].clone();
  s->LeftCameraDistortion = D_[0].clone();
  s->RightCameraDistortion = D_[1].clone();
  s->R1 = R1_.clone();
  s->R2 = R2_.clone();
  s->P1 = P1_.clone();
  s->P2 = P2_.clone();
  s->T = R_ * T_;  // as the stereo calibration stores it: R times T, 3x1
}

bool StereoRig::WriteCalibration(const std::string& folder, std::string* error) const {
  OLHMD::OrvelHMDSetting setting;
  FillSetting(&setting);
  // Adds a missing final slash, so "out" becomes "out/"; an empty folder stays empty.
  setting.workingFolder =
      platform::Utf8ToWide(folder.empty() || folder.back() == '/' ? folder : folder + "/");
  if (!setting.WriteConfig(true)) {
    if (error) *error = "cannot write " + folder + "/" + kCalibrationFileName;
    return false;
  }
  return true;
}

}  // namespace orvel::sim
