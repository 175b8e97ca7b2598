// The identification driver's per-hand tracking step: confirmation of tracked hands through the
// LED-id hypotheses, LED identification of searching and lost hands with the replay of the
// identified frames, the optimiser steps and the export of a hand's outcome.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <opencv2/calib3d.hpp>

#include "core/engine_log.h"
#include "core/id_rec.h"

namespace tamo_hand {
namespace {

// A hand reaches its optimiser by one of two routes. Confirmed hands take the refiner's LED ids in
// AssembleTracking and are optimised at once; other hands go through IdentifyHand, which turns the
// identifier's records into queued frames and replays them. Both routes prepare a fresh hand
// state, restart or run the optimiser, and end in ExportHand. The restart flags, last
// identification times and replay queues are kept per hand between calls: a replay sets the
// restart flag, so its first usable frame seeds the optimiser. PassesProjectionTest can veto a
// pose on either route.
constexpr double kNoTime = DBL_MAX;
constexpr float kProjectionMatchPx = 2.6f;
// Visibility is the cosine between the ray to an LED and its normal, negative when the LED faces
// the camera. The loose bound of 0.1 lets an LED almost 6 degrees past edge-on explain a blob,
// while kSureVisibility demands a blob just for LEDs that clearly face the camera.
constexpr float kCandidateVisibility = 0.1f;
constexpr float kSureVisibility = -0.01f;
constexpr int kMinSureLeds = 5;
constexpr uint64_t kTrustedIdentificationCount = 20;

template <typename Floats>
bool AllFinite(const Floats& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The size test matters because all_of is true on an empty list: without it an unset pose would
// count as finite and then be indexed.
bool FinitePoseVec7(const PoseVec7& p) { return p.size() == 7 && AllFinite(p); }

bool ValidHand(int hand) { return hand == 1 || hand == 2; }

// A world-from-something 4x4 matrix as a PoseVec7 (translation, rotation's quaternion).
PoseVec7 MatrixToPoseVec7(const Eigen::Matrix4d& T) {
  // PoseVec7 puts w first, in slot 3, then x, y, z. Pose7 has another order, so the two layouts
  // can't be copied slot by slot.
  const Eigen::Quaterniond q(Eigen::Matrix3d(T.block<3, 3>(0, 0)));
  return PoseVec7{float(T(0, 3)), float(T(1, 3)), float(T(2, 3)), float(q.w()),
                  float(q.x()),   float(q.y()),   float(q.z())};
}

// A key point as the seven 32-bit fields of a result record.
std::array<int32_t, 7> KeyPointRecord(const cv::KeyPoint& k) {
  // The copy keeps the raw bits: the float fields of the key point land in the integers
  // unconverted, so a reader has to reinterpret them. The assertion stops the build if the two
  // layouts ever differ in size.
  static_assert(sizeof(cv::KeyPoint) == sizeof(std::array<int32_t, 7>));
  std::array<int32_t, 7> r{};
  std::memcpy(r.data(), &k, sizeof(r));
  return r;
}

template <typename T>
bool Has(const std::vector<T>& v, int i) {
  return i >= 0 && size_t(i) < v.size();
}

}  // namespace

void IDRec::AssembleTracking(std::vector<bool>& tracked, std::vector<HandFrameResult>& results,
                             TrackingFrame& frame, const std::vector<int>& statuses,
                             const std::vector<std::vector<ImuFrame>>& imuWindows) {
  // Both entries are reset before the early returns, so a caller never reads the previous frame's
  // flags. A hand skipped further down stays false and its result is left as it came in.
  tracked.assign(2, false);
  if (statuses.size() < 2 || results.size() < 2 || (statuses[0] == 5 && statuses[1] == 5)) return;
  // The blobs the classification gave each hand (its own class or shared), per camera, before
  // the refiner narrows them to its chosen hypothesis.
  std::vector<cv::KeyPoint> handBlobs[2][4];
  // A blob labelled 2 is copied into both hands' lists, so one shared blob can count for and
  // against either hand in the projection test. The arrays have room for four cameras, which is
  // why the index is bounded here and again before the test.
  for (size_t c = 0; c < frame.pair.observations.size() && c < 4; ++c) {
    for (const BlobObservation& b : frame.pair.observations[c]) {
      if (b.label == 0 || b.label == 2) handBlobs[0][c].push_back(b.keyPoint);
      if (b.label == 1 || b.label == 2) handBlobs[1][c].push_back(b.keyPoint);
    }
  }
  TwoHandIdHypothesis hypothesis;
  refiner->RefineIds(hypothesis, frame, statuses, {referenceCamera[0], referenceCamera[1]});

  for (int h = 1; h <= 2; ++h) {
    const int i = h - 1;
    const int chosen = hypothesis.best[i];
    if (chosen == -1 || (statuses[size_t(i)] != 3 && statuses[size_t(i)] != 4)) continue;
    const int k = hypothesis.camera[i];
    if (!Has(frame.pair.observations, k) || !Has(hypothesis.blobIndices[i], chosen) ||
        !Has(hypothesis.ledIds[i], chosen)) {
      continue;
    }
    const auto& blobIndices = hypothesis.blobIndices[i][size_t(chosen)];
    const auto& ids = hypothesis.ledIds[i][size_t(chosen)];
    const auto& blobs = frame.pair.observations[size_t(k)];
    // Ids and blob indices are parallel lists: entry j of one belongs to entry j of the other. A
    // length mismatch or one index outside the camera's blobs drops the whole hypothesis, since a
    // partial copy would pair LEDs with wrong blobs.
    if (ids.size() != blobIndices.size() || std::any_of(blobIndices.begin(), blobIndices.end(),
                                                        [&](int b) { return !Has(blobs, b); })) {
      continue;
    }
    HandFrameResult& result = results[size_t(i)];

    TrackingFrame hand(frame.time, frame.images, uint64_t(h));
    if (!Has(hand.orderedKeypoints, k)) continue;
    const size_t kc = size_t(k);
    for (int b : blobIndices) {
      const BlobObservation& blob = blobs[size_t(b)];
      hand.orderedNormalized[kc].push_back(blob.normalizedPoint);
      hand.orderedKeypoints[kc].push_back(blob.keyPoint);
      hand.orderedUndistorted[kc].push_back(blob.undistortedPixel);
    }
    hand.ledIds[kc] = ids;
    // PrepareHandState takes the pose of the camera with the smallest error, so a zero here steers
    // it to the camera the hypothesis came from.
    hand.cameraErrors2[kc] = 0.0f;

    hand.headPose = Pose7ToPoseVec7(result.headPose);
    // The list starts at camera 1, because camera 0 needs no transformation to itself: camera 2
    // reads entry 1. A missing entry falls back to identity.
    const QuatTransformation cameraToCamera0 =
        k == 0 || !Has(cameraToCamera, k - 1) ? QuatTransformation() : cameraToCamera[kc - 1];
    const QuatTransformation mount0 = cameraMounts.empty() ? QuatTransformation() : cameraMounts[0];
    const QuatTransformation grip =
        Has(gripExtrinsics, i) ? gripExtrinsics[size_t(i)] : QuatTransformation();
    // Read from right to left, this undoes the grip offset, places the LED model in the chosen
    // camera, moves it to camera 0, then to the head and finally to the world.
    // PassesProjectionTest walks the chain the other way, so the grip and mount conventions of the
    // two must stay in step.
    const QuatTransformation body = PoseVec7ToTransformation(hand.headPose) * mount0 *
                                    cameraToCamera0 * hypothesis.pose[i] * grip.Inverse();
    // While the other hand searches (or is lost), its blobs have no predicted LEDs to claim them:
    // the classification gives the tracked hand every blob near its own predicted LEDs, among
    // them the other controller's where the two pass each other, and the refiner's choice (most
    // LED ids within the angle and pixel limits) can put this hand's ids on them. Each such pose
    // fits its few blobs, so frame by frame the hand's pose slides onto the other controller.
    // Then the hand is confirmed only when its hypothesis pose passes the projection test on all
    // the blobs it was given: each of them explained by one of its LEDs, each LED facing the
    // camera matched by a blob. Otherwise it coasts until the two are apart.
    const int other = statuses[size_t(1 - i)];
    if ((other == TrackSearching || other == TrackLost) && kc < 4 &&
        !PassesProjectionTest(body, PoseVec7ToTransformation(hand.headPose), k, h,
                              handBlobs[i][kc])) {
      continue;
    }
    // PrepareHandState replaces the whole state and reads the pose back from cameraPoses2, so this
    // entry is what carries the pose into the optimiser.
    hand.cameraPoses2[kc] = TransformationToPoseVec7(body);
    hand.state.pose = hand.cameraPoses2[kc];
    hand.cameraIndex = k;

    result.referenceCamera = k;
    result.records.clear();
    result.values.clear();
    for (size_t j = 0; j < hand.orderedKeypoints[kc].size(); ++j) {
      result.records.push_back(KeyPointRecord(hand.orderedKeypoints[kc][j]));
      result.values.push_back(float(ids[j]));
    }

    // A static empty list lets the conditional below yield a reference in both cases, so the
    // window isn't copied.
    static const std::vector<ImuFrame> kNoSamples;
    OptimizeHand(hand, Has(imuWindows, i) ? imuWindows[size_t(i)] : kNoSamples);
    ExportHand(result, hand);
    // A failed solve scores 0.1f, which the strict comparison rejects, while a successful one
    // scores 0.9f and marks the hand as tracked.
    if (result.score > 0.1f) tracked[size_t(i)] = true;
  }
}

void IDRec::IdentifyHand(HandFrameResult& result, TrackingFrame& handFrame,
                         const std::vector<ImuFrame>& imuWindow, bool prior,
                         const Eigen::Matrix3d& priorRotation) {
  const int h = handFrame.handNumber;
  if (!ValidHand(h)) return;
  const int n = handFrame.word1;
  // With four points or fewer the method returns before touching the result or the identification
  // history. From five up, the ordering and the rotation share one limit m: 12 points under a
  // limit of 10 would give 10.
  if (n <= 4) return;
  const int m = std::min(n, pointCheckLimit);
  handFrame.OrderBlobs(m);
  handFrame.RotateToBrightestRun(m);

  std::vector<IdentRecord> records;
  RunIdIdentify(records, handFrame, imuWindow, prior, priorRotation);

  IdentHandResult identified;
  if (identifier && Has(identifier->handResults, h - 1)) {
    // Swapping takes the outcome out and leaves a default one in its place, so a later call in
    // which the identifier writes nothing can't pick up this result again.
    std::swap(identified, identifier->handResults[size_t(h - 1)]);
  }
  bool valid = identified.valid;
  const PoseVec7 pose = MatrixToPoseVec7(identified.pose);
  // Zeroing the count along with the flag also keeps the projection branch further down from
  // running on a pose that can't be used.
  if (valid && !FinitePoseVec7(pose)) {
    EngineLog("%s warn:hand %d identification pose is not finite, ignored\n", "IDRec", h);
    valid = false;
    identified.count = 0;
  }
  result.identified = valid;
  result.identificationCount = identified.count;
  if (FinitePoseVec7(pose)) result.identificationPose = PoseVec7ToPose7(pose);

  ReplayIdentification(result, h, records, handFrame);
  // When the replay ends on a successful solve, at 0.9, forgetting the time makes the next attempt
  // start as a first frame, without an inertial interval.
  if (result.score > 0.5f) lastIdentificationTime[h - 1] = kNoTime;

  // A count of 21 or more brings a second check against the current frame's blobs. Failing it
  // withdraws the identified flag and the count, and the prediction base stays as it was. At 20 or
  // fewer the check is skipped and the base isn't updated either.
  if (identified.count > kTrustedIdentificationCount) {
    const int c = handFrame.cameraIndex;
    const std::vector<cv::KeyPoint> noBlobs;
    const auto& blobs =
        Has(handFrame.handKeypoints, c) ? handFrame.handKeypoints[size_t(c)] : noBlobs;
    const bool head = FinitePoseVec7(handFrame.headPose);
    if (!head || !PassesProjectionTest(PoseVec7ToTransformation(pose),
                                       PoseVec7ToTransformation(handFrame.headPose), c, h, blobs)) {
      result.identified = false;
      result.identificationCount = 0;
      valid = false;
    }
    if (valid) {
      imuUnreliable[h - 1] = false;
      predictionBases[h - 1].pose = pose;
    }
  }
}

void IDRec::RunIdIdentify(std::vector<IdentRecord>& records, const TrackingFrame& handFrame,
                          const std::vector<ImuFrame>& imuWindow, bool prior,
                          const Eigen::Matrix3d& priorRotation) {
  records.clear();
  const int h = handFrame.handNumber;
  if (!ValidHand(h) || !identifier) return;
  const size_t i = size_t(h - 1);
  // The time and the track list are two halves of one history and are dropped together. Clearing
  // just the time would leave old tracks with no inertial measurement linking them to the next
  // frame.
  const auto forget = [&] {
    lastIdentificationTime[i] = kNoTime;
    if (i < identifier->trackLists.size()) identifier->trackLists[i].clear();
  };
  if (!FinitePoseVec7(handFrame.headPose) || !std::isfinite(handFrame.time)) {
    EngineLog("%s warn:hand %d frame without a finite head pose or time, not identified\n", "IDRec",
              h);
    forget();
    return;
  }

  IdIdentifyInput input;
  if (prior) {
    input.hasPrior = true;
    input.priorRotation = priorRotation;
  }

  // The first frame after a reset just stores its time and is identified without preintegration.
  // Later frames need a positive interval: with a last time of 1000 ms, a frame at 1000 ms gives
  // 0, clears the history and isn't identified.
  const double last = lastIdentificationTime[i];
  if (last == kNoTime) {
    lastIdentificationTime[i] = handFrame.time;
  } else if (handFrame.time - last <= 0.0) {
    forget();
    return;
  } else {
    std::vector<ImuFrame> samples;
    InterpolateImuWindow(samples, last, handFrame.time, imuWindow);
    // The first sample initialises the preintegration and the rest are pushed onto it, so fewer
    // than two leave nothing to integrate. Five samples give one start and four pushes.
    if (samples.size() < 2) {
      forget();
      return;
    }
    lastIdentificationTime[i] = handFrame.time;
    const auto vec = [](const std::array<float, 3>& a) {
      return Eigen::Vector3d(a[0], a[1], a[2]);
    };
    Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
    for (size_t k = 0; k < 3 && k < gravity_.size(); ++k) gravity[Eigen::Index(k)] = gravity_[k];
    // Frame and sample times are in milliseconds while the preintegration gets seconds, so 2500
    // becomes 2.5. The pushes below must use the same factor.
    auto preintegration = std::make_shared<PreIntegrationMeasurement>(
        samples[0].time * 0.001, vec(samples[0].accel), vec(samples[0].gyro),
        Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), gravity);
    for (size_t k = 1; k < samples.size(); ++k) {
      preintegration->PushBack(samples[k].time * 0.001, vec(samples[k].accel),
                               vec(samples[k].gyro));
    }
    input.preintegration = std::move(preintegration);
  }

