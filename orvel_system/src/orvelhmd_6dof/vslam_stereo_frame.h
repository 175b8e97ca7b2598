// One stereo image pair with its features: grid detection, left-to-right stereo matching with
// metric depth, and descriptor matching between two frames.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <vector>

#include "orvelhmd_6dof/vslam_feature_config.h"
#include "orvelhmd_6dof/vslam_stereo_camera.h"

// A cluster representative of a frame: cluster label, keypoint index and its raw left position.
struct VSLAM_ClusterRepresentative {
  int32_t label = 0;
  int32_t keypointIndex = 0;
  float x = 0.0f;
  float y = 0.0f;
};

// A stereo frame. Built and used on the thread that uploads the images; no locks.
//
// Construction from images wraps the caller's buffers: `left` and `right` are headers over them
// and the buffers receive the histogram-equalised images. A copy never points into those buffers:
// wrapped images are duplicated, images with their own storage are shared by reference count.
// Moving a frame copies it for the same reason.
class VSLAM_StereoFrame {
 public:
  VSLAM_StereoFrame();
  // `leftPixels` and `rightPixels` hold camera->width x camera->height bytes each, rows packed;
  // both are equalised in place. `delayedImuAttitude` is the IMU attitude the tracker hands over
  // for this frame (becomes imuAttitude).
  VSLAM_StereoFrame(double timestamp, const VSLAM_StereoCamera* camera, uint8_t* leftPixels,
                    uint8_t* rightPixels, const Eigen::Matrix3d& delayedImuAttitude);
  VSLAM_StereoFrame(const VSLAM_StereoFrame& other);
  VSLAM_StereoFrame& operator=(const VSLAM_StereoFrame& other);
  ~VSLAM_StereoFrame();

  const VSLAM_StereoCamera* camera = nullptr;
  double timestamp = -1.0;
  cv::Mat left, right;                             // equalised
  cv::Mat leftRaw, rightRaw;                       // before equalisation
  std::vector<cv::KeyPoint> keypoints;             // raw left positions
  std::vector<cv::KeyPoint> undistortedKeypoints;  // rectified left positions
  std::vector<cv::KeyPoint> rightKeypoints;        // rectified right positions (or default)
  cv::Mat descriptors;                             // one row per left keypoint
  std::vector<int32_t> hasDepth;                   // 1: the feature has a stereo depth
  std::vector<Eigen::Vector3d> points;             // left rectified frame, metres; zero
                                                   // where hasDepth is 0
  bool valid = false;
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  // tracking frame from left camera
  Eigen::Quaterniond imuAttitude = Eigen::Quaterniond::Identity();
  std::vector<VSLAM_ClusterRepresentative> clusters;

 private:
  void CopyFrom(const VSLAM_StereoFrame& other);
};

// Two frames to match and the result: query indices in the reference frame, train indices in
// the current frame.
struct VSLAM_FramePair {
  const VSLAM_StereoFrame* reference = nullptr;
  const VSLAM_StereoFrame* current = nullptr;
  std::vector<cv::DMatch> matches;
};

// Grid-limited detection on an (equalised) left image: at most 10 features in each cell of an
// 8 x 6 grid, positions also undistorted and rectified with the left camera's model.
void DetectGridFeatures(const cv::Mat& image, std::vector<cv::KeyPoint>& keypoints,
                        cv::Mat& descriptors, std::vector<cv::KeyPoint>& undistortedKeypoints,
                        const cv::Ptr<cv::Feature2D>& detector, const VSLAM_StereoCamera& camera);

// Detects the left features and matches them into the right image; sets and returns `valid`.
bool ExtractStereoFeatures(VSLAM_StereoFrame& frame, const VSLAM_FeatureConfig& config);

// The two stages of ExtractStereoFeatures after detection, usable on their own.
// Forward-backward optical flow of the raw left keypoints into the right image: the right raw
// position of each keypoint and whether it stayed tracked.
void TrackLeftToRight(const VSLAM_StereoFrame& frame, const VSLAM_FeatureConfig& config,
                      std::vector<cv::Point2f>& rightRaw, std::vector<uint8_t>& tracked);
// From the right raw positions: rightKeypoints, the stereo filters, hasDepth, points and valid.
bool SelectStereoMatches(VSLAM_StereoFrame& frame, const VSLAM_FeatureConfig& config,
                         const std::vector<cv::Point2f>& rightRaw,
                         const std::vector<uint8_t>& tracked);

// Descriptor matching of pair.reference (query) against pair.current (train) between features
// that both have depth; fills pair.matches unless nothing passes. True when more than
// minTrackedPoints matches remain.
bool MatchDescriptors(VSLAM_FramePair& pair, const VSLAM_FeatureConfig& config);
