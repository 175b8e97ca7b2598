// The engine's identification driver: holds the detection, identification and recovery machinery
// of both hands, projects the tracked hands' LED models, searches windows around the predicted
// LEDs, gives each blob its hand, and drives all of it once per camera frame.
#pragma once

#include <Eigen/Geometry>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/camera_group.h"
#include "core/hand_identifier.h"
#include "core/led_blob_detector.h"
#include "core/vesk_api.h"
#include "detect/blob_detector.h"
#include "detect/region_detector.h"
#include "hand/hand_pose_optimizer.h"
#include "hand/id2_refine.h"
#include "identify/id_identify.h"
#include "recovery/mono_pose_recovery.h"
#include "recovery/pose_recovery.h"
#include "recovery/two_hand_pose_recovery.h"

namespace tamo_hand {

// One camera's region blobs for the two-hand vote.
struct RegionGroup {
  int count = 0;  // blobs of the camera, all classes
  int camera = 0;
  std::vector<BlobObservation> first;   // class 4, list order
  std::vector<BlobObservation> second;  // class 5, list order
};

// A frame waiting for the optimiser or the three-point initialisation, with its IMU samples.
struct QueuedFrame {
  TrackingFrame frame;
  std::vector<ImuFrame> imu;
};

// Runs on the camera road's thread only (the IMU road reads the hands relation through the
// locked accessor of HandIdentifier); takes no lock of its own.
class IDRec : public HandIdentifier {
 public:
  static constexpr int kLedsPerHand = kLedSlots;
  static constexpr const char* kModelAsset = "/assets/models/best_new_int8.onnx";
  static constexpr const char* kCodingTableAsset = "/assets/hashs/coding_table.bin";

  // points and normals: both hands' LED lists, left first (LED id k + 1 at index k). The lists
  // must pass CheckLedModels (the engine refuses other calibrations before building this).
  IDRec(const HandCalibConfig& bundle, const std::vector<cv::Point3d> points[2],
        const std::vector<cv::Point3d> normals[2], const std::vector<float>& gravity);

  // Empty when both hands have kLedsPerHand points and as many normals; otherwise why not.
  static std::string CheckLedModels(const std::vector<cv::Point3d> points[2],
                                    const std::vector<cv::Point3d> normals[2]);

  // One camera frame: predicts the tracked hands and declares stale ones lost, finds and
  // assigns blobs, confirms tracked hands, regains lost ones and identifies searching and lost
  // ones. A frame with unusable input (image count or size, a time not after the previous
  // frame's, a missing head pose) is dropped with a log line: statuses and hand state untouched.
  void process(std::vector<HandFrameResult>& results, double timeMs,
               const std::vector<cv::Mat>& images,
               const std::vector<std::vector<ImuFrame>>& imuFrames,
               std::vector<int>& statuses) override;

  // ---- per-frame step ----
  // Hand h's prediction: the frame's state becomes the optimiser's newest state (or the previous
  // prediction) carried to the frame's time with the IMU window.
  void PredictHand(int hand, TrackingFrame& frame, const std::vector<ImuFrame>& imuWindow);
  // Orientation prior of a lost hand: its orientation at loss turned by what the IMU attitude
  // turned since then (the attitude at timeMs, the identity when the window does not cover it).
  Eigen::Matrix3d LostOrientationPrior(int hand, double timeMs,
                                       const std::vector<ImuFrame>& imuWindow) const;
  // Region detection (stage 1.1.2) when some hand is searching, coasting or lost; true when it ran.
  bool RunRegionStage(TrackingFrame& frame, const std::vector<int>& statuses);
  // Region rules: class 6 on every blob, then region classes 2 to 5 per camera.
  void ApplyRegionRules(std::vector<HandFrameResult>& results, TrackingFrame& frame,
                        const std::vector<int>& statuses, const std::vector<bool>& tracked) const;
  // Region classes 4 and 5 become hand class 0 or 1 where a region holds 3 blobs of that hand.
  static void CleanUpRegions(TrackingFrame& frame);
  // Per camera, drops blobs that repeat an earlier one (the larger key point wins), and renumbers.
  static void RemoveDuplicateBlobs(TrackingFrame& frame);
  // Hand h's LED model through camera-in-hand pose `cameraInHand` into every camera: the frame's
  // camera lists and projected LEDs of the hand.
  void ProjectHandInto(TrackingFrame& frame, int hand, const std::vector<float>& headPose,
                       const PoseVec7& cameraInHand, double timeMs,
                       const std::vector<cv::Mat>& images);

