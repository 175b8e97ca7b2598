// The identification driver's recovery dispatch: the wrappers around the four recovery paths of
// lost hands and the three-point initialisation of a regained hand's optimiser.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <opencv2/features2d.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "core/engine_log.h"
#include "core/id_rec.h"

namespace tamo_hand {
namespace {

// Runs a recovery path for lost hands and turns its result into a restart of that hand's
// optimiser. Each wrapper checks its gate, counts the call, runs its path and hands the outcome to
// ApplyRecovery, which stores the pose and calls BaInit3Point. BaInit3Point collects frames in a
// queue per hand and, once enough closely spaced ones are there, optimises and exports them in
// time order. Hands are numbered 1 and 2, while the per-hand arrays use index 0 and 1.
constexpr double kNoTime = DBL_MAX;
constexpr double kMinFrameGapSeconds = 0.001;
constexpr double kMaxFrameGapSeconds = 0.06;
// Trimming to two means that initFrameMinimum must not exceed two for an optimisation to start.
constexpr size_t kMaxQueuedFrames = 2;

// The size test comes first because all_of is true for an empty range.
bool FinitePose(const PoseVec7& p) {
  return p.size() == 7 && std::all_of(p.begin(), p.end(), [](float v) { return std::isfinite(v); });
}

bool ValidHand(int hand) { return hand == 1 || hand == 2; }

// A negative camera turns into a huge size_t and fails the bounds test.
bool HasRegion(const TrackingFrame& frame, int camera) {
  return size_t(camera) < frame.pair.regions.size() && !frame.pair.regions[size_t(camera)].empty();
}

bool BothLost(const std::vector<int>& statuses) {
  return statuses.size() >= 2 && statuses[0] == 5 && statuses[1] == 5;
}

// The recovery pose of a result: the pose of its camera, when it is there and finite.
const PoseVec7* RecoveryPose(const HandRecoveryResult& r) {
  // The returned pointer refers into r, so r must outlive it unchanged.
  if (r.camera < 0 || size_t(r.camera) >= r.handCameraPoses.size()) return nullptr;
  const auto& poses = r.handCameraPoses[size_t(r.camera)];
  if (poses.empty() || !FinitePose(poses.front())) return nullptr;
  // BaInit3Point later takes a world pose of this camera, so one non-finite entry rejects the
  // result; an empty list passes.
  if (size_t(r.camera) < r.worldPoses.size()) {
    for (const PoseVec7& p : r.worldPoses[size_t(r.camera)]) {
      if (!FinitePose(p)) return nullptr;
    }
  }
  return &poses.front();
}

// Applies a valid recovery result to the hand's result: its recovery pose, then the three-point
// initialisation. False (nothing changed, one log line) when the result carries no finite pose.
bool ApplyRecovery(IDRec& rec, HandFrameResult& result, const HandRecoveryResult& r, int hand,
                   const std::vector<ImuFrame>& imuWindow) {
  const PoseVec7* pose = RecoveryPose(r);
  if (!pose) {
    EngineLog("%s warn:hand %d recovery result without a finite pose, ignored\n", "IDRec", hand);
    return false;
  }
  result.recoveryPose = *pose;
  rec.BaInit3Point(result, r, imuWindow);
  // The score is read after BaInit3Point has had the chance to export into result. The reset also
  // empties the hand's three-point queue, so above 0.1 a frame still waiting there is dropped.
  if (result.score > 0.1f) rec.ResetHandHistory(hand);
  return true;
}

void ApplyBoth(IDRec& rec, std::vector<bool>& regained, std::vector<HandFrameResult>& results,
               const std::vector<HandRecoveryResult>& recovered,
               const std::vector<std::vector<ImuFrame>>& imuWindows) {
  // A named empty list lets the conditional below bind by reference; a temporary would force a
  // copy of the IMU window.
  static const std::vector<ImuFrame> kNoSamples;
  for (const HandRecoveryResult& r : recovered) {
    // Hand 2 maps to index 1, so it needs at least two results; entries that do not fit are
    // skipped, not treated as errors.
    if (!r.valid || !ValidHand(r.hand) || size_t(r.hand - 1) >= results.size()) continue;
    const size_t i = size_t(r.hand - 1);
    if (ApplyRecovery(rec, results[i], r, r.hand,
                      i < imuWindows.size() ? imuWindows[i] : kNoSamples)) {
      regained[i] = true;
    }
  }
}

}  // namespace

void IDRec::RecoverTwoHands(std::vector<bool>& regained, std::vector<HandFrameResult>& results,
                            TrackingFrame& frame, const std::vector<int>& statuses,
                            const std::vector<std::vector<ImuFrame>>& imuWindows) {
  // Sized before any early return, so callers get two flags and ApplyBoth can index either hand.
  regained.assign(2, false);
  // The empty test protects the read of results[0] below. A region in either camera 0 or camera 1
  // is enough.
  if (!BothLost(statuses) || results.empty() || !(HasRegion(frame, 0) || HasRegion(frame, 1)) ||
      !recoveryEnabled) {
    return;
  }
  frame.headPose = Pose7ToPoseVec7(results[0].headPose);
  std::vector<HandRecoveryResult> recovered;
  // Counted before the run, so attempts that regain nothing are included.
  ++recoveryCounts_.calls[RecoveryCounts::kTwoHand];
  twoHandRecovery->RecoverTwoHands(recovered, frame, statuses);
  ApplyBoth(*this, regained, results, recovered, imuWindows);
  for (size_t i = 0; i < 2; ++i) {
    // Each flag adds 0 or 1, so one call can raise both hands' counters.
    recoveryCounts_.regained[RecoveryCounts::kTwoHand][i] += regained[i];
  }
}

void IDRec::RecoverMonoTwoHands(std::vector<bool>& regained, std::vector<HandFrameResult>& results,
                                TrackingFrame& frame, const std::vector<int>& statuses,
                                const std::vector<std::vector<ImuFrame>>& imuWindows) {
  regained.assign(2, false);
  // Unlike RecoverTwoHands, this gate does not ask for a controller region.
  if (!BothLost(statuses) || results.empty() || !recoveryEnabled) return;
  frame.headPose = Pose7ToPoseVec7(results[0].headPose);
  ++recoveryCounts_.calls[RecoveryCounts::kMonoTwoHand];
  const std::vector<HandRecoveryResult> recovered = monoRecovery->RecoverTwoHands(frame);
  ApplyBoth(*this, regained, results, recovered, imuWindows);
  for (size_t i = 0; i < 2; ++i) {
    recoveryCounts_.regained[RecoveryCounts::kMonoTwoHand][i] += regained[i];
  }
}

bool IDRec::RecoverOneHand(HandFrameResult& result, const TrackingFrame& handFrame,
                           const std::vector<int>& statuses,
                           const std::vector<ImuFrame>& imuWindow) {
  const int h = handFrame.handNumber;
  if (!ValidHand(h) || !recoveryEnabled) return false;
  ++recoveryCounts_.calls[RecoveryCounts::kOneHand];
  // Hand, time, images and head pose are filled in before the search, since BaInit3Point builds
  // its queued frame from this record. A head pose without seven values leaves the identity in
  // place.
  HandRecoveryResult r;
  r.hand = h;
  r.frameTime = handFrame.time;
  r.images = handFrame.images;
  if (handFrame.headPose.size() == 7) r.headPose = handFrame.headPose;
  if (!oneHandRecovery->RecoverOneHand(handFrame, r, statuses)) return false;
  // Regained even when the initialisation still waits for a second frame.
  if (!ApplyRecovery(*this, result, r, h, imuWindow)) return false;
  ++recoveryCounts_.regained[RecoveryCounts::kOneHand][h - 1];
  return true;
}

bool IDRec::RecoverMonoOneHand(HandFrameResult& result, const TrackingFrame& handFrame, int status,
                               const std::vector<ImuFrame>& imuWindow) {
  const int h = handFrame.handNumber;
  if (status != 5 || !ValidHand(h) || !recoveryEnabled) return false;
  ++recoveryCounts_.calls[RecoveryCounts::kMonoOneHand];
  // The record goes in with its defaults, so the time and images that BaInit3Point reads are
  // whatever the mono path writes.
  HandRecoveryResult r;
  if (!monoRecovery->RecoverOneHand(handFrame, r)) return false;
  if (!ApplyRecovery(*this, result, r, h, imuWindow)) return false;
  ++recoveryCounts_.regained[RecoveryCounts::kMonoOneHand][h - 1];
  return true;
}

void IDRec::BaInit3Point(HandFrameResult& result, const HandRecoveryResult& recovered,
                         const std::vector<ImuFrame>& imuWindow) {
  // The result's own hand number wins; with result.hand 0 and recovered.hand 2, queue index 1 is
  // used.
  const int h = ValidHand(result.hand) ? result.hand : recovered.hand;
  if (!ValidHand(h)) return;
  QueuedFrame entry;
  // Q refers into entry, so the move into the queue takes the filled frame along; Q must not be
  // read after that.
  TrackingFrame& Q = entry.frame;
  Q = TrackingFrame(recovered.frameTime, recovered.images, uint64_t(h));
  Q.orderedNormalized = recovered.normalizedPoints;
  Q.orderedKeypoints = recovered.keypoints;
  Q.headPose = recovered.headPose;
  // Cameras without a world pose keep the identity, so the list stays aligned with the camera
  // index.
  Q.cameraPoses2.assign(recovered.worldPoses.size(), IdentityPoseVec7());
  for (size_t c = 0; c < recovered.worldPoses.size(); ++c) {
    if (!recovered.worldPoses[c].empty()) Q.cameraPoses2[c] = recovered.worldPoses[c].front();
  }
  Q.ledIds = recovered.ledIds;
  Q.cameraErrors2 = recovered.cameraErrors;
  Q.cameraIndex = recovered.camera;

  if (threePointViewFlag) ShowBaInit3PointDebug(Q, "BaInit3Point", 0, 1);

  auto& queue = threePointQueues[h - 1];
  if (!queue.empty()) {
    const double t0 = queue.back().frame.time;
    // A second result for the same time is ignored and leaves the queue as it was.
    if (Q.time == t0) return;
    // Frame times are milliseconds and the limits seconds: 1000 then 1033 gives 0.033 and joins,
    // 1000 then 1100 gives 0.1 and clears the queue. The negated range test also clears it for a
    // NaN gap.
    const double dt = (Q.time - t0) * 0.001;
    // Only a frame that follows the newest closely joins it: one out of order, at nearly the
    // same time or too late starts the queue anew.
    if (!(dt >= kMinFrameGapSeconds && dt <= kMaxFrameGapSeconds)) queue.clear();
  }
  entry.imu = imuWindow;
  queue.push_back(std::move(entry));
  if (queue.size() > kMaxQueuedFrames) queue.pop_front();
  // The clamp keeps a negative minimum from wrapping to a huge size_t; with 0 or 1 a single frame
  // starts the optimiser.
  if (queue.size() < size_t(std::max(initFrameMinimum, 0))) return;

  // Set before the loop so that the flag is already up when OptimizeHand gets the first frame.
  restart[h - 1] = true;
  ++recoveryCounts_.threePointStarts[h - 1];
  // Oldest first; each export goes to the same result, so the newest frame's comes last.
  for (QueuedFrame& q : queue) {
    OptimizeHand(q.frame, q.imu);
    ExportHand(result, q.frame);
  }
  queue.clear();
}

void IDRec::ResetHandHistory(int hand) {
  if (!ValidHand(hand)) return;
  const size_t i = size_t(hand - 1);
  if (identifier && i < identifier->trackLists.size()) identifier->trackLists[i].clear();
  // DBL_MAX marks that no identification time is held.
  lastIdentificationTime[i] = kNoTime;
  threePointQueues[i].clear();
}

void ShowBaInit3PointDebug(const TrackingFrame& frame, const std::string& window, int, int) {
  size_t c = 0;
  // Picks the camera with the smallest error; ties keep the lower index, and an empty error list
  // leaves camera 0.
  for (size_t k = 1; k < frame.cameraErrors2.size(); ++k) {
    if (frame.cameraErrors2[k] < frame.cameraErrors2[c]) c = k;
  }
  if (c >= frame.images.size() || frame.images[c].empty()) return;
  const cv::Mat& image = frame.images[c];
  cv::Mat shown;
  const std::vector<cv::KeyPoint> none;
  const auto& keyPoints = c < frame.orderedKeypoints.size() ? frame.orderedKeypoints[c] : none;
  cv::drawKeypoints(image, keyPoints, shown, cv::Scalar(255, 0, 0),
                    cv::DrawMatchesFlags::DRAW_RICH_KEYPOINTS);
  if (c < frame.ledIds.size()) {
    const auto& ids = frame.ledIds[c];
    // Stops at the shorter list, since ids and key points may differ in length.
    for (size_t j = 0; j < ids.size() && j < keyPoints.size(); ++j) {
      cv::circle(shown, keyPoints[j].pt, 1, cv::Scalar(0, 255, 0), cv::FILLED);
      cv::putText(shown, std::to_string(ids[j]), keyPoints[j].pt, cv::FONT_HERSHEY_SIMPLEX, 0.5,
                  cv::Scalar(0, 255, 0), 1, cv::LINE_AA);
    }
  }
  const std::string line = "TS-" + std::to_string(frame.time) + "-" + std::to_string(c);
  cv::putText(shown, line, cv::Point(10, 20), cv::FONT_HERSHEY_SIMPLEX, 0.35,
              cv::Scalar(255, 255, 255));
  const float error = c < frame.cameraErrors2.size() ? frame.cameraErrors2[c] : FLT_MAX;
  std::printf("%s-%f\n", line.c_str(), double(error));
  if (c < frame.cameraPoses2.size()) {
    std::string values;
    char buffer[32];
    for (float v : frame.cameraPoses2[c]) {
      std::snprintf(buffer, sizeof(buffer), values.empty() ? "%f" : ",%f", double(v));
      values += buffer;
    }
    cv::putText(shown, values, cv::Point(10, 40), cv::FONT_HERSHEY_SIMPLEX, 0.35,
                cv::Scalar(255, 255, 255));
  }
  // Flag 0 is a resizable window, which resizeWindow needs to take effect.
  cv::namedWindow(window, 0);
  cv::resizeWindow(window, image.cols, image.rows);
  cv::imshow(window, shown);
  // A short wait only: the view runs on the camera thread, which must never stop for a key.
  cv::waitKey(1);
}

}  // namespace tamo_hand
