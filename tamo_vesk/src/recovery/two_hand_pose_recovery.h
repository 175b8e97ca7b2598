// Stereo recovery of both controllers when both are lost at once: the blobs inside the detected
// controller boxes of one camera are matched along their epipolar curves in the other camera,
// triangulated, and each box's group is tried as either hand; the hands are assigned only when
// the rotation errors leave a clear margin.
#pragma once

#include <array>
#include <vector>

#include "recovery/pose_recovery.h"

namespace tamo_hand {

// The hand (1, 2 or -1) given to each entry's group from the entries' hypotheses, compared with
// strict margins of 10 degrees (accepted) and 5 degrees (between the hands); ambiguous: none.
std::array<int, 2> AssignGroupHands(const std::vector<TwoHandIdHypothesis>& entries);

class TwoHandPoseRecovery : public StereoRecoveryRig {
 public:
  using StereoRecoveryRig::StereoRecoveryRig;

  // out receives two results in group order; a slot without a regained hand keeps the defaults.
  // The frame is never changed.
  void RecoverTwoHands(std::vector<HandRecoveryResult>& out, const TrackingFrame& frame,
                       const std::vector<int>& statuses) const;
  // One seed list per group (at most two groups), best first; a list may be empty.
  std::vector<std::vector<cv::Point3f>> TriangulateGroupCandidates(
      const TrackingFrame& frame) const;
  // Appends up to two matches of blob `blobIndex` of the source camera with blobs of the other.
  void MatchAlongEpipolarRay(const TrackingFrame& frame, const QuatTransformation& sourceToOther,
                             const cv::Mat& K, const cv::Mat& D, int blobIndex, int source,
                             int other, std::vector<int>& sources, std::vector<int>& others,
                             std::vector<float>& distances) const;
  // Writes the predicted poses and LEDs of the working frame's hand for cameras 0 and 1.
  void PredictFromCandidate(TrackingFrame& frame, const cv::Point3f& seed) const;

  // The camera whose boxes make the groups: 1 when it holds strictly more boxes than camera 0.
  static int SourceCamera(const TrackingFrame& frame);

  static constexpr int kMaxSeedsPerHand = 4;
};

}  // namespace tamo_hand