  // The engine's default factory.
  static std::shared_ptr<HandIdentifier> Create(const HandCalibConfig& bundle,
                                                const std::vector<cv::Point3d> points[2],
                                                const std::vector<cv::Point3d> normals[2],
                                                const std::vector<float>& gravity);

  // ---- global projection check (frame's hand number and camera index) ----
  void ProjectHandModel(TrackingFrame& frame);
  // False (working state unchanged) when camera c has no calibrated intrinsics or extrinsic.
  bool SelectCameraAndHand(int c, int n);
  float LedViewAngle(int n, const PoseVec7& cameraFromModel, int id) const;
  float LedViewAngleAt(int n, const QuatTransformation& T, int id) const;

  // ---- prediction-based assignment ----
  void ClassifyByPrediction(const std::vector<HandFrameResult>& results, TrackingFrame& frame,
                            const std::vector<int>& statuses);
  void MatchPredictedLeds(std::vector<BlobObservation>& blobs,
                          const std::map<int, ProjectedLed>& leds) const;
  bool RealignPrediction(std::vector<BlobObservation>& blobs, int classPlusOne,
                         std::map<int, ProjectedLed>& leds) const;

  // ---- tracking-window search ----
  void SearchTrackingWindows(const Vesk_TrackStatus status[2], TrackingFrame& frame);

  // ---- blob-to-hand classification ----
  void ClassifyBlobsForPredict(const std::vector<HandFrameResult>& results, TrackingFrame& frame,
                               const std::vector<int>& statuses);
  void ClassifyBlobsForBack(const std::vector<HandFrameResult>& results, TrackingFrame& frame,
                            const std::vector<int>& statuses);
  void ClassifyBlobsForInitVote(TrackingFrame& frame, const std::vector<int>& statuses,
                                const std::vector<std::vector<ImuFrame>>& imuWindows);
  void OneHandCls(TrackingFrame& frame, const std::vector<int>& statuses);
  void TwoHandClsTrack(TrackingFrame& frame, const std::vector<int>& statuses);
  void TwoHandClsInitTrack(const std::vector<HandFrameResult>& results, TrackingFrame& frame,
                           const std::vector<int>& statuses);
  void TwoHandClsInit(TrackingFrame& frame, const std::vector<int>& statuses);
  void RejectOutlierBlobs(TrackingFrame& frame);
  void ResolveRegionsWithTrackedHand(const std::vector<HandFrameResult>& results,
                                     TrackingFrame& frame, int trackedHand);
  void GroupRegionBlobs(std::multimap<int, RegionGroup, std::greater<int>>& groups,
                        const TrackingFrame& frame) const;
  void VoteRegionGroups(TrackingFrame& frame,
                        const std::multimap<int, RegionGroup, std::greater<int>>& groups);

