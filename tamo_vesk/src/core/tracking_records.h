// Value records passed between the engine, the identification driver and the pose-recovery
// paths: one hand's frame result, per-hand and per-frame tracking state, recovery results, blobs.
//
// Every record owns its vectors and images and nothing else: copies are deep, moves leave the
// source's containers empty and its scalars as they were. Times are milliseconds. A seven-float
// pose (std::array<float, 7>) is x, y, z, qx, qy, qz, qw; a PoseVec7 is px, py, pz, qw, qx, qy, qz.
//
// Names used by the pose-recovery side for the same members:
//   PredictedLed                      = ProjectedLed
//   HandState pose 1 / 2 / 3          = cameraInHand / pose / headPose
//   HandState vector 1 / 2 / 3        = velocity / accelBias / gyroBias
//   HandState IMU frames 1 / 2        = imuSincePrevious / imuToNext
//   TrackingFrame key points, camera lists 2 = handKeypoints, handNormalizedPoints
//   HandRecoveryResult camera lists 1..6     = normalizedPoints, keypoints, undistortedPoints,
//                                              worldPoses, handCameraPoses, ledIds
#pragma once

#include <Eigen/Core>
#include <array>
#include <cfloat>
#include <cstdint>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "core/imu_frame.h"
#include "core/pose_math.h"
#include "core/preintegration.h"

namespace tamo_hand {

using Pose7 = std::array<float, 7>;  // x, y, z, qx, qy, qz, qw
inline constexpr Pose7 kIdentityPose7{0, 0, 0, 0, 0, 0, 1};
inline PoseVec7 IdentityPoseVec7() { return PoseVec7{0, 0, 0, 1, 0, 0, 0}; }

// Reorders between the two seven-float layouts (no normalisation; sizes other than 7 give the
// identity).
inline PoseVec7 Pose7ToPoseVec7(const Pose7& p) {
  return PoseVec7{p[0], p[1], p[2], p[6], p[3], p[4], p[5]};
}
inline Pose7 PoseVec7ToPose7(const PoseVec7& p) {
  if (p.size() != 7) return kIdentityPose7;
  return Pose7{p[0], p[1], p[2], p[4], p[5], p[6], p[3]};
}

inline constexpr int kCameraSlots = 4;
inline constexpr int kLedSlots = 15;

// One predicted LED of a hand in one camera (value of a projected-LED map keyed by LED id).
struct ProjectedLed {
  int32_t id = 0;
  cv::Point2f pixel{0, 0};         // distorted image position, pixels
  cv::Point2f normalized{0, 0};    // x/z, y/z in the camera frame
  cv::Point2f shiftedPixel{0, 0};  // equal to pixel when made; moved by the realignment
  Eigen::Vector3d modelPoint = Eigen::Vector3d::Zero();  // LED point in the hand model
  float viewAngle = 0.0f;                                // degrees
};
using PredictedLed = ProjectedLed;

// One controller region of one camera (margin included), pixels of that camera's image.
struct HandleRegion {
  float score = 0.0f;
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// The result of one camera frame for one hand.
struct HandFrameResult {
  HandFrameResult() = default;
  // The camera road's constructor: hand number and frame time; LED slot lists for four cameras.
  HandFrameResult(int32_t handNumber, double timeMs);

  int32_t hand = 0;         // 1 left, 2 right
  bool lost = false;        // declared lost in this frame
  bool identified = false;  // identified by the LED identification pass in this frame
  Pose7 identificationPose = kIdentityPose7;
  uint64_t identificationCount = 0;
  int32_t auxiliaryCount = 0;
  double time = -1.0;
  double referenceTime = -1.0;
  std::vector<std::vector<uint8_t>> ledMarks;  // per camera, one byte per LED slot
  std::vector<std::vector<float>> ledValuesA;
  std::vector<std::vector<float>> ledValuesB;
  std::vector<float> recoveryPose;  // seven values when a recovery path regained the hand
  int32_t referenceCamera = -1;
  std::vector<std::array<int32_t, 7>> records;
  std::vector<float> values;
  int32_t oneTrackedMarker = -1;
  Pose7 trackedPose = kIdentityPose7;  // the measurement source of the engine's checks
  std::vector<float> velocity = std::vector<float>(3, 0.0f);
  Pose7 priorPose = kIdentityPose7;
  Pose7 headPose = kIdentityPose7;
  float score = 0.0f;  // 0 to 1
  bool spareFlag = false;
};

// The tracking state of one hand in one frame.
struct HandState {
  HandState() = default;
  HandState(double timeMs, int32_t handNumber);
  // The same with one entry per camera in the per-camera observation lists.
  HandState(double timeMs, int32_t handNumber, int32_t cameras);

