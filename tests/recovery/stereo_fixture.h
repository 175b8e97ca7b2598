// Rendered two-camera frames of lost controllers for the stereo recovery tests and benchmarks: the
// hand scene's controllers seen by both headset cameras, their blobs labelled as the detector
// stage leaves them, and the orientation that each hand's IMU kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "recovery_fixture.h"

namespace recovery_test {

// How a lost hand is rendered: at most keepLeds LEDs (0: every LED that faces camera 0 within
// 80 degrees) and `strays` extra blobs per camera carrying the hand's label.
struct StereoOptions {
  int keepLeds = 0;
  int strays = 0;
};

// A fixed headset pose away from the world origin, so that the world pose's chain is exercised.
inline tamo_hand::QuatTransformation Headset() {
  return tamo_hand::QuatTransformation(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 1.0, -0.1).normalized())),
      Eigen::Vector3d(0.3, 1.6, -0.2));
}

// The orientation the IMU kept: the true one turned by `errorDeg` about a fixed axis.
inline tamo_hand::PoseVec7 KeptCameraInHand(const tamo_hand::QuatTransformation& T_C0_GP,
                                            double errorDeg) {
  const tamo_hand::QuatTransformation turn(
      Eigen::Quaterniond(
          Eigen::AngleAxisd(errorDeg * M_PI / 180.0, Eigen::Vector3d(1.0, -0.5, 0.3).normalized())),
      Eigen::Vector3d::Zero());
  return tamo_hand::TransformationToPoseVec7((T_C0_GP * turn).Inverse());
}

// LEDs that face camera 0 within 80 degrees give blobs; grazing ones are dropped in both cameras.
inline std::vector<int> GrazingIds(int hand, const tamo_hand::QuatTransformation& T_W_B,
                                   const tamo_hand::QuatTransformation& T_W_H) {
  std::vector<int> dropped;
  const auto seen =
      engine_test::ProjectLeds(Scene(), hand, 0, Scene().CameraFromModel(hand, 0, T_W_B, T_W_H));
  for (int id = 1; id <= int(Scene().ledPoints[hand - 1].size()); ++id) {
    if (!seen.count(id) || seen.at(id).viewAngle < 100.0f) dropped.push_back(id);
  }
  return dropped;
}

struct Stereo {
  tamo_hand::TrackingFrame frame = engine_test::EmptyFrame(1000.0);
  tamo_hand::QuatTransformation T_W_H[2];
};

// Renders hand `hand` at T_C0_GP (camera 0) into both cameras of the frame; its blobs get `label`.
inline void AddHand(Stereo& s, int hand, const tamo_hand::QuatTransformation& T_C0_GP, int label,
                    double imuErrorDeg, uint64_t seed, const StereoOptions& options = {}) {
  const tamo_hand::QuatTransformation T_W_B = Headset();
  s.T_W_H[hand - 1] = Scene().HandFromCameraPose(hand, 0, T_W_B, T_C0_GP);
  engine_test::RenderOptions o;
  o.pixelNoise = 0.2;
  o.label = label;
  o.seed = seed;
  o.predictionOffset = 0.05;  // the stale prediction of a lost hand
  o.predictionAngleDeg = 20.0;
  o.droppedIds = GrazingIds(hand, T_W_B, s.T_W_H[hand - 1]);
  int kept = int(Scene().ledPoints[hand - 1].size() - o.droppedIds.size());
  for (int id = int(Scene().ledPoints[hand - 1].size());
       id >= 1 && options.keepLeds > 0 && kept > options.keepLeds; --id) {
    if (std::find(o.droppedIds.begin(), o.droppedIds.end(), id) != o.droppedIds.end()) continue;
    o.droppedIds.push_back(id);
    --kept;
  }
  o.strays = options.strays;
  o.strayLabel = label;
  engine_test::RenderHand(Scene(), s.frame, hand, T_W_B, s.T_W_H[hand - 1], o);
  s.frame.headPose = tamo_hand::TransformationToPoseVec7(T_W_B);
  s.frame.pair.handStates[hand - 1] = tamo_hand::HandState(1000.0, hand);
  s.frame.pair.handStates[hand - 1].cameraInHand = KeptCameraInHand(T_C0_GP, imuErrorDeg);
}

// A per-hand frame of one lost hand, as the identification driver hands it to the recovery.
inline Stereo OneHandFrame(int hand, const tamo_hand::QuatTransformation& T_C0_GP,
                           double imuErrorDeg, uint64_t seed = 1,
                           const StereoOptions& options = {}) {
  Stereo s;
  AddHand(s, hand, T_C0_GP, hand - 1, imuErrorDeg, seed, options);
  s.frame.handNumber = hand;
  s.frame.state = s.frame.pair.handStates[hand - 1];
  for (int c = 0; c < 2; ++c) {
    s.frame.handNormalizedPoints[c].clear();
    for (const auto& b : s.frame.pair.observations[c])
      s.frame.handNormalizedPoints[c].push_back(b.normalizedPoint);
  }
  return s;
}

// Both hands lost, each inside its own controller box of both cameras (hand 1 in the first box,
// label 4; hand 2 in the second, label 5), their LED faces turned differently.
inline Stereo TwoHandFrame(const Eigen::Vector3d& left, const Eigen::Vector3d& right,
                           const StereoOptions& options = {}) {
  Stereo s;
  AddHand(s, 1, FacingCamera(left, 25.0, Eigen::Vector3d(0.3, 1.0, 0.2)), 4, 3.0, 11, options);
  AddHand(s, 2, FacingCamera(right, 25.0, Eigen::Vector3d(-1.0, 0.2, 0.4)), 5, 3.0, 12, options);
  for (int c = 0; c < 2; ++c)
    s.frame.pair.regions[c].assign(2, tamo_hand::HandleRegion{0.9f, 0, 0, 10, 10});
  return s;
}

}  // namespace recovery_test