  // ---- per-hand tracking step ----
  // Confirms tracked hands (status 3 or 4) through the LED-id hypotheses; tracked[h - 1] is set
  // when hand h came out with a score above 0.1. No hypothesis work when both hands are lost.
  void AssembleTracking(std::vector<bool>& tracked, std::vector<HandFrameResult>& results,
                        TrackingFrame& frame, const std::vector<int>& statuses,
                        const std::vector<std::vector<ImuFrame>>& imuWindows);
  // LED identification of a searching or lost hand from its hand frame, the replay of the
  // identified frames into the hand's optimiser and the check of the identification pose.
  void IdentifyHand(HandFrameResult& result, TrackingFrame& handFrame,
                    const std::vector<ImuFrame>& imuWindow, bool prior,
                    const Eigen::Matrix3d& priorRotation);
  // One run of the identifier for the hand frame's hand; records receives the verified frames
  // (empty when none, or when the IMU interval since the last identification is unusable).
  void RunIdIdentify(std::vector<IdentRecord>& records, const TrackingFrame& handFrame,
                     const std::vector<ImuFrame>& imuWindow, bool prior,
                     const Eigen::Matrix3d& priorRotation);
  // Restarts hand's optimiser with the records' frames, the last one tested against current's
  // blobs. False when there are no records.
  bool ReplayIdentification(HandFrameResult& result, int hand,
                            const std::vector<IdentRecord>& records, const TrackingFrame& current);
  // One optimiser step of the frame's hand: a restart when one is pending, else an optimisation
  // when the frame carries IMU samples (score 0.9 or 0.1).
  void OptimizeHand(TrackingFrame& frame, const std::vector<ImuFrame>& imuWindow);
  // The step of the newest replayed frame; a success counts only when the projection test with
  // current's camera and blobs passes.
  void OptimizeLastHand(TrackingFrame& queued, const std::vector<ImuFrame>& samples,
                        const TrackingFrame& current);
  // The frame's hand state for the optimiser: observations, head pose, the best camera's poses
  // and the IMU samples since the optimiser's newest frame.
  void PrepareHandState(TrackingFrame& frame, const std::vector<ImuFrame>& imuWindow);
  void FillObservations(TrackingFrame& frame);
  // Score, LED marks and values of the frame's camera, poses and velocity into the result.
  void ExportHand(HandFrameResult& result, const TrackingFrame& frame) const;
  // Projects hand's LED model with the body pose into camera and compares it with the blobs:
  // true when at least five LEDs surely face the camera, each of them has a blob within 2.6 px
  // and each blob lies within 2.6 px of an LED that may face it.
  bool PassesProjectionTest(const QuatTransformation& body, const QuatTransformation& head,
                            int camera, int hand, const std::vector<cv::KeyPoint>& blobs) const;

  // ---- recovery dispatch and three-point initialisation ----
  // Both hands lost and a controller region in camera 0 or 1: the stereo two-hand path;
  // regained[h - 1] is set for every hand it brings back.
  void RecoverTwoHands(std::vector<bool>& regained, std::vector<HandFrameResult>& results,
                       TrackingFrame& frame, const std::vector<int>& statuses,
                       const std::vector<std::vector<ImuFrame>>& imuWindows);
  // Both hands lost: the single-camera two-hand path.
  void RecoverMonoTwoHands(std::vector<bool>& regained, std::vector<HandFrameResult>& results,
                           TrackingFrame& frame, const std::vector<int>& statuses,
                           const std::vector<std::vector<ImuFrame>>& imuWindows);
  // The stereo one-hand path for the hand frame's hand; true when it regained the hand.
  bool RecoverOneHand(HandFrameResult& result, const TrackingFrame& handFrame,
                      const std::vector<int>& statuses, const std::vector<ImuFrame>& imuWindow);
  // The single-camera one-hand path, only for a lost hand (status 5).
  bool RecoverMonoOneHand(HandFrameResult& result, const TrackingFrame& handFrame, int status,
                          const std::vector<ImuFrame>& imuWindow);
  // Queues the regained frame; two regained frames close in time restart the hand's optimiser.
  void BaInit3Point(HandFrameResult& result, const HandRecoveryResult& recovered,
                    const std::vector<ImuFrame>& imuWindow);
  // Forgets the hand's identification history and its queued regained frames.
  void ResetHandHistory(int hand);

  // What the recovery dispatch did since construction: calls of each path that reached its
  // recovery object, hands each path regained (per hand), and three-point initialisations that
  // restarted a hand's optimiser. Diagnostics for logs, tests and benchmarks.
  struct RecoveryCounts {
    enum Path { kTwoHand, kMonoTwoHand, kOneHand, kMonoOneHand, kPaths };
    int calls[kPaths] = {0, 0, 0, 0};
    int regained[kPaths][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    int threePointStarts[2] = {0, 0};
  };
  const RecoveryCounts& Recoveries() const { return recoveryCounts_; }
  // Off: no recovery path runs and lost hands come back through identification alone (for
  // comparisons in tests and benchmarks; on in the product).
  bool recoveryEnabled = true;

