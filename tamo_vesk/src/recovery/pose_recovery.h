// Stereo recovery of lost controllers: candidate positions triangulated from the blobs that both
// cameras see, each tried with the orientation the hand's IMU kept, through the LED-id hypothesis
// stage. PoseRecovery regains one hand; TwoHandPoseRecovery (two_hand_pose_recovery.h) both at
// once, on the same rig layout.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "core/hand_calib_config.h"
#include "core/pose_math.h"
#include "core/tracking_records.h"
#include "hand/id2_refine.h"

namespace tamo_hand {

// Image size of the headset cameras; ray samples outside (0, 640) x (0, 480) are dropped.
inline constexpr float kRecoveryImageWidth = 640.0f;
inline constexpr float kRecoveryImageHeight = 480.0f;

// Depths (metres) at which the one-hand search samples a viewing ray: 0.05 to 1.35, with steps of
// d/70, d/50 and d/40 as the depth grows (174 samples).
std::vector<float> OneHandRayDepths();
// Depths of the two-hand search: 0.15 in steps of 0.03 while not beyond 1.35 (41 samples).
std::vector<float> TwoHandRayDepths();

// The curve in the other camera's image of the viewing ray through the normalised point x of the
// source camera: the points at the given depths, distorted through (K, D) and kept, in depth
// order, when strictly inside the image. R, t map source to other camera coordinates.
std::vector<cv::Point2f> EpipolarCurve(const cv::Point2f& x, const Eigen::Matrix3d& R,
                                       const Eigen::Vector3d& t, const std::vector<float>& depths,
                                       const cv::Mat& K, const cv::Mat& D);

// Distance of blob centre b from the curve: the smallest line distance over the segments whose
// start lies within gate of b; 999 when there is none.
float CurveDistance(const std::vector<cv::Point2f>& curve, const cv::Point2f& b, float gate);

// The up to two best (smallest distance, first on ties) of the candidate blobs that lie below
// 3.5 px, appended as (sourceIndex, blob, distance) to the three lists.
void AppendBestMatches(int sourceIndex, const std::vector<std::pair<int, float>>& candidates,
                       std::vector<int>& sources, std::vector<int>& others,
                       std::vector<float>& distances);

// The point on camera 0's ray x0 nearest camera 1's ray x1 (normalised points), in camera-0
// coordinates; none when the rays are (nearly) parallel or the result is not finite.
std::optional<cv::Point3f> TriangulateRays(const cv::Point2f& x0, const cv::Point2f& x1,
                                           const QuatTransformation& cam1FromCam0);

// Votes of the matches: 1, +1 below 2.2 px, +1 below 1.0 px; every pair sharing a source point
// and every pair sharing an other-camera blob costs both matches 1.
std::vector<int> MatchVotes(const std::vector<int>& sources, const std::vector<int>& others,
                            const std::vector<float>& distances);

// Indices of the votes ordered as >= 3, 2, 1, <= 0, match order kept within a class.
std::vector<size_t> OrderByVotes(const std::vector<int>& votes);

// The rig shared by the two stereo recovery paths. Immutable after construction; its calls keep
// nothing between frames and take no lock (camera-frame path only).
class StereoRecoveryRig {
 public:
  StereoRecoveryRig(std::shared_ptr<Id2RefineCls> refiner, const HandCalibConfig& bundle,
                    const std::vector<cv::Point3d> ledPoints[2],
                    const std::vector<cv::Point3d> ledNormals[2]);

 protected:
  // Places hand `hand` of the working frame at `position` (camera 0, metres) with the orientation
  // of the frame's own hand state, and writes its predicted poses and LEDs for cameras 0 and 1.
  void PredictHand(TrackingFrame& frame, int hand, const Eigen::Vector3d& position) const;
  // Fills the result for the chosen hypothesis of `hand`, with blobs read from `blobFrame`.
  void FillResult(HandRecoveryResult& out, const TrackingFrame& blobFrame,
                  const TwoHandIdHypothesis& hypothesis, int hand, const PoseVec7& headPose) const;

  std::shared_ptr<Id2RefineCls> refine;
  HandCalibConfig calib;
  std::vector<cv::Point3d> ledModels[2];
  std::vector<cv::Point3d> ledNormals[2];
  QuatTransformation cam1FromCam0;
  cv::Mat cameraMatrix0, distortion0, cameraMatrix1, distortion1;
  float epipolarGatePx = 5.0f;
  std::vector<QuatTransformation> toCamera0;
  std::vector<QuatTransformation> imuExtrinsics;

  const cv::Mat& CameraMatrix(int camera) const {
    return camera == 0 ? cameraMatrix0 : cameraMatrix1;
  }
  const cv::Mat& Distortion(int camera) const { return camera == 0 ? distortion0 : distortion1; }
};

// One-hand stereo recovery of a lost controller.
class PoseRecovery : public StereoRecoveryRig {
 public:
  using StereoRecoveryRig::StereoRecoveryRig;

  // Recovery of the frame's hand (1 or 2). True when a pose was regained and written into out;
  // out is untouched otherwise and the frame is never changed.
  bool RecoverOneHand(const TrackingFrame& handFrame, HandRecoveryResult& out,
                      const std::vector<int>& statuses) const;
  // Candidate positions of the hand in camera-0 coordinates, best first.
  std::vector<cv::Point3f> TriangulateHandCandidates(const TrackingFrame& frame) const;
  // Appends up to two matches of primary point `pointIndex` with blobs of the secondary camera.
  void MatchAlongEpipolarRay(const TrackingFrame& frame,
                             const QuatTransformation& primaryToSecondary, const cv::Mat& K,
                             const cv::Mat& D, int pointIndex, int primary,
                             std::vector<int>& sources, std::vector<int>& others,
                             std::vector<float>& distances) const;
  // Writes the hand's predicted poses and LEDs for both cameras at the mean of the candidates.
  void PredictFromCandidate(TrackingFrame& frame, const std::vector<cv::Point3f>& candidates) const;

  // Candidates after this many are not tried.
  static constexpr int kMaxTriedCandidates = 5;
};

}  // namespace tamo_hand
