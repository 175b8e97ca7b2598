// Rendered relocalisation scenes: a textured room, keyframe records made from a rendered view with
// ground-truth depth, and query features, for the tracking tests and benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "orvelhmd_6dof/vslam_loop_closer.h"
#include "sim/textured_room.h"
#include "tools/vocabulary_builder/bow_builder.h"

namespace orvel::test {

// Camera to world: heading yaw about the (downward) vertical, then pitch about the camera's x.
inline Eigen::Matrix4d CameraPose(double yaw, double pitch, const Eigen::Vector3d& p) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()))
                                .toRotationMatrix();
  T.topRightCorner<3, 1>() = p;
  return T;
}

// The pose moved by a translation and turned by an angle about an axis of the camera.
inline Eigen::Matrix4d Offset(const Eigen::Matrix4d& T, const Eigen::Vector3d& move,
                              double angleDeg, const Eigen::Vector3d& axis) {
  Eigen::Matrix4d d = Eigen::Matrix4d::Identity();
  d.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angleDeg * M_PI / 180, axis.normalized()).toRotationMatrix();
  d.topRightCorner<3, 1>() = move;
  return T * d;
}

// The loop closer's view of the fisheye camera: no rectification rotation, P1 = [K | 0].
inline VSLAM_LoopCloserCamera LoopCloserCameraOf(const sim::FisheyeCamera& c) {
  VSLAM_LoopCloserCamera out;
  out.K = cv::Mat(c.K).clone();
  out.D = cv::Mat(c.D).clone();
  out.R1 = cv::Mat::eye(3, 3, CV_64F);
  out.P1 = cv::Mat::zeros(3, 4, CV_64F);
  cv::Mat(c.K).copyTo(out.P1(cv::Rect(0, 0, 3, 3)));
  return out;
}

inline cv::Mat RenderView(const sim::TexturedRoom& room, const sim::FisheyeCamera& c,
                          const Eigen::Matrix4d& T_w_c) {
  return room.Render(c, T_w_c.topLeftCorner<3, 3>(), T_w_c.topRightCorner<3, 1>());
}

struct Features {
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
};

// What relocalisation extracts from a query image: every AKAZE feature of the equalised image.
inline Features QueryFeatures(const cv::Mat& image) {
  Features f;
  bow::AkazeFeatures(image, &f.keypoints, &f.descriptors);
  return f;
}

// A keyframe record as the tracker's reference frame would give it: the 10 strongest features
// in each cell of an 8 x 6 grid, with the ground-truth depth of the rendered surface where it lies
// in the stereo range 0.3 .. 3.0 m.
inline bool AddRenderedRecord(VSLAM_LoopCloser& lc, int id, const sim::TexturedRoom& room,
                              const sim::FisheyeCamera& c, const Eigen::Matrix4d& T_w_c) {
  const Features all = QueryFeatures(RenderView(room, c, T_w_c));
  std::vector<std::vector<int>> cells(48);
  for (int i = 0; i < static_cast<int>(all.keypoints.size()); ++i) {
    const cv::Point2f& pt = all.keypoints[i].pt;
    const int col = std::clamp(static_cast<int>(pt.x * 8.0f / c.width), 0, 7);
    const int row = std::clamp(static_cast<int>(pt.y * 6.0f / c.height), 0, 5);
    cells[row * 8 + col].push_back(i);
  }
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  std::vector<cv::Point3d> points;
  std::vector<int32_t> hasDepth;
  for (auto& cell : cells) {
    std::stable_sort(cell.begin(), cell.end(), [&](int a, int b) {
      return all.keypoints[a].response > all.keypoints[b].response;
    });
    for (size_t j = 0; j < std::min<size_t>(10, cell.size()); ++j) {
      const int i = cell[j];
      Eigen::Vector3d X;
      const bool hit = room.PointAt(c, T_w_c.topLeftCorner<3, 3>(), T_w_c.topRightCorner<3, 1>(),
                                    all.keypoints[i].pt, &X);
      keypoints.push_back(all.keypoints[i]);
      descriptors.push_back(all.descriptors.row(i));
      points.emplace_back(X.x(), X.y(), X.z());
      hasDepth.push_back(hit && X.z() >= 0.3 && X.z() <= 3.0 ? 1 : 0);
    }
  }
  return lc.AddKeyframe(id, keypoints, descriptors, points, hasDepth, T_w_c);
}

inline double TranslationError(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  return (a.topRightCorner<3, 1>() - b.topRightCorner<3, 1>()).norm();
}
inline double RotationErrorDeg(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  return Eigen::AngleAxisd(a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>()).angle() *
         180.0 / M_PI;
}
inline Eigen::Matrix4d ToEigen(const cv::Mat& m) {
  Eigen::Matrix4d e;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) e(r, c) = m.at<double>(r, c);
  return e;
}

}  // namespace orvel::test