  // The optimiser of hand 1 or 2: the driver's own unless a test stands in another.
  HandOptimizer& Optimizer(int hand) {
    const int i = hand == 2 ? 1 : 0;
    return optimizerOverrides_[i] ? *optimizerOverrides_[i] : optimizers[i];
  }
  void SetOptimizer(int hand, std::shared_ptr<HandOptimizer> optimizer) {
    optimizerOverrides_[hand == 2 ? 1 : 0] = std::move(optimizer);
  }

  // The modes that ran in the latest pass, in order ("one_hand_cls", ...): a trace for the
  // diagnostic view and for tests.
  const std::vector<std::string>& LastModes() const { return lastModes_; }

  // ---- region detection and blob extraction (stage 1.1.2): cameras 0 and 1 ----
  void DetectRegions(TrackingFrame& frame);
  // Appends the blobs of `window`, cut from camera's image at windowRect, to the camera's list.
  void ExtractBlobs(TrackingFrame& frame, const cv::Mat& window, const cv::Rect& windowRect,
                    int camera);

  // Replaces the learned detector (tests and benchmarks stand in their own boxes).
  void SetRegionDetector(std::shared_ptr<RegionDetector> detector, int status) {
    regionDetector_ = std::move(detector);
    detectorStatus_ = status;
  }
  int DetectorStatus() const { return detectorStatus_; }
  AdaptiveBlobDetector& BlobDetector() { return blobDetector_; }
  // Replaces the blob detector of the window search and of the size feedback (by default the
  // driver's own AdaptiveBlobDetector).
  void SetBlobDetector(std::shared_ptr<LedBlobDetector> detector) {
    windowDetector_ = std::move(detector);
  }

  // ---- members, in the order of the identification driver's data model ----
  int32_t referenceCamera[2] = {-1, -1};
  bool blobViewFlag = false;
  bool regionViewFlag = false;
  bool classificationViewFlag = false;
  int32_t imageMargin_ = 5;
  cv::Rect innerRect_{5, 5, 630, 470};
  cv::Rect fullRect_{0, 0, 640, 480};
  int32_t pointCheckLimit = 5;
  std::vector<int> wideSpreadCameras[2];
  bool wideSpread[2] = {false, false};
  float minViewAngle = 70.0f;
  HandPoseOptimizer optimizers[2];
  HandCalibConfig calibration_;
  std::vector<cv::Point3d> points_[2];
  std::vector<cv::Point3d> normals_[2];
  std::vector<QuatTransformation> cameraToCamera;
  std::vector<QuatTransformation> cameraMounts;
  std::vector<QuatTransformation> gripExtrinsics;
  // Projection working state (the last camera and hand loaded).
  QuatTransformation currentExtrinsic;
  std::vector<cv::Point3d> currentPoints;
  std::vector<cv::Point3d> currentNormals;
  cv::Mat cameraMatrix, distortion, projectionScratch;
  bool restart[2] = {true, true};
  int32_t initFrameMinimum = 2;
  std::deque<QueuedFrame> replayQueues[2];
  std::deque<QueuedFrame> threePointQueues[2];
  int32_t missCounts[2] = {0, 0};
  int32_t missLimit = 0;
  int32_t detectorStatus_ = 0;  // set from the detector's model load; the region stage updates it
  float regionMargin = 10.0f;
  float regionScoreThreshold = 0.5f;
  int32_t regionOverlapLimit = 3;
  // Classification parameters A.
  double isolationFirstSizeLimit = 8.1;
  double spacingJumpFactor = 2.0;
  double isolationDistance = 73.0;
  float proximityFactor = 8.0f;
  bool projectionOption = false;
  std::vector<float> gravity_;
  bool classificationOption = false;
  float recentUpdateWindow = 2.0f;
  // Classification parameters B.
  float candidateRadius = 30.0f;
  float sharedNearestLimit = 8.0f;
  float sharedRatio = 0.65f;
  float realignTolerance = 3.0f;
  float singleHandRadius = 30.0f;
  HandState predictionBases[2];
  std::shared_ptr<common::CameraGroup> cameraGroup;
  std::vector<std::shared_ptr<common::HandleMode>> ledModels;
  std::shared_ptr<IdIdentify> identifier;
  bool lost[2] = {false, false};
  Eigen::Quaterniond orientationAtLoss[2] = {Eigen::Quaterniond::Identity(),
                                             Eigen::Quaterniond::Identity()};
  Eigen::Quaterniond imuOrientationAtLoss[2] = {Eigen::Quaterniond::Identity(),
                                                Eigen::Quaterniond::Identity()};
  double lastIdentificationTime[2] = {std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::max()};
  bool imuUnreliable[2] = {true, true};
  // The hands-close distance, flag and hands relation are HandIdentifier's (kept under its lock
  // for the IMU road).
  std::shared_ptr<Id2RefineCls> refiner;
  bool threePointViewFlag = false;
  std::shared_ptr<PoseRecovery> oneHandRecovery;
  std::shared_ptr<TwoHandPoseRecovery> twoHandRecovery;
  std::shared_ptr<MonoPoseRecovery> monoRecovery;

