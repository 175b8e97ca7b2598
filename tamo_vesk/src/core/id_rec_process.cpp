// The identification driver's frame step: prediction and lost test, blob search, duplicate
// removal, blob-to-hand assignment, confirmation of tracked hands, recovery of lost hands and
// identification of searching and lost hands.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <opencv2/features2d.hpp>
#include <opencv2/highgui.hpp>

#include "core/engine_log.h"
#include "core/id_rec.h"
#include "core/tictoc.h"
#include "platform/clock.h"

namespace tamo_hand {
namespace {

// Both limits are measured from the optimiser's newest frame. Below 0.15 s the prediction restarts
// from the optimiser's state. From there to 0.16 s it continues from the previous prediction, and
// from 0.16 s on the hand counts as lost.
constexpr double kLostAfterSeconds = 0.16;
constexpr double kPredictFromOptimizerSeconds = 0.15;
constexpr int kRegionInflation = 5;
constexpr float kDuplicateSpacing = 3.0f;
constexpr int64_t kSlowFrameMs = 50;
constexpr uint64_t kBadInputLogEvery = 100;
constexpr int kCameraWidth = 640;
constexpr int kCameraHeight = 480;

// The values index badInputCounts_, which has five entries, so a new kind needs a larger array in
// the header as well.
enum BadInput { kBadImages = 0, kBadTime = 1, kBadHeadPose = 2, kNoRegions = 3, kBadArguments = 4 };

// x, y, z, qx, qy, qz, qw -> px, py, pz, qw, qx, qy, qz.
PoseVec7 ToPoseVec7(const Pose7& p) { return PoseVec7{p[0], p[1], p[2], p[6], p[3], p[4], p[5]}; }

// Rejects NaN and infinite values and an all-zero quaternion, which cannot be normalised to a
// rotation. A quaternion that is not of unit length still passes.
bool HeadPoseUsable(const Pose7& p) {
  for (float v : p) {
    if (!std::isfinite(v)) return false;
  }
  return p[3] * p[3] + p[4] * p[4] + p[5] * p[5] + p[6] * p[6] > 0.0f;
}

// The left and top edges belong to the region, the right and bottom ones do not: with x = 10 and
// width = 5, a blob at 10.0 is inside and one at 15.0 is outside.
bool Inside(const HandleRegion& r, const cv::Point2f& p) {
  return float(r.x) <= p.x && p.x < float(r.x + r.width) && float(r.y) <= p.y &&
         p.y < float(r.y + r.height);
}

// The cast truncates, so a frame of 50.9 ms gives 50 and does not pass the "> kSlowFrameMs" test
// that triggers the slow-frame log.
int64_t ElapsedMs(int64_t fromNs, int64_t toNs) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::nanoseconds(toNs - fromNs))
      .count();
}

float PointDistance(const cv::Point2f& a, const cv::Point2f& b) {
  const double dx = double(a.x) - double(b.x), dy = double(a.y) - double(b.y);
  return float(std::sqrt(dx * dx + dy * dy));
}

// Eigen's constructor takes w first, while poseB keeps it last, at index 6.
Eigen::Quaterniond Attitude(const ImuFrame& f) {
  return Eigen::Quaterniond(f.poseB[6], f.poseB[3], f.poseB[4], f.poseB[5]).normalized();
}

}  // namespace

// Walks neighbouring samples, which must be in time order, and stops at the first pair that holds
// t. The strict comparisons keep two samples with equal times away from the division by tb - ta.
// For samples at 10 and 20 and t = 15, half of the rotation from the first to the second is
// applied to the first.
bool ImuAttitudeAt(double t, const std::vector<ImuFrame>& window, Eigen::Quaterniond& out) {
  out = Eigen::Quaterniond::Identity();
  if (window.size() < 2) return false;
  for (size_t i = 1; i < window.size(); ++i) {
    const double ta = window[i - 1].time, tb = window[i].time;
    if (ta < t && t < tb) {
      const Eigen::Quaterniond qa = Attitude(window[i - 1]), qb = Attitude(window[i]);
      const Eigen::Quaterniond step =
          Eigen::Quaterniond::Identity().slerp((t - ta) / (tb - ta), qa.inverse() * qb);
      out = (qa * step).normalized();
      return true;
    }
    if (t == ta) {
      out = Attitude(window[i - 1]);
      return true;
    }
    if (t == tb) {
      out = Attitude(window[i]);
      return true;
    }
  }
  return false;
}