  const size_t cameras = handFrame.handKeypoints.size();
  input.normalizedPoints.resize(cameras);
  input.pixelPoints.resize(cameras);
  for (size_t c = 0; c < cameras; ++c) {
    const auto& keyPoints = handFrame.handKeypoints[c];
    const std::vector<cv::Point2f> none;
    // The camera count comes from the key points, so a camera without a normalised list gets an
    // empty one and the outer sizes still agree.
    const auto& normalized =
        c < handFrame.handNormalizedPoints.size() ? handFrame.handNormalizedPoints[c] : none;
    for (const auto& p : normalized) input.normalizedPoints[c].emplace_back(p.x, p.y);
    for (const auto& k : keyPoints) input.pixelPoints[c].emplace_back(k.pt.x, k.pt.y);
  }

  const PoseVec7& head = handFrame.headPose;
  Eigen::Matrix4d headPose = Eigen::Matrix4d::Identity();
  headPose.block<3, 3>(0, 0) =
      Eigen::Quaterniond(head[3], head[4], head[5], head[6]).normalized().toRotationMatrix();
  headPose.block<3, 1>(0, 3) = Eigen::Vector3d(head[0], head[1], head[2]);

  input.images = handFrame.images;
  // Converting a negative double to an unsigned integer is undefined in C++, so such times become
  // 0. Positive times lose their fraction: 1234.9 becomes 1234.
  input.timeMs = handFrame.time > 0.0 ? uint64_t(handFrame.time) : 0;
  const uint8_t handIndex = uint8_t(i);
  identifier->ProcessOnce(input, handIndex, headPose, records);
}

// Works in two passes: first each record becomes a queued frame with its inertial samples, then
// the queue is run through the optimiser. With no records it returns false and leaves the
// optimiser's restart flag and the result alone.
bool IDRec::ReplayIdentification(HandFrameResult& result, int hand,
                                 const std::vector<IdentRecord>& records,
                                 const TrackingFrame& current) {
  if (records.empty() || !ValidHand(hand)) return false;
  const size_t hi = size_t(hand - 1);
  for (size_t r = 0; r < records.size(); ++r) {
    const IdentRecord& K = records[r];
    QueuedFrame queued;
    TrackingFrame& J = queued.frame;
    J = TrackingFrame(double(K.time), K.images, uint64_t(hand));
    const size_t cameras = J.orderedKeypoints.size();
    for (size_t c = 0; c < cameras; ++c) {
      if (c >= K.ledIds.size() || c >= K.input.pixelPoints.size() ||
          c >= K.input.normalizedPoints.size()) {
        continue;
      }
      const auto& ids = K.ledIds[c];
      const auto& pixels = K.input.pixelPoints[c];
      const auto& normalized = K.input.normalizedPoints[c];
      const size_t n = std::min({ids.size(), pixels.size(), normalized.size()});
      for (size_t p = 0; p < n; ++p) {
        if (ids[p] == IdIdentify::kNoLed) continue;
        J.orderedNormalized[c].emplace_back(float(normalized[p].x()), float(normalized[p].y()));
        // Record ids count from 0 and frame ids from 1. Ids of kNoLed, 4 and 0 therefore become
        // the list 5, 1, and the point without an LED is left out of all three lists so that they
        // stay parallel.
        J.ledIds[c].push_back(int(ids[p]) + 1);
        J.orderedKeypoints[c].emplace_back(float(pixels[p].x()), float(pixels[p].y()), 1.0f, -1.0f,
                                           0.0f, 0, -1);
      }
    }
    J.headPose = MatrixToPoseVec7(K.headPose);
    J.state.pose = MatrixToPoseVec7(K.pose);
    // The optimiser takes the frame's pose from its best camera: the camera that holds most of
    // the identified points carries the identified pose with no error.
    int best = 0;
    // The strict comparison keeps the lower camera on a tie: counts of 4, 7 and 7 choose camera 1.
    for (size_t c = 1; c < cameras; ++c) {
      if (J.ledIds[c].size() > J.ledIds[size_t(best)].size()) best = int(c);
    }
    if (cameras > 0) {
      J.cameraIndex = best;
      J.cameraPoses2[size_t(best)] = J.state.pose;
      J.cameraErrors2[size_t(best)] = 0.0f;
    }
    // The samples leading up to a record are held by the record before it. The first frame has no
    // predecessor and gets none, which suits it, as it normally seeds the optimiser.
    if (r >= 1) {
      for (const auto& window : records[r - 1].imuWindows) {
        if (!window) continue;
        const size_t n =
            std::min({window->times.size(), window->accels.size(), window->gyros.size()});
        for (size_t s = 0; s < n; ++s) {
          ImuFrame f;
          f.hand = hand;
          // Window times are in seconds and ImuFrame times in milliseconds, so 2.5 becomes 2500.
          f.time = window->times[s] * 1000.0;
          f.referenceTime = -1.0;
          for (int a = 0; a < 3; ++a) {
            f.accel[size_t(a)] = float(window->accels[s][a]);
            f.gyro[size_t(a)] = float(window->gyros[s][a]);
          }
          queued.imu.push_back(f);
        }
      }
    }
    replayQueues[hi].push_back(std::move(queued));
  }

  // Without this the replay would continue from whatever the optimiser held before the hand was
  // lost. With three usable records the first restarts it, the second is solved normally and the
  // third also faces the projection test against the current blobs.
  restart[hi] = true;
  auto& queue = replayQueues[hi];
  for (size_t q = 0; q < queue.size(); ++q) {
    if (q + 1 == queue.size()) {
      OptimizeLastHand(queue[q].frame, queue[q].imu, current);
    } else {
      OptimizeHand(queue[q].frame, queue[q].imu);
    }
    // Exporting after each frame means the score and poses end up from the last one, while LED
    // marks add up over the replay because ExportHand doesn't clear them.
    ExportHand(result, queue[q].frame);
  }
  // The queue outlives the call, so leaving frames in it would replay them again before the next
  // identification's records.
  queue.clear();
  return true;
}

namespace {

// False, with one log line, when the frame's prepared state cannot go to the optimiser.
bool ReadyForOptimiser(const TrackingFrame& frame) {
  if (FinitePoseVec7(frame.state.pose) && FinitePoseVec7(frame.state.headPose)) return true;
  EngineLog("%s warn:hand %d frame at %.3f ms has no finite pose, not optimised\n", "IDRec",
            frame.handNumber, frame.time);
  return false;
}

}  // namespace

void IDRec::OptimizeHand(TrackingFrame& frame, const std::vector<ImuFrame>& imuWindow) {
  const int h = frame.handNumber;
  if (!ValidHand(h)) return;
  // Preparation has to come first, because it fills the pose that is checked next and the samples
  // that decide whether a solve runs. If the pose isn't finite, a pending restart stays pending
  // for the next frame.
  PrepareHandState(frame, imuWindow);
  if (!ReadyForOptimiser(frame)) return;
  HandOptimizer& optimizer = Optimizer(h);
  if (restart[h - 1]) {
    optimizer.Restart(frame);
    // A frame with no samples since the optimiser's newest one is neither solved nor rescored: it
    // keeps the score it arrived with.
    restart[h - 1] = false;
  } else if (!frame.state.imuSincePrevious.empty()) {
    frame.score = optimizer.Optimize(frame, imuWindow) ? 0.9f : 0.1f;
  }
}

void IDRec::OptimizeLastHand(TrackingFrame& queued, const std::vector<ImuFrame>& samples,
                             const TrackingFrame& current) {
  const int h = queued.handNumber;
  if (!ValidHand(h)) return;
  PrepareHandState(queued, samples);
  if (!ReadyForOptimiser(queued)) return;
  const int c = current.cameraIndex;
  const std::vector<cv::KeyPoint> noBlobs;
  const auto& blobs = Has(current.handKeypoints, c) ? current.handKeypoints[size_t(c)] : noBlobs;
  // The pose is judged before Optimize gets the frame, using the queued frame's own head pose but
  // the blobs of the current frame.
  const bool passed = PassesProjectionTest(PoseVec7ToTransformation(queued.state.pose),
                                           PoseVec7ToTransformation(queued.headPose), c, h, blobs);
  HandOptimizer& optimizer = Optimizer(h);
  if (restart[h - 1]) {
    optimizer.Restart(queued);
    restart[h - 1] = false;
    return;
  }
  if (queued.state.imuSincePrevious.empty()) return;
  queued.score = optimizer.Optimize(queued, samples) ? 0.9f : 0.1f;
  // A solve that succeeded with a pose that doesn't fit the blobs is lowered to the failure score.
  // That also keeps IdentifyHand from forgetting the last identification time, which needs a score
  // above 0.5.
  if (std::fabs(queued.score - 0.9f) < 0.001f && !passed) queued.score = 0.1f;
}

void IDRec::PrepareHandState(TrackingFrame& frame, const std::vector<ImuFrame>& imuWindow) {
  const int h = frame.handNumber;
  // A new state discards poses and samples the caller may have set, so the observations, head
  // pose, errors and pose must be filled in after this line.
  frame.state = HandState(frame.time, h, int32_t(frame.images.size()));
  FillObservations(frame);
  // The optimiser reads the key points that go with the LED ids from the hand's key points.
  frame.handKeypoints = frame.orderedKeypoints;

  frame.state.headPose = frame.headPose;
  frame.state.errors = frame.cameraErrors2;
  // On equal errors the lowest camera wins: errors of 5, 0 and 2 choose camera 1. The bounds
  // checks below leave the state's default pose when that camera has none.
  size_t best = 0;
  for (size_t c = 1; c < frame.cameraErrors2.size(); ++c) {
    if (frame.cameraErrors2[c] < frame.cameraErrors2[best]) best = c;
  }
  if (best < frame.cameraPoses2.size()) frame.state.pose = frame.cameraPoses2[best];
  if (best < frame.cameraPoses3.size()) frame.state.cameraInHand = frame.cameraPoses3[best];

  if (!ValidHand(h)) return;
  const HandOptimizer& optimizer = Optimizer(h);
  // A frame older than the optimiser's newest gets no samples, so it is not optimised.
  if (optimizer.FrameCount() >= 1 && optimizer.LatestFrameTime() <= frame.time) {
    InterpolateImuWindow(frame.state.imuSincePrevious, optimizer.LatestFrameTime(), frame.time,
                         imuWindow);
  }
}

void IDRec::FillObservations(TrackingFrame& frame) {
  const int h = frame.handNumber;
  if (!ValidHand(h)) return;
  const auto& model = points_[h - 1];
  HandState& s = frame.state;
  const size_t cameras = std::min(frame.ledIds.size(), frame.orderedNormalized.size());
  if (s.lists.size() < cameras) s.lists.resize(cameras);
  if (s.cameraListsA.size() < cameras) s.cameraListsA.resize(cameras);
  if (s.cameraListsB.size() < cameras) s.cameraListsB.resize(cameras);
  for (size_t c = 0; c < cameras; ++c) {
    const auto& ids = frame.ledIds[c];
    const auto& points = frame.orderedNormalized[c];
    for (size_t j = 0; j < ids.size() && j < points.size(); ++j) {
      const int id = ids[j];
      // Ids count from 1, so id 3 reads model entry 2. An id outside the model is dropped from the
      // point, model and id lists alike, which keeps entry n of each about the same LED.
      if (id < 1 || size_t(id) > model.size()) continue;
      const cv::Point3d& P = model[size_t(id - 1)];
      s.cameraListsA[c].push_back(points[j]);
      s.lists[c].emplace_back(float(P.x), float(P.y), float(P.z));
      s.cameraListsB[c].push_back(id);
    }
  }
}

// Writes LED marks for the frame's chosen camera alone, and skips them entirely if one of the
// lists lacks that camera. Poses and velocity that aren't finite or have the wrong length leave
// the earlier value in the result.
void IDRec::ExportHand(HandFrameResult& result, const TrackingFrame& frame) const {
  result.score = frame.score;
  const int c = frame.cameraIndex;
  if (Has(frame.ledIds, c) && Has(frame.orderedNormalized, c) && Has(result.ledMarks, c) &&
      Has(result.ledValuesA, c) && Has(result.ledValuesB, c)) {
    const auto& ids = frame.ledIds[size_t(c)];
    const auto& points = frame.orderedNormalized[size_t(c)];
    auto& marks = result.ledMarks[size_t(c)];
    auto& a = result.ledValuesA[size_t(c)];
    auto& b = result.ledValuesB[size_t(c)];
    for (size_t j = 0; j < ids.size() && j < points.size(); ++j) {
      // LED ids count from 1; slot id - 1 holds LED id.
      const int slot = ids[j] - 1;
      if (!Has(marks, slot) || !Has(a, slot) || !Has(b, slot)) continue;
      marks[size_t(slot)] = 1;
      a[size_t(slot)] = points[j].x;
      b[size_t(slot)] = points[j].y;
    }
  }
  const HandState& s = frame.state;
  if (FinitePoseVec7(s.cameraInHand)) result.priorPose = PoseVec7ToPose7(s.cameraInHand);
  if (FinitePoseVec7(s.pose)) result.trackedPose = PoseVec7ToPose7(s.pose);
  if (s.velocity.size() == 3 && AllFinite(s.velocity)) result.velocity = s.velocity;
}

// Checks the match in both directions: LEDs that clearly face the camera need a blob, and blobs
// need an LED that could be seen. Missing or short calibration data counts as a failure, and so
// does an empty blob list, since the sure LEDs then stay unmatched.
bool IDRec::PassesProjectionTest(const QuatTransformation& body, const QuatTransformation& head,
                                 int camera, int hand,
                                 const std::vector<cv::KeyPoint>& blobs) const {
  if (!ValidHand(hand) || !Has(cameraMounts, camera) || !Has(gripExtrinsics, hand - 1) ||
      !Has(calibration_.cameraIntrinsics, camera) || !Has(calibration_.cameraDistortion, camera)) {
    return false;
  }
  const auto& k = calibration_.cameraIntrinsics[size_t(camera)];
  const auto& d = calibration_.cameraDistortion[size_t(camera)];
  if (k.size() < 4 || d.size() < 4) return false;
  const auto& points = points_[hand - 1];
  const auto& normals = normals_[hand - 1];
  if (points.empty() || normals.size() != points.size()) return false;

  // From right to left this takes LED coordinates to the hand body, the world, the head and then
  // the camera, which is the frame the projection expects.
  const QuatTransformation L = cameraMounts[size_t(camera)].Inverse() * head.Inverse() * body *
                               gripExtrinsics[size_t(hand - 1)];
  const Eigen::Matrix3f R = L.RotationMatrix().cast<float>();
  const Eigen::Vector3f t = L.Position().cast<float>();
  if (!R.allFinite() || !t.allFinite()) return false;

  std::vector<float> visibility(points.size());
  std::vector<cv::Point3f> model(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3f P(float(points[i].x), float(points[i].y), float(points[i].z));
    const Eigen::Vector3f N(float(normals[i].x), float(normals[i].y), float(normals[i].z));
    const Eigen::Vector3f p = (t + R * P).normalized();
    const Eigen::Vector3f n = (R * N).normalized();
    visibility[i] = p.dot(n);
    model[i] = cv::Point3f(P.x(), P.y(), P.z());
  }

  cv::Mat Rm(3, 3, CV_32F), rvec;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) Rm.at<float>(r, c) = R(r, c);
  cv::Rodrigues(Rm, rvec);
  const cv::Mat tvec = (cv::Mat_<float>(3, 1) << t.x(), t.y(), t.z());
  // The intrinsics are stored as two focal lengths followed by the two centre coordinates, so
  // entry 2 goes into the first row and entry 1 into the second.
  const cv::Mat K = (cv::Mat_<double>(3, 3) << k[0], 0, k[2], 0, k[1], k[3], 0, 0, 1);
  const cv::Mat D = (cv::Mat_<double>(4, 1) << d[0], d[1], d[2], d[3]);
  std::vector<cv::Point2f> projected;
  cv::fisheye::projectPoints(model, projected, rvec, tvec, K, D, 0.0);

  const auto near = [](const cv::Point2f& a, const cv::Point2f& b) {
    return cv::norm(a - b) < double(kProjectionMatchPx);
  };
  int sure = 0;
  for (size_t i = 0; i < projected.size(); ++i) {
    // A NaN visibility fails the comparison too, so such an LED neither needs a blob nor counts
    // towards the minimum.
    if (!(visibility[i] < kSureVisibility)) continue;
    ++sure;
    const bool matched = std::any_of(blobs.begin(), blobs.end(), [&](const cv::KeyPoint& b) {
      return near(b.pt, projected[i]);
    });
    if (!matched) return false;
  }
  // Too few clearly facing LEDs make a chance fit likely, so four matched ones still fail and five
  // are enough to go on.
  if (sure < kMinSureLeds) return false;
  for (const cv::KeyPoint& b : blobs) {
    bool explained = false;
    for (size_t i = 0; i < projected.size() && !explained; ++i) {
      // An LED with visibility 0.05 may explain a blob here although the loop above didn't require
      // one for it. One LED may also explain several blobs, as matches aren't used up.
      explained = visibility[i] < kCandidateVisibility && near(b.pt, projected[i]);
    }
    if (!explained) return false;
  }
  return true;
}

}  // namespace tamo_hand