 private:
  void ShowBlobClasses(const TrackingFrame& frame, const std::string& window) const;
  // The window (core grown by margin, clipped to the image) around hand h's projected LEDs in
  // camera c; inside = the LEDs whose rounded pixel lies in the image. False for an empty core.
  bool HandWindow(const TrackingFrame& frame, int h, int c, int margin, cv::Rect& window,
                  int& inside) const;
  // Key points of the window in camera pixels, those outside the inner rectangle dropped.
  std::vector<cv::KeyPoint> SearchWindow(const TrackingFrame& frame, int c, const cv::Rect& window);
  // The undistortion round trip and the duplicate test; survivors appended to camera c's list.
  void AddWindowObservations(TrackingFrame& frame, int c, const std::vector<cv::KeyPoint>& points);
  // Camera search of hand h; the accepted camera, -1 when the hand yields nothing.
  int SearchHandCameras(TrackingFrame& frame, int h, int baseMargin, size_t fallbackNeeds);

  // The round trip of ExtractBlobs for key points in camera pixels (inside the inner rectangle);
  // with skipListed, a key point at exactly the position of a listed blob is dropped.
  void AppendBlobs(TrackingFrame& frame, int camera, const std::vector<cv::KeyPoint>& inside,
                   bool skipListed);

  AdaptiveBlobDetector blobDetector_;
  std::shared_ptr<LedBlobDetector> windowDetector_;
  std::shared_ptr<RegionDetector> regionDetector_ = std::make_shared<ModelRegionDetector>();
  std::vector<std::string> lastModes_;

  // Input checks of the frame step: the newest accepted frame time and, per kind of bad input,
  // how many were met (the log line is throttled).
  double lastFrameTime_ = -std::numeric_limits<double>::infinity();
  uint64_t badInputCounts_[5] = {0, 0, 0, 0, 0};
  void LogBadInput(int kind, const char* what);
  std::shared_ptr<HandOptimizer> optimizerOverrides_[2];
  RecoveryCounts recoveryCounts_;
};

// Attitude of an IMU window (second pose of each frame) at time t: interpolated between the
// bracketing frames. False, with the identity, when no pair of frames brackets t.
bool ImuAttitudeAt(double t, const std::vector<ImuFrame>& window, Eigen::Quaterniond& out);

// The blob view of a four-camera frame: cameras 2 and 3 above, 0 and 1 below.
void ShowBlobView(const TrackingFrame& frame, const std::string& window);

// The debug view of a regained frame (camera with the smallest error): key points, LED ids, time
// and pose. Only behind the three-point view flag.
void ShowBaInit3PointDebug(const TrackingFrame& frame, const std::string& window, int option1,
                           int option2);

// Diagnostic windows of point lists (only behind the view flags).
cv::Mat ShowPoints(const cv::Mat& image, const std::vector<cv::Point2f>& points,
                   const std::string& window);
cv::Mat ShowKeyPoints(const cv::Mat& image, const std::vector<cv::KeyPoint>& keyPoints,
                      const std::string& window);

// out[i][j] = distance from points[i] to leds[j]'s shifted pixel (double sums, float result).
void BlobToLedDistances(std::vector<std::vector<float>>& out,
                        const std::vector<cv::KeyPoint>& points,
                        const std::vector<ProjectedLed>& leds);
void ShiftProjectedLeds(std::vector<ProjectedLed>& leds, const std::vector<float>& offset);

}  // namespace tamo_hand