void ShowBlobView(const TrackingFrame& frame, const std::string& window) {
  if (frame.images.size() != size_t(kCameraSlots)) return;
  std::vector<cv::Mat> views(kCameraSlots);
  for (size_t c = 0; c < views.size(); ++c) {
    std::vector<cv::KeyPoint> points;
    if (c < frame.pair.observations.size()) {
      for (const BlobObservation& b : frame.pair.observations[c]) points.push_back(b.keyPoint);
    }
    const cv::Mat image = frame.images[c].clone();
    cv::drawKeypoints(image, points, views[c], cv::Scalar(0, 0, 255),
                      cv::DrawMatchesFlags::DRAW_RICH_KEYPOINTS);
  }
  cv::Mat top, bottom, mosaic;
  cv::hconcat(views[2], views[3], top);
  cv::hconcat(views[0], views[1], bottom);
  cv::vconcat(top, bottom, mosaic);
  cv::namedWindow(window, 0);
  // The window gets the size of one camera image although the mosaic is twice as wide and high.
  // Flag 0 above makes it resizable, so the mosaic is scaled to fit.
  cv::resizeWindow(window, frame.images[0].cols, frame.images[0].rows);
  cv::imshow(window, mosaic);
  // HighGUI handles its window events inside waitKey; without this call the picture would not be
  // painted.
  cv::waitKey(1);
}

// Collects the blobs whose label is this hand's class (0 for hand 1, 1 for hand 2) into parallel
// per-camera lists and selects the camera to work with. The caller must set handNumber first; with
// a number other than 1 or 2 only the frame copy is made. referenceCamera is read and written only
// when tracking is true.
void TrackingFrame::AssembleHand(const TrackingFrame& frame, int& referenceCamera, bool tracking) {
  const int hand = handNumber;
  if (this != &frame) *this = frame;
  handNumber = hand;  // the copy is the hand's own frame
  if (hand < 1 || hand > 2) return;
  const int h = hand - 1;
  state = frame.pair.handStates[h];

  const size_t cameras = pair.observations.size();
  handKeypoints.assign(std::max(cameras, handKeypoints.size()), {});
  undistortedPoints.assign(handKeypoints.size(), {});
  handNormalizedPoints.assign(handKeypoints.size(), {});
  cameraLists8.assign(handKeypoints.size(), {});
  std::vector<int> counts(cameras, 0);
  int best = 0;
  for (size_t c = 0; c < cameras; ++c) {
    for (const BlobObservation& b : pair.observations[c]) {
      if (b.label != h) continue;
      handKeypoints[c].push_back(b.keyPoint);
      undistortedPoints[c].push_back(b.undistortedPixel);
      handNormalizedPoints[c].push_back(b.normalizedPoint);
      cameraLists8[c].push_back(b.label);
      ++counts[c];
    }
    // The strict comparison lets the lowest camera win a tie, and camera 0 stays chosen when the
    // hand has no blobs. Counts of 3, 5, 5, 0 give camera 1.
    if (counts[c] > counts[size_t(best)]) best = int(c);
  }
  int chosen = best;
  // A tracking hand stays on its reference camera even when another one now sees more of its
  // blobs; -1 means that none is set yet, and the best camera is stored for the caller. With
  // counts 3, 5, 5, 0 and reference 0, cameraIndex is 0 and word1 is 3.
  if (tracking) {
    if (referenceCamera == -1) referenceCamera = best;
    chosen = referenceCamera;
  }
  cameraIndex = chosen;
  word1 = chosen >= 0 && size_t(chosen) < counts.size() ? counts[size_t(chosen)] : 0;

  word3 = frame.pair.recentPose[h] ? 1 : 0;
  cameraFromModel = frame.pair.predictedPose[h];
  predictedLeds = frame.pair.projectedLeds[h];
  predictedLedsCopy = frame.pair.projectedLeds[h];
}

