// LED-id hypotheses of a tracked controller: which blob is which LED, from the predicted LED
// pattern, tested by PnP against the predicted pose; and the per-frame record of the outcome.
#pragma once

#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "core/hand_calib_config.h"
#include "core/pose_math.h"
#include "core/tracking_records.h"

namespace tamo_hand {

// The LED-id hypotheses of both hands for one frame (per-hand arrays: hand number minus one).
// A value; lives for one call chain.
struct TwoHandIdHypothesis {
  int camera[2] = {-1, -1};  // -1 until the hand's lists are built
  std::vector<std::vector<int>>
      blobIndices[2];                       // per hypothesis, positions in the camera's blob list
  std::vector<std::vector<int>> ledIds[2];  // parallel to blobIndices
  std::vector<std::vector<cv::Point2f>> undistortedPoints[2];
  std::vector<std::vector<cv::Point2f>> pixelPoints[2];
  std::vector<std::vector<cv::Point3f>> modelPoints[2];
  int best[2] = {-1, -1};
  QuatTransformation pose[2];  // LED model in the hypothesis camera
  float angleError[2] = {100.0f, 100.0f};
  float reprojError[2] = {100.0f, 100.0f};
};

// The LED-id stage as the identification driver sees it, so that the driver's tests can put a
// recording fake in its place. Called from the camera-frame path only; no locks. The frame's blob
// labels are rewritten, so the frame must not be shared with another thread during the call.
class LedIdRefiner {
 public:
  virtual ~LedIdRefiner() = default;
  virtual void RefineIds(TwoHandIdHypothesis& out, TrackingFrame& frame,
                         const std::vector<int>& statuses,
                         const std::vector<int>& referenceCameras) const = 0;
};

// Label of a blob not yet given to a hand.
inline constexpr int kUnclassifiedLabel = 6;

// Gives the blobs of a frame whose position is not a number the unclassified label, so that no
// hand's LED-id step takes them (their positions in the lists are kept).
void SetAsideNonFiniteBlobs(TrackingFrame& frame);

// One candidate of a target LED: blob index in the hand's key-point list (-1: none) and distance.
using LedCandidate = std::pair<int, float>;

// One enumerated assignment while it is built: LED ids, blob indices and distances, in step.
struct IdAssignment {
  std::vector<int> ids;
  std::vector<int> blobs;
  std::vector<float> distances;
};

// Blob-to-LED assignments for one hand's key points, anchored on every blob and every known LED,
// at most six known ids deep, pruned to at most two per assignment size (3 to 6).
void EnumerateIdAssignments(const std::vector<cv::KeyPoint>& keyPoints,
                            const std::vector<cv::KeyPoint>& known,
                            const std::vector<int>& knownIds,
                            const std::vector<cv::KeyPoint>& idTable,
                            std::vector<std::vector<int>>& blobLists,
                            std::vector<std::vector<int>>& idLists);

// The blobs that may show LED `targetId` once the pattern is aligned on the anchor (or on the
// assigned LED nearest the target). One entry (-1, -1) when there is none, or more than three.
std::vector<LedCandidate> FindLedCandidates(int anchorBlob, int anchorLed,
                                            const std::vector<cv::KeyPoint>& keyPoints,
                                            const std::vector<cv::KeyPoint>& known,
                                            const std::vector<cv::KeyPoint>& idTable, int targetId,
                                            const IdAssignment& assignment, float radius);

// Index into the assignment of the assigned LED whose table point lies nearest the target's.
int NearestAssignedLed(const IdAssignment& assignment, const std::vector<cv::KeyPoint>& idTable,
                       int targetId);

// The PnP figures of one hypothesis: rotation difference a (degrees) from the prediction, mean
// reprojection error e (pixels), point count and position in the hand's hypothesis list.
struct HypothesisScore {
  float a = 0.0f;
  float e = 0.0f;
  int count = 0;
  int index = 0;
};

// Whether a hypothesis with these LED ids and figures is accepted; hypothesisCount is the number
// of hypotheses of the hand (the special rules hold for a single one).
bool AcceptHypothesis(const std::vector<int>& ids, float a, float e, size_t hypothesisCount);

// The choice among accepted hypotheses: within 5 degrees of the smallest a, the most points
// (more than 5 count as 5), then the smallest e. Returns the position in `accepted`, -1 if empty.
int ChooseHypothesis(const std::vector<HypothesisScore>& accepted);

// One point through the fisheye model (cv::fisheye::projectPoints, alpha 0).
cv::Point2f ProjectPointFisheye(const cv::Point3f& point, const cv::Mat& K, const cv::Mat& D,
                                const cv::Mat& rvec, const cv::Mat& tvec);

// Immutable after construction; keeps no state between calls.
class Id2RefineCls : public LedIdRefiner {
 public:
  // ledCount: number of LED model points of hand 1, the size of the LED id table.
  Id2RefineCls(const HandCalibConfig& calib, int ledCount);

  void RefineIds(TwoHandIdHypothesis& out, TrackingFrame& frame, const std::vector<int>& statuses,
                 const std::vector<int>& referenceCameras) const override;
  void SelectHandCameras(const TrackingFrame& frame, TwoHandIdHypothesis& hypothesis,
                         const std::vector<int>& referenceCameras) const;
  void BuildHandHypotheses(const TrackingFrame& frame, int camera, int hand,
                           TwoHandIdHypothesis& hypothesis) const;
  void EvaluateHands(TrackingFrame& frame, TwoHandIdHypothesis& hypothesis,
                     const std::vector<int>& statuses) const;
  void EvaluateHand(TrackingFrame& frame, TwoHandIdHypothesis& hypothesis, int hand,
                    const std::vector<int>& statuses) const;
  int LedCount() const { return ledCount_; }

 private:
  HandCalibConfig calib_;
  int ledCount_;
};

}  // namespace tamo_hand