  int32_t word0 = 0;
  int32_t cameraCount = kCameraSlots;
  int32_t hand = -1;
  double time = -1.0;
  float error = FLT_MAX;
  PoseVec7 cameraInHand = IdentityPoseVec7();  // camera 0 in the hand's LED-model frame
  PoseVec7 pose = IdentityPoseVec7();          // controller body pose in the world
  PoseVec7 headPose = IdentityPoseVec7();      // headset pose of the frame
  std::vector<float> velocity = std::vector<float>(3, 0.0f);
  std::vector<float> accelBias = std::vector<float>(3, 0.0f);
  std::vector<float> gyroBias = std::vector<float>(3, 0.0f);
  std::vector<float> errors = std::vector<float>(kCameraSlots, FLT_MAX);
  // Per camera, the hand's observations for the optimiser: LED model points, observed normalised
  // points and LED ids, in step.
  std::vector<std::vector<cv::Point3f>> lists;
  std::vector<std::vector<cv::Point2f>> cameraListsA;
  std::vector<std::vector<int32_t>> cameraListsB;
  std::vector<ImuFrame> imuSincePrevious;
  std::vector<ImuFrame> imuToNext;
};

// One LED blob seen in one camera.
struct BlobObservation {
  int32_t index = 0;
  cv::KeyPoint keyPoint;
  cv::Point2f undistortedPixel{0, 0};
  cv::Point2f normalizedPoint{0, 0};
  int32_t label = 6;                                  // class: 6 not yet classified
  int32_t ledId = -1;                                 // none yet
  std::vector<std::pair<int32_t, float>> candidates;  // (LED id, distance)
};

// The leading two-hand block of a TrackingFrame.
struct HandPairState {
  HandPairState() = default;  // per-camera lists empty
  explicit HandPairState(int cameraCount);

  std::vector<std::vector<BlobObservation>> observations;
  bool recentPose[2] = {false, false};
  HandState handStates[2];
  std::vector<PoseVec7> predictedPose[2];  // per hand and camera, camera-from-model pose
  std::vector<float> previousPoses[2];     // per hand, a PoseVec7
  std::vector<std::map<int, ProjectedLed>> projectedLeds[2];
  std::vector<std::vector<HandleRegion>> regions;
  bool pairFlags[2] = {false, false};
  std::vector<float> handValues[2];
  std::vector<double> handDistances = std::vector<double>(2, DBL_MAX);
};

// Four lists and a word per camera, filled by the identification stages.
struct CameraGroupRecord {
  std::vector<int32_t> listA, listB, listC, listD;
  int32_t value = 0;
};

// The working set of one camera frame, for both hands (hand number 0) or one hand (1, 2).
struct TrackingFrame {
  TrackingFrame();  // the recovery paths' default frame: everything empty
  TrackingFrame(double timeMs, const std::vector<cv::Mat>& frameImages, uint64_t handNumber);