// The caller fills frame.state with the time, hand and head pose beforehand. Frame times are in
// milliseconds: with the optimiser's newest frame at 1000, a frame at 1140 starts from the
// optimiser, one at 1155 from the last prediction. Storing the result as the next base is what
// lets predictions chain while the optimiser gets no new frame.
void IDRec::PredictHand(int hand, TrackingFrame& frame, const std::vector<ImuFrame>& imuWindow) {
  const int h = hand - 1;
  const double latest = Optimizer(hand).LatestFrameTime();
  if ((frame.time - latest) * 0.001 < kPredictFromOptimizerSeconds) {
    Optimizer(hand).CopyLatestFrame(predictionBases[h]);
  }
  std::vector<float> scratch;
  int saturation = 0;
  Optimizer(hand).PropagateImu(frame.state, predictionBases[h], imuWindow, scratch, saturation);
  // Once set, the flag holds back the stereo recovery paths in process until the hand is confirmed
  // again or its status drops below 3.
  if (saturation == 1) imuUnreliable[h] = true;
  predictionBases[h] = frame.state;
}

Eigen::Matrix3d IDRec::LostOrientationPrior(int hand, double timeMs,
                                            const std::vector<ImuFrame>& imuWindow) const {
  const int h = hand - 1;
  Eigen::Quaterniond now;
  // The return value can be ignored because a failed lookup leaves the identity in now.
  ImuAttitudeAt(timeMs, imuWindow, now);
  const Eigen::Quaterniond& atLoss = imuOrientationAtLoss[h];
  const double norm2 = atLoss.squaredNorm();
  Eigen::Quaterniond inverse = Eigen::Quaterniond::Identity();
  if (norm2 != 0.0) inverse.coeffs() = atLoss.conjugate().coeffs() / norm2;
  // The turn since the loss is applied on the right, in the hand's own axes. If the IMU attitude
  // went from 10 to 30 degrees about one axis, the stored orientation is turned by 20 degrees
  // about that axis. A zero stored quaternion counts as the identity instead of causing a division
  // by zero.
  return (orientationAtLoss[h] * inverse * now).normalized().toRotationMatrix();
}

bool IDRec::RunRegionStage(TrackingFrame& frame, const std::vector<int>& statuses) {
  // A hand with status 3 does not ask for regions by itself. The lost test has to run earlier in
  // the frame, so that a hand which has just gone stale already counts here.
  const auto searching = [](int s) { return s == 2 || s == 4 || s == 5; };
  if (!searching(statuses[0]) && !searching(statuses[1])) return false;
  DetectRegions(frame);
  return true;
}

// Compares each blob with the ones kept so far. Blobs match when both axes differ by less than 3
// px, or when their distance is at most the larger size: sizes 4 and 3 at 3.5 px apart match, and
// the one of size 3 goes. With equal sizes the earlier blob stays.
void IDRec::RemoveDuplicateBlobs(TrackingFrame& frame) {
  for (auto& blobs : frame.pair.observations) {
    std::vector<BlobObservation> kept;
    kept.reserve(blobs.size());
    for (BlobObservation& b : blobs) {
      bool dropped = false;
      for (size_t k = 0; k < kept.size();) {
        const cv::KeyPoint& kp = kept[k].keyPoint;
        const bool duplicate =
            (std::fabs(b.keyPoint.pt.x - kp.pt.x) < kDuplicateSpacing &&
             std::fabs(b.keyPoint.pt.y - kp.pt.y) < kDuplicateSpacing) ||
            PointDistance(b.keyPoint.pt, kp.pt) <= std::max(b.keyPoint.size, kp.size);
        // The erase moves the next kept blob to position k, so k must not advance. The scan also
        // goes on after a larger match, so a blob of size 4 can remove a kept one of size 3 and
        // still be dropped because of one of size 5.
        if (duplicate && b.keyPoint.size > kp.size) {
          kept.erase(kept.begin() + std::ptrdiff_t(k));
          continue;
        }
        if (duplicate) dropped = true;
        ++k;
      }
      if (!dropped) kept.push_back(std::move(b));
    }
    for (size_t i = 0; i < kept.size(); ++i) kept[i].index = int32_t(i);
    blobs = std::move(kept);
  }
}

