// The engine end to end on a named controller scene: IMU samples and camera frames fed through
// the engine object in time order on one thread, with exact head poses and region boxes from the
// truth (or from the shipped detector), and what came out measured against the truth.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/controller_scenes.h"

namespace orvel::test::e2e {

struct RunOptions {
  bool shippedModel = false;  // region boxes from the shipped detector instead of the truth
  bool baselines = false;     // also time the threshold + components pass and solvePnP
  double seconds = -1;        // shorter than the scene when positive
  bool recovery = true;       // false: lost hands come back through identification alone
  // The rig the scene is drawn with (the calibration's, read by the engine's reader, when null).
  const orvel::sim::ControllerRig* rig = nullptr;
};

// Mean, 95th percentile and maximum of a list (all 0 for an empty list).
struct Figures {
  double mean = 0, p95 = 0, max = 0;
  size_t count = 0;
};
Figures Summarise(std::vector<double> values);

struct StageTime {
  double totalMs = 0;
  int calls = 0;
};

struct SceneRun {
  std::string scene;
  int frames = 0;
  // Per hand: the engine status after each camera frame, and whether the hand was drawn.
  std::vector<int> status[2];
  std::vector<bool> visible[2];
  // Both hands: tracked pose errors of the results the engine takes as measurements (hand
  // tracking after the frame, score 0.1 or more, not lost), and the fused IMU-rate pose errors of
  // samples reported as tracking.
  std::vector<double> trackedMm, trackedDeg, imuMm, imuDeg;
  // LED ids the engine reported (the reference camera's marks): right, wrong hand, and others
  // (a wrong LED of the right hand, a stray, or no spot near the point).
  int marks = 0, rightIds = 0, wrongHand = 0;
  std::vector<std::string> wrongIds;  // one line per wrong id (the first 20)
  // Frames from the first frame at which the hand searches to the first frame after which it is
  // tracking (-1: never).
  int firstTrack[2] = {-1, -1};
  // Per hand and camera frame: the score of the hand's result (0 when the driver did not run).
  std::vector<float> score[2];
  // Per occlusion of the scene: frames from the first frame after it to the first frame after
  // which the hand is tracking with a confirmed pose (score 0.6 or more) (-1: never within the
  // scene).
  std::vector<int> reacquire;
  // Per occlusion: mean position (mm) and rotation (degrees) error of the first kFirstPoses
  // confirmed poses of the hand from its re-acquisition on (-1: none).
  std::vector<double> firstPosesMm, firstPosesDeg;
  // Per hand: frames whose confirmed pose of the hand lies nearer the other controller than its
  // own (hand swaps).
  int swapFrames[2] = {0, 0};
  // Per hand: frames after which the hand is tracking with a measurement (score 0.1 or more)
  // nearer the other controller than its own, and the largest error of those measurements (mm).
  int nearOtherFrames[2] = {0, 0};
  double worstTrackedMm[2] = {0, 0};
  // Per hand: camera frames in which the hand shows at least five LEDs to a camera, and those of
  // them after which it is tracking.
  int showingFrames[2] = {0, 0}, trackedShowingFrames[2] = {0, 0};
  // Per hand: the error (mm) of its last tracked measurement against its own controller and
  // against the other one (-1: none).
  double lastTrackedMm[2] = {-1, -1}, lastTrackedOtherMm[2] = {-1, -1};
  // The recovery dispatch's counts over the run: calls per path (two-hand, single-camera
  // two-hand, one-hand, single-camera one-hand), hands regained per path and hand, and
  // three-point initialisations per hand.
  int recoveryCalls[4] = {0, 0, 0, 0};
  int regained[4][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
  int threePointStarts[2] = {0, 0};
  // How far the fused IMU-rate positions of tracked hands lag the truth (ms): the median over the
  // samples moving faster than 0.1 m/s of the time shift of the truth along its velocity that
  // the sample's error amounts to (0 with none).
  double fusedLagMs = 0;
  size_t fusedLagSamples = 0;
  std::vector<double> frameMs, imuUs;
  std::vector<double> lockedMs;             // frames that found both hands tracking
  std::map<std::string, StageTime> stages;  // the engine's stage timers over this run
  // Baselines on the same frames.
  std::vector<double> componentsMs, pnpMs;
  std::vector<double> strapdownUs;  // a plain gyro and accelerometer integration step per sample
  std::vector<double> pnpMm, pnpDeg;
};

constexpr int kFirstPoses = 5;

SceneRun RunScene(const orvel::sim::ControllerScene& scene, const RunOptions& options = {});

// The rig of the simulator's calibration (sim/assets), read by the engine's reader.
const orvel::sim::ControllerRig& SimRig();
// The same files read by the simulator's own reader (LEDs at their light centres).
const orvel::sim::ControllerRig& TemplateRig();

}  // namespace orvel::test::e2e
