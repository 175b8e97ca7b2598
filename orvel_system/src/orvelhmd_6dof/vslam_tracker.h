// Visual odometry of head tracking: the stereo tracker, its landmark map and its keyframes.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <vector>

#include "orvelhmd_6dof/vslam_depth_estimator.h"
#include "orvelhmd_6dof/vslam_feature_config.h"
#include "orvelhmd_6dof/vslam_imu_filter.h"
#include "orvelhmd_6dof/vslam_keyframe.h"
#include "orvelhmd_6dof/vslam_landmark.h"
#include "orvelhmd_6dof/vslam_stereo_camera.h"
#include "orvelhmd_6dof/vslam_stereo_frame.h"

// What the acceptance of a measured motion did with it.
enum class VSLAM_MotionAcceptance {
  kRejected,        // refused by an IMU or size check; nothing changed
  kMovedReference,  // folded into the pose; the frame became the reference
  kPendingOffset,   // kept as the pending offset against the unchanged reference
  kIgnored,         // below 1 mm: nothing changed
};

// Stereo visual odometry. The rotation always comes from the delayed IMU attitude in `imuPrior`;
// the translation since a reference frame is measured by PnP on stereo points whose rotation was
// removed with that attitude.
//
// Not thread-safe: the tracking system calls Reset and Track on its head-tracking thread and
// writes `imuPrior` under its own lock just before Track. The members the system reads and writes
// directly are public.
//
// Track takes its time as a double. Single precision would round frame times to 7.8 ms at 1e5 s
// of stream time and skew dt, the IMU displacement window and the keyframe times; the tracking
// system passes its double time through unchanged.
class VSLAM_Tracker {
 public:
  VSLAM_Tracker();
  // Diagnostics (the size-mismatch line of UpdateTrackPoints3D) go to `out` (standard output by
  // default); the tracker keeps a reference.
  explicit VSLAM_Tracker(std::ostream& out);
  VSLAM_Tracker(const VSLAM_Tracker&) = delete;
  VSLAM_Tracker& operator=(const VSLAM_Tracker&) = delete;
  ~VSLAM_Tracker();

  // Back to "not initialised": poses identity, frames not valid, landmarks, retired records and
  // keyframes emptied, depth estimator pruned to nothing. Keeps the detector threshold and its
  // counter, the observation counter, the pointers and the depth estimator object.
  void Reset();

  // One stereo pair (camera->width x camera->height bytes each, equalised in place). Below 0:
  // lost (no camera or image, too few stereo points, or a non-finite time or IMU prior); 0:
  // tracked; above 0: tracked and that many keyframe records are waiting. Image-library errors
  // inside the landmark update do not escape: the check that raised is skipped.
  int32_t Track(double timestamp, uint8_t* left, uint8_t* right);

  // Stages of Track, in the order it runs them; public so that each can be driven and timed on
  // its own.
  // Frame construction and stereo extraction (step 2).
  VSLAM_StereoFrame BuildFrame(double timestamp, uint8_t* left, uint8_t* right, bool* ok);
  // Lost frame (step 3).
  void MarkLost();
  // Initialisation on the first valid frame (step 4).
  void Initialise(VSLAM_StereoFrame& frame);
  // Matching against the reference frame; the pair's matches, and whether enough were found.
  bool MatchReference(const VSLAM_StereoFrame& frame, VSLAM_FramePair& pair);
  // A frame that cannot be matched becomes the reference without motion (step 5).
  void ResetReferenceTo(VSLAM_StereoFrame& frame);
  // The motion to test from an estimate: the estimate itself when it succeeded, else the decaying
  // extrapolation of the last motion (0.9^n, at most 10 frames), else identity.
  Eigen::Matrix4d ResolveMotion(const Eigen::Matrix4d& estimate);
  // Acceptance of a motion T measured from the reference frame to `frame` (step 6).
  VSLAM_MotionAcceptance AcceptMotion(const Eigen::Matrix4d& T, VSLAM_StereoFrame& frame);
  // Landmark update, keyframe and frame displacement (step 7).
  void UpdateMap(VSLAM_StereoFrame& frame, double timestamp);
  // Detector-threshold adaptation (step 8).
  void AdaptThreshold(const VSLAM_StereoFrame& frame);

