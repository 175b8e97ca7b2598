// Single-camera recovery paths: the distance tries, result filling and the two-hand assignment.
#include "recovery/mono_pose_recovery.h"

#include <cmath>

#include "core/engine_log.h"

namespace tamo_hand {

namespace {

// Distance handed to the scorer on each try, in cm. The near try only runs when the far one gives
// no usable pose.
constexpr float kFirstDistanceCm = 75.0f;
constexpr float kSecondDistanceCm = 28.0f;

// Reads k as fx, fy, cx, cy, so k[2] and k[3] land in the last column of K. D takes the first four
// distortion coefficients. On false, K and D are left as they were.
bool CameraMatrices(const HandCalibConfig& calib, int camera, cv::Mat& K, cv::Mat& D) {
  if (camera < 0 || static_cast<size_t>(camera) >= calib.cameraIntrinsics.size() ||
      static_cast<size_t>(camera) >= calib.cameraDistortion.size())
    return false;
  const auto& k = calib.cameraIntrinsics[camera];
  const auto& d = calib.cameraDistortion[camera];
  if (k.size() < 4 || d.size() < 4) return false;
  K = (cv::Mat_<double>(3, 3) << k[0], 0.0, k[2], 0.0, k[1], k[3], 0.0, 0.0, 1.0);
  D = (cv::Mat_<double>(4, 1) << d[0], d[1], d[2], d[3]);
  return true;
}

// The scorer is built with camera 0's model. If the calibration lacks one, it gets empty matrices
// and the object still exists; RecoverInCamera passes the matrices of the camera in use on every
// call.
std::shared_ptr<Arithmetic_Id2> MakeScorer(const HandCalibConfig& calib,
                                           const std::vector<cv::Point3d> positions[2],
                                           const std::vector<cv::Point3d> normals[2]) {
  cv::Mat K, D;
  if (!CameraMatrices(calib, 0, K, D)) {
    K = cv::Mat();
    D = cv::Mat();
  }
  return std::make_shared<Arithmetic_Id2>(positions, normals, K, D);
}

}  // namespace

// The threshold of 3 applies to both groups together: 2 blobs labelled 4 and 1 labelled 5 still
// enter the vote, although RecoverTwoHands solves a group only from 3 keypoints up.
void CollectGroupVotes(CameraVoteMap& votes, const TrackingFrame& frame) {
  const auto& cameras = frame.pair.observations;
  for (size_t c = 0; c < cameras.size(); ++c) {
    if (cameras[c].size() < 3) continue;
    CameraVote vote;
    vote.camera = static_cast<int32_t>(c);
    for (const auto& b : cameras[c]) {
      if (b.label == 4) vote.group1.push_back(b);
      if (b.label == 5) vote.group2.push_back(b);
    }
    vote.count = static_cast<int32_t>(vote.group1.size() + vote.group2.size());
    if (vote.count >= 3) votes.emplace(vote.count, std::move(vote));
  }
}

// Lower scores are better. A group picks a hand whose score is below 10 and more than 5 better
// than the other hand's. With scores {3, 12} and {9, 7}, group 1 picks hand 1, group 2 is
// undecided at first and then gets hand 2 because 7 is below 10.
void AssignGroupsToHands(const float s[2][2], int& handOfGroup1, int& handOfGroup2) {
  auto pick = [](float hand1, float hand2) {
    int hand = -1;
    if (hand1 < 10.0f && hand2 > hand1 + 5.0f) hand = 1;
    if (hand2 < 10.0f && hand1 > hand2 + 5.0f) hand = 2;
    return hand;
  };
  int d = pick(s[0][0], s[0][1]);
  int e = pick(s[1][0], s[1][1]);
  // Equal means both groups are undecided or both claim the same hand; neither group gets a hand
  // then.
  if (d == e) {
    d = e = -1;
  } else if (d == 1 && e == -1) {
    // Once the other group is settled, the remaining hand needs only the absolute limit, not the
    // margin of 5.
    if (s[1][1] < 10.0f) e = 2;
  } else if (d == 2 && e == -1) {
    if (s[1][0] < 10.0f) e = 1;
  } else if (e == 1 && d == -1) {
    if (s[0][1] < 10.0f) d = 2;
  } else if (e == 2 && d == -1) {
    if (s[0][0] < 10.0f) d = 1;
  }
  handOfGroup1 = d;
  handOfGroup2 = e;
}

// Both substitute values lie above the limit of 10 in AssignGroupsToHands, so they can't win a
// hand, yet they give the other hand its margin: 8 against 99.9 is a clear pick.
float AssignmentScore(const MonoPoseCandidate& candidate) {
  if (!candidate.valid) return 99.9f;
  return candidate.score <= 10.0f ? candidate.score : 99.8f;
}

// MakeScorer takes config rather than calib_, because scorer_ is declared first and is therefore
// initialised before calib_.
MonoPoseRecovery::MonoPoseRecovery(const HandCalibConfig& config,
                                   const std::vector<cv::Point3d> positions[2],
                                   const std::vector<cv::Point3d> normals[2])
    : scorer_(MakeScorer(config, positions, normals)), calib_(config) {
  Init();
}

MonoPoseRecovery::MonoPoseRecovery(const HandCalibConfig& config,
                                   std::shared_ptr<Arithmetic_Id2> scorer)
    : scorer_(std::move(scorer)), calib_(config) {
  Init();
}

// Runs once per object, since it appends to toCamera0_. Slot 0 is the default transformation for
// camera 0, so cameraExtrinsics[i] belongs to camera i + 1.
void MonoPoseRecovery::Init() {
  for (int h = 0; h < 2; ++h) {
    if (static_cast<size_t>(h) < calib_.T_B_GP.size())
      imuExtrinsics_[h] = Matrix4fToTransformation(calib_.T_B_GP[h]);
  }
  toCamera0_.push_back(QuatTransformation());
  for (const auto& m : calib_.cameraExtrinsics) toCamera0_.push_back(Matrix4fToTransformation(m));
}

bool MonoPoseRecovery::CameraModel(int camera, cv::Mat& K, cv::Mat& D) const {
  return CameraMatrices(calib_, camera, K, D);
}

// Resets the candidate first, so every early return leaves it invalid. It doesn't store the
// keypoints: callers must set candidate.keypoints afterwards, or FillResult finds no LEDs to copy.
void MonoPoseRecovery::RecoverInCamera(MonoPoseCandidate& candidate, const TrackingFrame& frame,
                                       const std::vector<cv::KeyPoint>& keypoints, int camera,
                                       int hand) {
  candidate = MonoPoseCandidate{};
  if (!scorer_ || (hand != 1 && hand != 2) || camera < 0) return;
  const auto& predicted = frame.pair.predictedPose[hand - 1];
  cv::Mat K, D;
  if (static_cast<size_t>(camera) >= predicted.size() || predicted[camera].size() != 7 ||
      !CameraModel(camera, K, D)) {
    EngineLog(
        "single-camera recovery: hand %d has no predicted pose or camera model in camera %d\n",
        hand, camera);
    return;
  }
  const PoseVec7& seedPose = predicted[camera];
  const cv::Mat image =
      static_cast<size_t>(camera) < frame.images.size() ? frame.images[camera] : cv::Mat();

  std::vector<int> labels, ids;
  float t[2][3], score[2];
  int found[2];
  double rvec[2][3];
  // Each row is the trial distance, then the shortest and longest accepted translation, in cm. The
  // ranges overlap from 48 to 55, leaving no gap between the tries.
  const float windows[2][3] = {{kFirstDistanceCm, 48.0f, 105.0f}, {kSecondDistanceCm, 7.0f, 55.0f}};
  bool accepted = false;
  for (const auto& window : windows) {
    // Everything the scorer may rewrite is set again for each try, so the second starts from the
    // predicted rotation and not from the first try's solution.
    labels.assign(keypoints.size(), hand - 1);
    ids.assign(keypoints.size(), -1);
    for (int h = 0; h < 2; ++h) {
      t[h][0] = t[h][1] = t[h][2] = 0.0f;
      score[h] = 99.9f;
      found[h] = 0;
      // Only the rotation of the prediction is used, elements 3 to 6 as w, x, y, z; the
      // translation starts at zero.
      QuaternionToRvec(seedPose[3], seedPose[4], seedPose[5], seedPose[6], rvec[h]);
    }
    scorer_->EstimateHandPoses(image, hand == 1, hand == 2, t[0][0], t[0][1], t[0][2], rvec[0],
                               t[1][0], t[1][1], t[1][2], rvec[1], keypoints, labels, ids, K, D,
                               found[0], found[1], window[0], score[0], score[1]);
    const float* th = t[hand - 1];
    const float length = std::sqrt(th[0] * th[0] + th[1] * th[1] + th[2] * th[2]);
    // The bounds are inclusive. A solution 50 cm away ends the loop on the first try; one at 40 cm
    // fails there and can pass only on the second.
    if (found[hand - 1] != 0 && !(length < window[1] || length > window[2])) {
      accepted = true;
      break;
    }
  }
  if (!accepted) return;
  const int h = hand - 1;
  candidate.valid = true;
  candidate.ids = ids;
  candidate.labels = labels;
  candidate.camera = camera;
  candidate.hand = hand;
  candidate.score = score[h];
  float q[4];
  RvecToQuaternion(rvec[h], q);
  const Eigen::Quaterniond rotation = Eigen::Quaterniond(q[0], q[1], q[2], q[3]).normalized();
  // The scorer works in centimetres, the candidate in metres.
  candidate.pose = QuatTransformation(rotation, Eigen::Vector3d(t[h][0], t[h][1], t[h][2]) / 100.0);
}

// Returns false before touching result. On success only camera c's slots are overwritten, and
// slots of other cameras already in result are kept.
bool MonoPoseRecovery::FillResult(const MonoPoseCandidate& candidate, const TrackingFrame& frame,
                                  HandRecoveryResult& result) const {
  const int c = candidate.camera;
  const int h = candidate.hand;
  if (c < 0 || static_cast<size_t>(c) >= toCamera0_.size() || (h != 1 && h != 2)) {
    EngineLog("single-camera recovery: camera %d has no extrinsics; result dropped\n", c);
    return false;
  }
  std::vector<cv::Point2f> normalized, undistorted;
  std::vector<cv::KeyPoint> keypoints;
  std::vector<int32_t> ledIds;
  const auto& K = candidate.keypoints;
  if (static_cast<size_t>(c) < frame.pair.observations.size()) {
    const auto& blobs = frame.pair.observations[c];
    for (size_t i = 0; i < K.size() && i < candidate.ids.size(); ++i) {
      if (candidate.ids[i] == -1) continue;
      // One entry per keypoint: a blob detected twice at the same place must not hand the
      // same LED to the track's initialisation twice.
      for (const auto& b : blobs) {
        // Keypoints carry no blob index, so the observation is found again by pixel position. A
        // keypoint without a match adds nothing, which keeps the four lists parallel.
        if (std::fabs(b.keyPoint.pt.x - K[i].pt.x) < 0.001f &&
            std::fabs(b.keyPoint.pt.y - K[i].pt.y) < 0.001f) {
          ledIds.push_back(candidate.ids[i]);
          keypoints.push_back(b.keyPoint);
          normalized.push_back(b.normalizedPoint);
          undistorted.push_back(b.undistortedPixel);
          break;
        }
      }
    }
  }
  // Grows the per-camera lists and never shrinks them: camera 2 with one existing slot gives
  // three. New error slots start at FLT_MAX, and only the solved camera is set to 0.
  const size_t slots = std::max<size_t>(static_cast<size_t>(c) + 1, result.normalizedPoints.size());
  result.normalizedPoints.resize(slots);
  result.keypoints.resize(slots);
  result.undistortedPoints.resize(slots);
  result.worldPoses.resize(slots);
  result.handCameraPoses.resize(slots);
  result.ledIds.resize(slots);
  result.cameraErrors.resize(std::max(slots, result.cameraErrors.size()), FLT_MAX);
  result.normalizedPoints[c] = std::move(normalized);
  result.keypoints[c] = std::move(keypoints);
  result.undistortedPoints[c] = std::move(undistorted);
  result.ledIds[c] = std::move(ledIds);
  result.cameraErrors[c] = 0.0f;
  result.hand = h;
  result.frameTime = frame.time;
  result.images = frame.images;
  result.headPose = frame.headPose;

  const QuatTransformation& P = candidate.pose;
  const QuatTransformation& G = toCamera0_[c];
  const QuatTransformation& A = imuExtrinsics_[h - 1];
  const QuatTransformation B =
      calib_.T_B_C.empty() ? QuatTransformation() : Matrix4fToTransformation(calib_.T_B_C[0]);
  const QuatTransformation H = PoseVec7ToTransformation(frame.headPose);
  // Read right to left: the inverse of the hand's T_B_GP transformation, LED model to camera c,
  // camera c to camera 0, then T_B_C[0] and the head pose.
  result.worldPoses[c] = {TransformationToPoseVec7(H * B * G * P * A.Inverse())};
  result.handCameraPoses[c] = {TransformationToPoseVec7((G * P).Inverse())};
  result.camera = c;
  result.valid = true;
  return true;
}

bool MonoPoseRecovery::RecoverOneHand(const TrackingFrame& frame, HandRecoveryResult& result) {
  int c = -1;
  for (size_t k = 0; k < frame.handKeypoints.size(); ++k) {
    // The strict comparison keeps the lowest camera index when counts are equal.
    if (c < 0 || frame.handKeypoints[k].size() > frame.handKeypoints[c].size())
      c = static_cast<int>(k);
  }
  if (c < 0) return false;
  MonoPoseCandidate candidate;
  RecoverInCamera(candidate, frame, frame.handKeypoints[c], c, frame.handNumber);
  if (!candidate.valid) return false;
  candidate.keypoints = frame.handKeypoints[c];
  // Filling a copy leaves the caller's result unchanged on failure, while entries it already holds
  // for other cameras carry over.
  HandRecoveryResult filled = result;
  if (!FillResult(candidate, frame, filled)) return false;
  result = std::move(filled);
  return true;
}

// Results are indexed by group, not by hand; the hand field tells which controller a filled entry
// belongs to.
std::vector<HandRecoveryResult> MonoPoseRecovery::RecoverTwoHands(const TrackingFrame& frame) {
  std::vector<HandRecoveryResult> results(2);
  CameraVoteMap votes;
  CollectGroupVotes(votes, frame);
  if (votes.empty()) return results;
  // The map sorts by descending count, so the first entry has the most labelled blobs, and the
  // lowest camera index among equals.
  const CameraVote& vote = votes.begin()->second;
  MonoPoseCandidate candidates[2][2];
  float s[2][2];
  for (int g = 0; g < 2; ++g) {
    std::vector<cv::KeyPoint> K;
    for (const auto& b : g == 0 ? vote.group1 : vote.group2) K.push_back(b.keyPoint);
    for (int h = 1; h <= 2; ++h) {
      MonoPoseCandidate& candidate = candidates[g][h - 1];
      // A smaller group keeps its default, invalid candidate and so scores 99.9 for both hands.
      if (K.size() >= 3) {
        RecoverInCamera(candidate, frame, K, vote.camera, h);
        // Must follow RecoverInCamera, whose reset would clear the keypoints.
        candidate.keypoints = K;
      }
      s[g][h - 1] = AssignmentScore(candidate);
    }
  }
  int hands[2];
  AssignGroupsToHands(s, hands[0], hands[1]);
  for (int g = 0; g < 2; ++g) {
    if (hands[g] < 1) continue;
    HandRecoveryResult r;
    if (FillResult(candidates[g][hands[g] - 1], frame, r)) results[g] = std::move(r);
  }
  return results;
}

}  // namespace tamo_hand
