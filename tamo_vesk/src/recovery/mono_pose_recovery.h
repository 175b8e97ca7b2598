// Single-camera recovery of lost hand controllers: one hand in its main camera, or both hands
// from the detector's two controller groups of the camera with the most labelled blobs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "core/hand_calib_config.h"
#include "core/pose_math.h"
#include "core/tracking_records.h"
#include "recovery/arithmetic_id2.h"

namespace tamo_hand {

// The outcome of one single-camera attempt for one hand.
struct MonoPoseCandidate {
  int32_t camera = 0;
  int32_t hand = 0;
  float score = 99.9f;      // rotation change from the seed, degrees
  QuatTransformation pose;  // LED model frame to camera frame, metres
  bool valid = false;
  std::vector<int32_t> labels;  // per keypoint: 0 hand 1, 1 hand 2, 6 not used
  std::vector<int32_t> ids;     // per keypoint: LED id 1..15 or -1
  std::vector<cv::KeyPoint> keypoints;
};

// One camera's detector groups: blobs labelled 4 and blobs labelled 5, in blob order.
struct CameraVote {
  int32_t count = 0;
  int32_t camera = 0;
  std::vector<BlobObservation> group1, group2;
};
// Most labelled blobs first; equal counts keep insertion (camera) order.
using CameraVoteMap = std::multimap<int32_t, CameraVote, std::greater<int32_t>>;

void CollectGroupVotes(CameraVoteMap& votes, const TrackingFrame& frame);

// Which hand each of two groups gets (-1: none) from the scores s[group][hand] (index 0 = 1).
void AssignGroupsToHands(const float s[2][2], int& handOfGroup1, int& handOfGroup2);
// The score a candidate brings to the assignment: its score up to 10, 99.8 above, 99.9 if invalid.
float AssignmentScore(const MonoPoseCandidate& candidate);

// Created once by the identification driver and called on the camera-frame path only; keeps no
// state between calls apart from the scorer's working state, takes no locks.
class MonoPoseRecovery {
 public:
  // positions, normals: per hand (index 0 hand 1), metres and unit normals.
  MonoPoseRecovery(const HandCalibConfig& config, const std::vector<cv::Point3d> positions[2],
                   const std::vector<cv::Point3d> normals[2]);
  // With a given scorer (it must have been built for camera 0 of the same calibration).
  MonoPoseRecovery(const HandCalibConfig& config, std::shared_ptr<Arithmetic_Id2> scorer);
  ~MonoPoseRecovery() = default;

  bool RecoverOneHand(const TrackingFrame& frame, HandRecoveryResult& result);
  std::vector<HandRecoveryResult> RecoverTwoHands(const TrackingFrame& frame);
  void RecoverInCamera(MonoPoseCandidate& candidate, const TrackingFrame& frame,
                       const std::vector<cv::KeyPoint>& keypoints, int camera, int hand);

 private:
  void Init();
  bool CameraModel(int camera, cv::Mat& K, cv::Mat& D) const;
  bool FillResult(const MonoPoseCandidate& candidate, const TrackingFrame& frame,
                  HandRecoveryResult& result) const;

  std::shared_ptr<Arithmetic_Id2> scorer_;
  HandCalibConfig calib_;
  QuatTransformation imuExtrinsics_[2];
  std::vector<QuatTransformation> toCamera0_;
};

}  // namespace tamo_hand