  // Replaces the positions of listed landmarks (and retired records) after bundle adjustment.
  // Lists of different length: one message line, nothing changed.
  void UpdateTrackPoints3D(const std::vector<Eigen::Vector3d>& points,
                           const std::vector<uint64_t>& ids);

  VSLAM_ImuRecord imuPrior;  // delayed IMU history record, written by the system
  const VSLAM_StereoCamera* camera = nullptr;
  VSLAM_FeatureConfig config;
  int32_t thresholdCounter = 0;
  VSLAM_ImuFilter* imuFilter = nullptr;
  std::unique_ptr<VSLAM_DepthEstimator> depthEstimator;
  int32_t observationCounter = 0;
  int32_t framesSinceKeyframe = 0;
  VSLAM_StereoFrame referenceFrame;  // its valid flag is the tracking-quality flag
  VSLAM_StereoFrame lastFrame;
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d pendingOffset = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d frameDisplacement = Eigen::Matrix4d::Identity();
  int32_t nextLandmarkId = 0;
  bool refreshLandmarks = true;
  std::vector<VSLAM_Landmark> landmarks;
  int32_t refreshCountdown = 0;
  std::vector<VSLAM_RetiredLandmark> retiredLandmarks;
  std::deque<VSLAM_Keyframe> keyframes;
  Eigen::Matrix3d referenceAttitude = Eigen::Matrix3d::Identity();
  Eigen::Matrix4d lastMotion = Eigen::Matrix4d::Identity();
  int32_t extrapolationCount = 0;
  bool haveLastMotion = false;

 private:
  // The prior attitude as the rotation block of a pose.
  Eigen::Matrix4d WithPriorAttitude(const Eigen::Matrix4d& T) const;
  bool PriorIsFinite() const;

  std::ostream& out_;
};

// Relative motion of pair.current against pair.reference: the pose of the current camera, with
// the reference's orientation, in the reference camera's frame. Identity on failure.
Eigen::Matrix4d EstimateMotion(const VSLAM_Tracker& tracker, const VSLAM_FramePair& pair,
                               double minInlierRatio = 0.4);
// Rectified keypoints moved by the infinite homography K R(q) K^-1 of rotation q (K: the left
// rectified intrinsics); a point whose homogeneous scale is within 1e-6 of zero is kept.
std::vector<cv::Point2f> PredictRotated(const VSLAM_Tracker& tracker, const Eigen::Quaterniond& q,
                                        const std::vector<cv::KeyPoint>& keypoints);

// Landmark map (run by Track).
// Cluster representatives of the frame's stereo points; may rescale entries of frame.points to
// the robust depth of their cluster.
std::vector<VSLAM_ClusterRepresentative> ClusterRepresentatives(const VSLAM_Tracker& tracker,
                                                                VSLAM_StereoFrame& frame);
// Weighted mean of the depths near their median (median absolute deviation weights).
double RobustClusterDepth(const std::vector<double>& depths);
// Follows the landmarks from `last` to `current`; true when the list was rebuilt in this call
// and is not empty.
bool UpdateLandmarks(VSLAM_Tracker& tracker, const VSLAM_StereoFrame& last,
                     const VSLAM_StereoFrame& current);
void RetireLandmark(VSLAM_Tracker& tracker, const VSLAM_Landmark& landmark);
// One landmark per cell of an 8 x 6 grid (the most observed), at most 30.
std::vector<VSLAM_Landmark> SelectKeyframeLandmarks(const std::vector<VSLAM_Landmark>& landmarks,
                                                    int width, int height);
void InsertKeyframe(VSLAM_Tracker& tracker, double timestamp, const VSLAM_StereoFrame& reference,
                    const std::vector<VSLAM_Landmark>& landmarks);