// Works on a temporary frame, so the shared frame's current state, hand and camera stay untouched
// while ProjectHandModel runs once per image. The hand's previous projected LEDs are replaced as a
// whole.
void IDRec::ProjectHandInto(TrackingFrame& frame, int hand, const std::vector<float>& headPose,
                            const PoseVec7& cameraInHand, double timeMs,
                            const std::vector<cv::Mat>& images) {
  const int h = hand - 1;
  TrackingFrame handFrame(timeMs, images, 0);
  handFrame.handNumber = hand;
  handFrame.state.headPose = headPose;
  handFrame.state.cameraInHand = cameraInHand;
  auto& poses = frame.pair.predictedPose[h];
  if (poses.size() < images.size()) poses.resize(images.size());
  for (size_t c = 0; c < images.size(); ++c) {
    handFrame.cameraIndex = int(c);
    ProjectHandModel(handFrame);
    poses[c] = handFrame.cameraFromModel[c];
  }
  frame.pair.projectedLeds[h] = handFrame.predictedLedsCopy;
}

// Resets the labels of the earlier assignment, so the hand classes must be worked out again
// afterwards. The labels it leaves are 4 and 5 for a blob in the first or second region, 2 for one
// in both, 3 for a stray beside two regions, and 6 for the rest. Cameras with no region or more
// than two keep 6 throughout.
void IDRec::ApplyRegionRules(std::vector<HandFrameResult>& results, TrackingFrame& frame,
                             const std::vector<int>& statuses,
                             const std::vector<bool>& tracked) const {
  for (auto& blobs : frame.pair.observations) {
    for (BlobObservation& b : blobs) b.label = 6;
  }
  const size_t cameras = std::min(frame.pair.observations.size(), frame.pair.regions.size());
  for (size_t c = 0; c < cameras; ++c) {
    const std::vector<HandleRegion>& R = frame.pair.regions[c];
    std::vector<BlobObservation>& blobs = frame.pair.observations[c];
    const size_t n = R.size();
    if (n == 0 || n > 2) continue;
    if (n == 2) {
      const auto inflate = [](const HandleRegion& r) {
        return cv::Rect(r.x - kRegionInflation, r.y - kRegionInflation,
                        r.width + 2 * kRegionInflation, r.height + 2 * kRegionInflation);
      };
      const cv::Rect overlap = inflate(R[0]) & inflate(R[1]);
      // Either side of the overlap is enough. Regions spanning x 100 to 150 and 155 to 205 do not
      // touch, but inflated by 5 px they share 5 px (150 to 155), which reaches the limit of 3 if
      // they also share rows.
      if (overlap.width >= regionOverlapLimit || overlap.height >= regionOverlapLimit) {
        frame.regionsOverlap = true;
        const bool bothTracking = statuses[0] >= 3 && statuses[1] >= 3;
        // Overlapping regions can be used only when exactly one of two hands with status 3 or
        // higher is confirmed. Otherwise the camera's blobs keep label 6.
        if (!bothTracking || tracked[0] == tracked[1]) continue;
        const int t = tracked[0] ? 0 : 1;
        results[size_t(t)].oneTrackedMarker = 1;
        results[size_t(1 - t)].oneTrackedMarker = 0;
        for (BlobObservation& b : blobs) {
          if (Inside(R[0], b.keyPoint.pt) && Inside(R[1], b.keyPoint.pt)) b.label = 2;
        }
      }
    }
    int stray = 0;
    for (BlobObservation& b : blobs) {
      if (b.label != 6) continue;
      for (size_t i = 0; i < n; ++i) {
        if (Inside(R[i], b.keyPoint.pt)) b.label = i == 0 ? 4 : 5;
      }
      if (b.label == 6) ++stray;
    }
    // With two regions, one or two strays become class 3; three or more stay 6.
    if (stray < 3 && n == 2) {
      for (BlobObservation& b : blobs) {
        if (b.label == 6) b.label = 3;
      }
    }
  }
}

// The counts are taken before any label changes, so converted blobs do not help to reach the limit
// of 3. A region with labels 0, 0, 0, 4 turns the 4 into 0; one with 0, 0, 4 stays as it is. If
// both hands reach 3 in a region, class 0 is applied first and wins.
void IDRec::CleanUpRegions(TrackingFrame& frame) {
  const size_t cameras = std::min(frame.pair.observations.size(), frame.pair.regions.size());
  for (size_t c = 0; c < cameras; ++c) {
    const std::vector<HandleRegion>& R = frame.pair.regions[c];
    if (R.empty() || R.size() > 2) continue;
    std::vector<BlobObservation>& blobs = frame.pair.observations[c];
    int counts[2][2] = {{0, 0}, {0, 0}};  // region, hand class
    for (size_t i = 0; i < R.size(); ++i) {
      for (const BlobObservation& b : blobs) {
        if ((b.label == 0 || b.label == 1) && Inside(R[i], b.keyPoint.pt)) ++counts[i][b.label];
      }
    }
    for (BlobObservation& b : blobs) {
      for (size_t i = 0; i < R.size(); ++i) {
        if (!Inside(R[i], b.keyPoint.pt)) continue;
        if (counts[i][0] >= 3 && (b.label == 4 || b.label == 5)) b.label = 0;
        if (counts[i][1] >= 3 && (b.label == 4 || b.label == 5)) b.label = 1;
      }
    }
  }
}

