// Landmarks of the stereo tracker: the live record, the retired record, and the pose transforms
// of points that the landmark map and the depth estimator share.
#pragma once

#include <Eigen/Core>
#include <cstdint>

// One tracked landmark.
struct VSLAM_Landmark {
  int32_t id = 0;  // unique per tracker run, or inherited on revival
  float x = 0.0f;  // pixel in the raw (distorted) left image of the latest frame it was
  float y = 0.0f;  // followed in
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // tracking frame, metres
  int32_t observationCount = 0;  // frames in which it was created, revived or followed
};

// A landmark that was lost after at least three observations; may be revived for 150 landmark
// updates.
struct VSLAM_RetiredLandmark : VSLAM_Landmark {
  int32_t age = 0;  // landmark updates since retirement
  bool revived = false;
};

namespace orvel::vslam {

// A point through a pose (tracking frame from camera): camera coordinates into tracking frame.
inline Eigen::Vector3d TransformPoint(const Eigen::Matrix4d& T, const Eigen::Vector3d& p) {
  return T.topLeftCorner<3, 3>() * p + T.topRightCorner<3, 1>();
}
// A point through the inverse of a pose: tracking frame into camera coordinates.
inline Eigen::Vector3d InverseTransformPoint(const Eigen::Matrix4d& T, const Eigen::Vector3d& p) {
  return T.topLeftCorner<3, 3>().transpose() * (p - T.topRightCorner<3, 1>());
}
// Inverse of a rigid transform.
inline Eigen::Matrix4d InverseRigid(const Eigen::Matrix4d& T) {
  Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
  out.topLeftCorner<3, 3>() = T.topLeftCorner<3, 3>().transpose();
  out.topRightCorner<3, 1>() = -T.topLeftCorner<3, 3>().transpose() * T.topRightCorner<3, 1>();
  return out;
}

}  // namespace orvel::vslam