  HandPairState pair;
  int32_t word0 = 0;
  std::vector<float> values;
  double time = -1.0;
  int32_t handNumber = 0;
  std::vector<cv::Mat> images;
  std::vector<std::vector<cv::KeyPoint>> handKeypoints;
  std::vector<std::vector<cv::Point2f>> undistortedPoints;     // camera lists 1
  std::vector<std::vector<cv::Point2f>> handNormalizedPoints;  // camera lists 2
  int32_t cameraIndex = 0;
  int32_t word1 = 0;  // number of hand blobs of the current camera
  float score = 0.0f;
  std::vector<std::vector<cv::KeyPoint>> orderedKeypoints;   // camera lists 3
  std::vector<std::vector<cv::Point2f>> orderedUndistorted;  // camera lists 4
  std::vector<std::vector<cv::Point2f>> orderedNormalized;   // camera lists 5
  std::vector<bool> cameraUsed;
  std::vector<float> cameraErrors1;
  std::vector<float> cameraErrors2;
  std::vector<PoseVec7> cameraPoses1;
  std::vector<PoseVec7> cameraPoses2;
  std::vector<PoseVec7> cameraPoses3;
  std::vector<std::vector<int32_t>> ledIds;  // camera lists 6
  std::vector<std::map<int, int>> cameraMaps1;
  std::vector<std::map<int, int>> cameraMaps2;
  std::vector<int32_t> cameraValues;
  int32_t word3 = 0;
  std::vector<float> headPose;                                 // PoseVec7 of the headset
  std::vector<PoseVec7> cameraFromModel;                       // camera lists 7
  std::vector<std::map<int, ProjectedLed>> predictedLeds;      // camera maps 3
  std::vector<std::map<int, ProjectedLed>> predictedLedsCopy;  // camera maps 4
  std::vector<std::vector<float>> cameraScales;
  std::vector<std::vector<int32_t>> cameraLists8;
  std::vector<std::vector<int32_t>> cameraLists9;
  std::vector<CameraGroupRecord> cameraGroups;
  std::vector<std::map<int, int>> cameraMaps5;
  std::vector<float> cameraErrors3;
  HandState state;
  bool regionsOverlap = false;

  // Blob ordering of the frame's camera (cameraIndex): key points, camera lists 1 and 2 into
  // camera lists 3, 4 and 5, around the LED ring or along the principal axis. Nothing happens
  // when the camera's three lists differ in length or hold fewer than minCount entries.
  void OrderBlobs(int minCount);
  // True when the points lie on a ring (radius deviation finite and at most maxDeviation) and the
  // ring order was written.
  bool OrderBlobsOnRing(float maxDeviation);
  // Rotates camera lists 3, 4 and 5 to start with the run of runLength entries whose key-point
  // sizes sum largest.
  void RotateToBrightestRun(int runLength);
  // This hand frame (hand number 1 or 2) becomes `frame` with only the hand's blobs: per camera
  // its key points, undistorted pixels, normalised points and classes (camera lists 8); the hand
  // state, recent-pose flag, camera-from-model poses and projected LEDs of the hand. The camera
  // with most hand blobs is chosen, or with `tracking` the reference camera when it is set (an
  // unset one, -1, becomes the chosen camera).
  void AssembleHand(const TrackingFrame& frame, int& referenceCamera, bool tracking);
};

// The result of one pose-recovery path for one hand.
struct HandRecoveryResult {
  int32_t hand = -1;
  double frameTime = -1.0;
  int32_t camera = 0;
  std::vector<cv::Mat> images;
  PoseVec7 headPose = IdentityPoseVec7();
  std::vector<std::vector<cv::Point2f>> normalizedPoints =
      std::vector<std::vector<cv::Point2f>>(kCameraSlots);
  std::vector<std::vector<cv::KeyPoint>> keypoints =
      std::vector<std::vector<cv::KeyPoint>>(kCameraSlots);
  std::vector<std::vector<cv::Point2f>> undistortedPoints =
      std::vector<std::vector<cv::Point2f>>(kCameraSlots);
  std::vector<std::vector<PoseVec7>> worldPoses = std::vector<std::vector<PoseVec7>>(kCameraSlots);
  std::vector<std::vector<PoseVec7>> handCameraPoses =
      std::vector<std::vector<PoseVec7>>(kCameraSlots);
  std::vector<std::vector<int32_t>> ledIds = std::vector<std::vector<int32_t>>(kCameraSlots);
  std::vector<float> cameraErrors = std::vector<float>(kCameraSlots, FLT_MAX);
  bool valid = false;
};

// The input of one identification run.
struct IdIdentifyInput {
  std::vector<std::vector<Eigen::Vector2d>> normalizedPoints;
  std::vector<std::vector<Eigen::Vector2d>> pixelPoints;
  bool hasPrior = false;
  Eigen::Matrix3d priorRotation = Eigen::Matrix3d::Identity();
  std::shared_ptr<PreIntegrationMeasurement> preintegration;  // shared, not copied
  std::vector<cv::Mat> images;
  uint64_t timeMs = 0;
};

}  // namespace tamo_hand
