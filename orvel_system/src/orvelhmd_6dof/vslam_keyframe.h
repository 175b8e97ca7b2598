// The keyframe record that the stereo tracker builds and the mapping engine refines.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

// One keyframe: the tracker's reference pose and the landmarks it observes at one frame time,
// with the IMU's motion statistics at that time. The three lists have equal length, index for
// index. Copied by value between the tracker's queue and the mapping engine's window.
struct VSLAM_Keyframe {
  // Time of the frame that triggered the keyframe, seconds.
  double timestamp = 0.0;
  // Left camera to tracking frame (the pose of the tracker's reference frame).
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  // Tracking-frame positions of the observed landmarks, metres, in landmarkIds order.
  std::vector<Eigen::Vector3d> points;
  // The same landmarks' pixel positions, undistorted and rectified into the left rectified image.
  std::vector<Eigen::Vector2d> observations;
  // The landmarks' ids (zero-extended).
  std::vector<uint64_t> landmarkIds;
  // IMU prior record at insertion: motion variance, motion-quality score, stationary flag and
  // mean angular rate (degrees per second).
  double accVariance = 0.0;
  double quality = 0.0;
  bool stationary = false;
  double gyroMean = 0.0;
};
