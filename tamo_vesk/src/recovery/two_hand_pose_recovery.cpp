// Two-hand stereo recovery.
#include "recovery/two_hand_pose_recovery.h"

#include <algorithm>

namespace tamo_hand {

namespace {

// Regains both controllers from one stereo pair when it is not yet known which is which. Blobs in
// each detected box of the source camera form a group, carrying this label plus the box index, and
// are triangulated through the other camera into seeds. Each group is tried as hand 1 and as hand
// 2, and the rotation errors of both trials then decide the assignment. Results are written only
// after that decision, from the working frames saved during the trials.
constexpr int kFirstBoxLabel = 4;

size_t BoxCount(const TrackingFrame& frame, int camera) {
  // A camera without a region list counts as having no boxes, so it can be the source only when
  // neither camera has any or on the tie rule.
  return size_t(camera) < frame.pair.regions.size() ? frame.pair.regions[size_t(camera)].size() : 0;
}

float Score(const std::vector<TwoHandIdHypothesis>& entries, size_t entry, int hand) {
  // Usable scores are at most 10, so these large values never pass the 10-degree test. 99.8 and
  // 99.9 differ by far less than the 5-degree margin, so two failed trials cannot decide a hand
  // between them.
  if (entry >= entries.size()) return 99.9f;
  const TwoHandIdHypothesis& H = entries[entry];
  const int i = hand - 1;
  if (H.best[i] < 0) return 99.9f;
  if (H.angleError[i] > 10.0f || H.reprojError[i] > 1.5f) return 99.8f;
  return H.angleError[i];
}

}  // namespace

std::array<int, 2> AssignGroupHands(const std::vector<TwoHandIdHypothesis>& entries) {
  int A0 = -1, A1 = -1;
  const float a = Score(entries, 0, 1), b = Score(entries, 0, 2);
  const float c = Score(entries, 1, 1), d = Score(entries, 1, 2);
  if (entries.size() == 1) {
    const bool one = entries[0].best[0] != -1, two = entries[0].best[1] != -1;
    if (one != two) {
      // Only one hand has a hypothesis, so there is nothing to compare it with and the 10-degree
      // limit alone decides.
      if (a < 10.0f) A0 = 1;
      if (b < 10.0f) A0 = 2;
    } else if (one && two) {
      // Errors of 3 and 9 degrees give hand 1, since 9 > 3 + 5. With 3 and 7 neither line applies
      // and the group stays unassigned.
      if (b > a + 5.0f) A0 = 1;
      if (a > b + 5.0f) A0 = 2;
    }
  } else if (entries.size() >= 2) {
    if (a < 10.0f && b > a + 5.0f) A0 = 1;
    if (b < 10.0f && a > b + 5.0f) A0 = 2;
    if (c < 10.0f && d > c + 5.0f) A1 = 1;
    if (d < 10.0f && c > d + 5.0f) A1 = 2;
    // Covers two cases: neither group was decided, or both claim the same hand. The second is a
    // conflict, so both claims are dropped.
    if (A0 == A1) {
      A0 = A1 = -1;
    } else if (A0 == 1 && A1 == -1) {
      // The other group has taken hand 1, so this one needs only an acceptable error for hand 2,
      // without the margin. With a = 2, b = 9, c = 6 and d = 8, group 0 gets hand 1 and group 1
      // then gets hand 2.
      if (d < 10.0f) A1 = 2;
    } else if (A0 == 2 && A1 == -1) {
      if (c < 10.0f) A1 = 1;
    } else if (A1 == 1 && A0 == -1) {
      if (b < 10.0f) A0 = 2;
    } else if (A1 == 2 && A0 == -1) {
      if (a < 10.0f) A0 = 1;
    }
  }
  return {A0, A1};
}

int TwoHandPoseRecovery::SourceCamera(const TrackingFrame& frame) {
  return BoxCount(frame, 1) > BoxCount(frame, 0) ? 1 : 0;
}

void TwoHandPoseRecovery::MatchAlongEpipolarRay(const TrackingFrame& frame,
                                                const QuatTransformation& sourceToOther,
                                                const cv::Mat& K, const cv::Mat& D, int blobIndex,
                                                int source, int other, std::vector<int>& sources,
                                                std::vector<int>& others,
                                                std::vector<float>& distances) const {
  const size_t cameras = frame.pair.observations.size();
  if (source < 0 || other < 0 || size_t(source) >= cameras || size_t(other) >= cameras ||
      blobIndex < 0 || size_t(blobIndex) >= frame.pair.observations[size_t(source)].size()) {
    return;
  }
  static const std::vector<float> depths = TwoHandRayDepths();
  const std::vector<cv::Point2f> curve =
      EpipolarCurve(frame.pair.observations[size_t(source)][size_t(blobIndex)].normalizedPoint,
                    sourceToOther.RotationMatrix(), sourceToOther.Position(), depths, K, D);
  std::vector<std::pair<int, float>> candidates;
  const auto& blobs = frame.pair.observations[size_t(other)];
  // Labels are not looked at here: any blob of the other camera may match, because the boxes group
  // only the source camera's blobs.
  for (size_t j = 0; j < blobs.size(); ++j) {
    const float g = CurveDistance(curve, blobs[j].keyPoint.pt, epipolarGatePx);
    if (g < epipolarGatePx) candidates.emplace_back(int(j), g);
  }
  AppendBestMatches(blobIndex, candidates, sources, others, distances);
}

std::vector<std::vector<cv::Point3f>> TwoHandPoseRecovery::TriangulateGroupCandidates(
    const TrackingFrame& frame) const {
  std::vector<std::vector<cv::Point3f>> groups;
  if (frame.pair.observations.size() < 2) return groups;
  const int s = SourceCamera(frame), o = 1 - s;
  const QuatTransformation X = s == 0 ? cam1FromCam0 : cam1FromCam0.Inverse();
  // At most two groups, one for each hand.
  const size_t n = std::min<size_t>(BoxCount(frame, s), 2);
  const auto& sourceBlobs = frame.pair.observations[size_t(s)];
  const auto& otherBlobs = frame.pair.observations[size_t(o)];
  for (size_t k = 0; k < n; ++k) {
    // Fresh lists for each group keep the votes separate: a blob of the other camera matched from
    // both boxes costs neither group a vote.
    std::vector<int> sources, others;
    std::vector<float> distances;
    for (size_t b = 0; b < sourceBlobs.size(); ++b) {
      // Box 0 holds the blobs labelled 4 and box 1 those labelled 5.
      if (sourceBlobs[b].label != kFirstBoxLabel + int(k)) continue;
      MatchAlongEpipolarRay(frame, X, CameraMatrix(o), Distortion(o), int(b), s, o, sources, others,
                            distances);
    }
    std::vector<std::optional<cv::Point3f>> seeds;
    for (size_t m = 0; m < sources.size(); ++m) {
      const cv::Point2f a = sourceBlobs[size_t(sources[m])].normalizedPoint;
      const cv::Point2f b = otherBlobs[size_t(others[m])].normalizedPoint;
      seeds.push_back(s == 0 ? TriangulateRays(a, b, cam1FromCam0)
                             : TriangulateRays(b, a, cam1FromCam0));
    }
    std::vector<cv::Point3f> ordered;
    for (size_t m : OrderByVotes(MatchVotes(sources, others, distances))) {
      if (seeds[m]) ordered.push_back(*seeds[m]);  // (nearly) parallel rays give no seed
    }
    // Added even when empty, so a group's index stays equal to its box index, which the
    // relabelling in RecoverTwoHands relies on.
    groups.push_back(std::move(ordered));
  }
  return groups;
}

void TwoHandPoseRecovery::PredictFromCandidate(TrackingFrame& frame,
                                               const cv::Point3f& seed) const {
  const int hand = frame.handNumber;
  if (hand < 1 || hand > 2) return;
  PredictHand(frame, hand, Eigen::Vector3d(seed.x, seed.y, seed.z));
}

void TwoHandPoseRecovery::RecoverTwoHands(std::vector<HandRecoveryResult>& out,
                                          const TrackingFrame& frame,
                                          const std::vector<int>& statuses) const {
  // Done before the early returns, so the caller finds two default results even when nothing is
  // recovered.
  out.assign(2, HandRecoveryResult());
  if (!refine) return;
  const std::vector<std::vector<cv::Point3f>> groups = TriangulateGroupCandidates(frame);
  if (groups.empty()) return;
  // Must be the camera that TriangulateGroupCandidates used, because the box labels are looked up
  // in its blobs.
  const int s = SourceCamera(frame);
  std::vector<TwoHandIdHypothesis> entries;
  std::vector<std::array<TrackingFrame, 2>> saved;
  for (size_t k = 0; k < groups.size(); ++k) {
    const std::vector<cv::Point3f>& seeds = groups[k];
    // A group without seeds makes no entry, so entries and results are numbered without it: if box
    // 0 has no seeds, box 1 becomes entry 0 and fills out[0].
    if (seeds.empty()) continue;
    TwoHandIdHypothesis H;
    std::array<TrackingFrame, 2> F;
    for (int h = 1; h <= 2; ++h) {
      TrackingFrame W(frame.time, frame.images, uint64_t(h));
      W.pair = frame.pair;
      // PredictHand takes the orientation from the frame's state, so each trial needs the state of
      // the hand it stands for.
      W.state = frame.pair.handStates[h - 1];
      for (BlobObservation& b : W.pair.observations[size_t(s)]) {
        // Gives the group's blobs the label of the hand on trial. The change is made in W only, so
        // the next hand starts again from the box labels.
        if (b.label == kFirstBoxLabel + int(k)) b.label = h - 1;
      }
      SetAsideNonFiniteBlobs(W);
      // Seeds come best first, so the limit drops those with the fewest votes.
      const size_t tried = std::min<size_t>(seeds.size(), kMaxSeedsPerHand);
      for (size_t j = 0; j < tried; ++j) {
        PredictFromCandidate(W, seeds[j]);
        // Fewer than three predicted LEDs build no hypotheses of this seed's own: passed over, so
        // an earlier seed's hypotheses are not judged against this pose.
        if (W.pair.projectedLeds[h - 1][size_t(s)].size() < 3) continue;
        refine->BuildHandHypotheses(W, s, h, H);
        refine->EvaluateHand(W, H, h, statuses);
        if (H.best[h - 1] != -1) {
          // FillResult later reads the blobs from this frame. Without an accepted seed the slot
          // keeps its default frame, and the check on best below prevents its use.
          F[size_t(h - 1)] = W;
          break;
        }
      }
    }
    entries.push_back(std::move(H));
    saved.push_back(std::move(F));
  }
  const std::array<int, 2> assigned = AssignGroupHands(entries);
  // The same pose is stored in the result and used for its world pose, so the two agree even when
  // the frame has no head pose of seven values.
  const PoseVec7 headPose = frame.headPose.size() == 7 ? frame.headPose : IdentityPoseVec7();
  for (size_t k = 0; k < entries.size() && k < 2; ++k) {
    const int hand = assigned[k];
    if (hand < 1) continue;
    const TwoHandIdHypothesis& H = entries[k];
    const int c = H.camera[hand - 1];
    // FillResult uses both values as indices without checking them.
    if (c < 0 || c > 1 || H.best[hand - 1] < 0) continue;
    HandRecoveryResult& r = out[k];
    r.hand = hand;
    r.frameTime = frame.time;
    r.images = frame.images;
    r.headPose = headPose;
    FillResult(r, saved[k][size_t(hand - 1)], H, hand, headPose);
  }
}

}  // namespace tamo_hand