void IDRec::LogBadInput(int kind, const char* what) {
  const uint64_t n = ++badInputCounts_[kind];
  // Logs occurrences 1, 101, 201 and so on of each kind.
  if ((n - 1) % kBadInputLogEvery == 0) {
    EngineLog("IDRec::process, %s (%llu so far)\n", what, (unsigned long long)n);
  }
}

void IDRec::process(std::vector<HandFrameResult>& results, double time,
                    const std::vector<cv::Mat>& images,
                    const std::vector<std::vector<ImuFrame>>& imuWindows,
                    std::vector<int>& statuses) {
  orvel::platform::Clock& clock = orvel::platform::GetClock();
  const int64_t start = clock.NowNs();

  // Unusable input costs this frame only.
  if (results.size() != 2 || statuses.size() != 2 || imuWindows.size() != 2) {
    LogBadInput(kBadArguments, "frame dropped: two hand results, statuses and IMU windows needed");
    return;
  }
  bool imagesOk = images.size() == size_t(kCameraSlots);
  for (const cv::Mat& m : images) {
    imagesOk = imagesOk && m.type() == CV_8UC1 && m.cols == kCameraWidth && m.rows == kCameraHeight;
  }
  if (!imagesOk) {
    LogBadInput(kBadImages, "frame dropped: four 640x480 grey camera images needed");
    return;
  }
  // A repeated time is dropped too. The finite test matters because an accepted infinite time
  // would make all later frames look old.
  if (!std::isfinite(time) || !(time > lastFrameTime_)) {
    LogBadInput(kBadTime, "frame dropped: frame time not after the previous frame's");
    return;
  }
  if (!HeadPoseUsable(results[0].headPose) || !HeadPoseUsable(results[1].headPose)) {
    LogBadInput(kBadHeadPose, "frame dropped: no usable head pose");
    return;
  }
  // Set only after all checks have passed, so a dropped frame does not move the time limit for the
  // next one.
  lastFrameTime_ = time;

  TrackingFrame frame(time, images, 0);
  const size_t cameras = images.size();

  // Prediction and lost test.
  {
    const auto stage = TICTOC::TicTocOnExit(TICTOC::kStageProcess111);
    for (int hand = 1; hand <= 2; ++hand) {
      const int h = hand - 1;
      HandFrameResult& result = results[size_t(h)];
      wideSpread[h] = false;
      if (statuses[size_t(h)] < 3) imuUnreliable[h] = false;
      if (statuses[size_t(h)] >= 3 && statuses[size_t(h)] <= 5) {
        frame.handNumber = hand;
        frame.state = HandState(time, hand);
        frame.state.headPose = ToPoseVec7(result.headPose);
        PredictHand(hand, frame, imuWindows[size_t(h)]);
        const double dt = (time - Optimizer(hand).LatestFrameTime()) * 0.001;
        if (dt <= double(recentUpdateWindow)) frame.pair.recentPose[h] = true;
        if (dt >= kLostAfterSeconds) {
          lost[h] = true;
          const PoseVec7& p = frame.state.pose;
          orientationAtLoss[h] = Eigen::Quaterniond(p[3], p[4], p[5], p[6]).normalized();
          // The predicted orientation and the IMU attitude must belong to the same instant,
          // because the prior is built from their difference. When the window does not cover the
          // time, lost is cleared and the hand is later identified without a prior, though its
          // status remains lost.
          if (!ImuAttitudeAt(time, imuWindows[size_t(h)], imuOrientationAtLoss[h])) lost[h] = false;
          statuses[size_t(h)] = TrackLost;
          result.lost = true;
        }
        // frame.state and the projection fields are working storage that the second hand reuses,
        // so the results are moved into the hand's slots of frame.pair here.
        frame.pair.handStates[h] = frame.state;
        wideSpreadCameras[h].clear();
        for (size_t c = 0; c < cameras; ++c) {
          frame.cameraIndex = int(c);
          ProjectHandModel(frame);
          frame.pair.predictedPose[h][c] = frame.cameraFromModel[c];
        }
        if (!wideSpreadCameras[h].empty()) wideSpread[h] = true;
        frame.pair.projectedLeds[h] = frame.predictedLedsCopy;
      }
      frame.pair.previousPoses[h] = ToPoseVec7(result.headPose);
    }
  }
  const int64_t endStage1 = clock.NowNs();

  {
    const auto stage = TICTOC::TicTocOnExit(TICTOC::kStageProcess112);
    if (RunRegionStage(frame, statuses)) {
      bool anyRegion = false;
      for (const auto& r : frame.pair.regions) anyRegion = anyRegion || !r.empty();
      if (!anyRegion) LogBadInput(kNoRegions, "no controller region in the frame");
    }
  }
  {
    const auto stage = TICTOC::TicTocOnExit(TICTOC::kStageProcess113);
    const Vesk_TrackStatus s[2] = {Vesk_TrackStatus(statuses[0]), Vesk_TrackStatus(statuses[1])};
    SearchTrackingWindows(s, frame);
    if (blobViewFlag) ShowBlobView(frame, "blob_detect");
  }
  {
    const auto stage = TICTOC::TicTocOnExit(TICTOC::kStageProcess114);
    // Must follow both region detection and the window search, which can find the same LED twice,
    // and precede the classification, because blobs are removed and renumbered.
    RemoveDuplicateBlobs(frame);
  }

  const int64_t beforeClassify = clock.NowNs();
  ClassifyBlobsForPredict(results, frame, statuses);
  const int64_t afterClassify = clock.NowNs();

  // Confirmation of tracked hands.
  std::vector<bool> tracked(2, false);
  AssembleTracking(tracked, results, frame, statuses, imuWindows);
  for (int h = 0; h < 2; ++h)
    referenceCamera[h] = tracked[size_t(h)] ? results[size_t(h)].referenceCamera : -1;

  for (int h = 0; h < 2; ++h) {
    if (statuses[size_t(h)] <= 2) continue;
    if (tracked[size_t(h)]) {
      missCounts[h] = 0;
      imuUnreliable[h] = false;
    } else {
      ++missCounts[h];
      // With missLimit at its initial 0, the first miss already makes the hand lost. With a limit
      // of 2, misses 1 and 2 leave it coasting and the third loses it.
      statuses[size_t(h)] = missCounts[h] > missLimit ? TrackLost : TrackCoasting;
    }
  }

  for (int hand = 1; hand <= 2; ++hand) {
    const int h = hand - 1;
    const int s = statuses[size_t(h)];
    // From here on, projected LEDs come from confirmed poses only. The predictions of the other
    // hands are cleared so that the second classification does not match blobs against them.
    if (s == 3 || (s == 4 && tracked[size_t(h)])) {
      ProjectHandInto(frame, hand, ToPoseVec7(results[size_t(h)].headPose),
                      ToPoseVec7(results[size_t(h)].priorPose), time, images);
    } else {
      for (auto& leds : frame.pair.projectedLeds[h]) leds.clear();
    }
  }

  ApplyRegionRules(results, frame, statuses, tracked);
  ClassifyBlobsForBack(results, frame, statuses);

  // Recovery of lost hands.
  std::vector<bool> twoHandRegained(2, false), monoRegained(2, false);
  // The stereo path needs usable IMU data for both hands. The single-camera path has no such
  // condition and runs only if stereo brought back neither hand.
  if (!imuUnreliable[0] && !imuUnreliable[1]) {
    RecoverTwoHands(twoHandRegained, results, frame, statuses, imuWindows);
  }
  if (!twoHandRegained[0] && !twoHandRegained[1]) {
    RecoverMonoTwoHands(monoRegained, results, frame, statuses, imuWindows);
  }
  // Captures the flags by reference, so it also reports hands regained by the one-hand paths
  // further down.
  const auto regained = [&](int h) {
    return twoHandRegained[size_t(h)] || monoRegained[size_t(h)];
  };
  if ((statuses[0] == TrackLost && regained(0)) || (statuses[1] == TrackLost && regained(1))) {
    // Regained hands are marked as tracking only while the blobs are classified again. The
    // statuses are then restored, so later steps still see such a hand as lost and must ask
    // regained() to leave it alone.
    const std::vector<int> remembered = statuses;
    for (int h = 0; h < 2; ++h) {
      if (regained(h)) statuses[size_t(h)] = TrackTracking;
    }
    for (int hand = 1; hand <= 2; ++hand) {
      const int h = hand - 1;
      const std::vector<float>& pose = results[size_t(h)].recoveryPose;
      if (statuses[size_t(h)] == TrackTracking && pose.size() == 7) {
        ProjectHandInto(frame, hand, ToPoseVec7(results[size_t(h)].headPose), pose, time, images);
      } else {
        for (auto& leds : frame.pair.projectedLeds[h]) leds.clear();
      }
    }
    ClassifyBlobsForBack(results, frame, statuses);
    statuses = remembered;
  }
  // Hand h's frame from this frame's blobs; a confirmed hand (3 or 4) keeps the assembly's
  // reference camera.
  auto assembleHand = [&](int hand) {
    const int h = hand - 1;
    const int s = statuses[size_t(h)];
    TrackingFrame handFrame(time, images, uint64_t(hand));
    const bool tracking = s == 3 || s == 4;
    int reference = referenceCamera[h];
    handFrame.AssembleHand(frame, reference, tracking);
    handFrame.headPose = ToPoseVec7(results[size_t(h)].headPose);
    if (tracking) referenceCamera[h] = reference;
    return handFrame;
  };
  for (int hand = 1; hand <= 2; ++hand) {
    const int h = hand - 1;
    if (tracked[size_t(h)]) continue;
    const int s = statuses[size_t(h)];
    // Assembled before the status test on purpose of order: for an unconfirmed coasting hand this
    // call also stores a new reference camera, which skipping it would leave at -1.
    TrackingFrame handFrame = assembleHand(hand);
    if (s != TrackLost || regained(h)) continue;
    // Camera 0 or 1 must hold at least three blobs of this hand for the stereo attempt.
    const bool enoughPoints =
        (handFrame.handNormalizedPoints.size() > 0 &&
         handFrame.handNormalizedPoints[0].size() > 2) ||
        (handFrame.handNormalizedPoints.size() > 1 && handFrame.handNormalizedPoints[1].size() > 2);
    if (enoughPoints && !imuUnreliable[h]) {
      twoHandRegained[size_t(h)] =
          RecoverOneHand(results[size_t(h)], handFrame, statuses, imuWindows[size_t(h)]);
    }
    if (!twoHandRegained[size_t(h)] && results[size_t(h)].score < 0.1f) {
      monoRegained[size_t(h)] =
          RecoverMonoOneHand(results[size_t(h)], handFrame, s, imuWindows[size_t(h)]);
    }
  }

  ClassifyBlobsForInitVote(frame, statuses, imuWindows);
  // Has to run before the hand frames are assembled again, since AssembleHand takes only blobs of
  // class 0 or 1 and would ignore those still marked 4 or 5.
  CleanUpRegions(frame);

  // Identification of searching and lost hands; a hand regained in this frame is left alone.
  for (int hand = 1; hand <= 2; ++hand) {
    const int h = hand - 1;
    if (tracked[size_t(h)]) continue;
    const int s = statuses[size_t(h)];
    // The frame from the recovery loop cannot be reused, because the blob labels have changed
    // since then.
    TrackingFrame handFrame = assembleHand(hand);
    if (s != TrackSearching && s != TrackLost) continue;
    if (s == TrackLost && regained(h)) continue;
    const bool prior = s == TrackLost && lost[h];
    const Eigen::Matrix3d priorRotation =
        prior ? LostOrientationPrior(hand, time, imuWindows[size_t(h)])
              : Eigen::Matrix3d::Identity();
    IdentifyHand(results[size_t(h)], handFrame, imuWindows[size_t(h)], prior, priorRotation);
  }

  const int64_t end = clock.NowNs();
  const long long total = ElapsedMs(start, end);
  if (total > kSlowFrameMs) {
    EngineLog("IDRec::process, total_duration: %lld ms, duration1: %lld ms, duration5: %lld ms\n",
              total, (long long)ElapsedMs(start, endStage1),
              (long long)ElapsedMs(beforeClassify, afterClassify));
  }
}

}  // namespace tamo_hand
