// A rendered controller scene for the pose-recovery tests: a hand's LED model (as the calibration
// bundle returns it, moved inwards along the normals) seen by the headset cameras at a known pose,
// turned into blob observations, projected-LED predictions from a perturbed pose, and IMU
// windows from the simulated controller motion.
#pragma once

#include <cstdint>
#include <map>
#include <opencv2/core.hpp>
#include <vector>

#include "common/equidistant_camera.h"
#include "core/hand_calib_config.h"
#include "core/pose_math.h"
#include "core/tracking_records.h"
#include "sim/controller_motion.h"

namespace engine_test {

// The test calibration with its cameras and both hands' LED models.
struct HandScene {
  HandScene();  // loads tests/data/head.yaml and the two hand templates

  tamo_hand::HandCalibConfig calib;
  std::vector<cv::Point3d> ledPoints[2];  // per hand index, LED id n at n-1
  std::vector<cv::Point3d> ledNormals[2];
  std::vector<tamo_hand::common::EquidistantCamera> cameras;  // cameras 0 and 1
  std::vector<tamo_hand::QuatTransformation> T_B_C;           // headset body from camera
  tamo_hand::QuatTransformation T_B_GP[2];                    // controller body from LED model
  std::vector<float> gravity{9.8015f, 0.0f, 0.0f};

  // LED-model pose in camera c for a hand (1 or 2) at T_W_H while the headset is at T_W_B.
  tamo_hand::QuatTransformation CameraFromModel(int hand, int camera,
                                                const tamo_hand::QuatTransformation& T_W_B,
                                                const tamo_hand::QuatTransformation& T_W_H) const;
  // The controller body pose in the world that puts the LED model at T_C_GP in camera c.
  tamo_hand::QuatTransformation HandFromCameraPose(
      int hand, int camera, const tamo_hand::QuatTransformation& T_W_B,
      const tamo_hand::QuatTransformation& T_C_GP) const;
};

// How a hand is rendered into a frame.
struct RenderOptions {
  double pixelNoise = 0.0;      // standard deviation of the blob centres, pixels
  std::vector<int> droppedIds;  // LEDs that give no blob
  int strays = 0;               // extra blobs per camera, away from the hand's LEDs
  float blobSize = 5.0f;        // key point diameter, pixels
  int label = -1;               // label of the hand's blobs; -1: hand number - 1
  int strayLabel = 6;
  // The prediction's error: the predicted pose is the true one turned by this angle about a fixed
  // axis and shifted by this distance (in the LED-model frame).
  double predictionOffset = 0.0;  // metres
  double predictionAngleDeg = 0.0;
  uint64_t seed = 1;
};

// What was rendered, per camera: the LED id of each blob added (0 for a stray).
struct RenderTruth {
  std::vector<std::vector<int>> blobIds;
  std::vector<tamo_hand::QuatTransformation> T_C_GP;     // true pose per camera
  std::vector<tamo_hand::QuatTransformation> predicted;  // predicted pose per camera
};

// A frame for the two cameras with empty lists and black images.
tamo_hand::TrackingFrame EmptyFrame(double timeMs);

// Adds a hand's blobs, predicted poses and projected-LED maps to every camera of the frame. An
// LED is seen when it lies in front of the camera, inside the image and faces the camera.
RenderTruth RenderHand(const HandScene& scene, tamo_hand::TrackingFrame& frame, int hand,
                       const tamo_hand::QuatTransformation& T_W_B,
                       const tamo_hand::QuatTransformation& T_W_H,
                       const RenderOptions& options = {});

// The projected-LED map of one hand and camera for a pose of the LED model in that camera.
std::map<int, tamo_hand::ProjectedLed> ProjectLeds(const HandScene& scene, int hand, int camera,
                                                   const tamo_hand::QuatTransformation& T_C_GP);

// A one-hand frame as the tracking step hands it to the optimiser: the hand rendered into both
// cameras (camera `camera`'s blobs and true LED ids as the hand's key points), the headset pose,
// and a hand state at the input pose with the IMU samples since prevMs (none when prevMs < 0).
tamo_hand::TrackingFrame HandFrame(const HandScene& scene, int hand, double timeMs,
                                   const tamo_hand::QuatTransformation& T_W_B,
                                   const tamo_hand::QuatTransformation& T_W_H,
                                   const tamo_hand::QuatTransformation& inputPose,
                                   const std::vector<tamo_hand::ImuFrame>& imu, double prevMs,
                                   const RenderOptions& options = {}, int camera = 0);

// Controller IMU samples of the simulated motion in [t0Ms, t1Ms] at rateHz, as the engine keeps
// them (time in milliseconds, specific force and angular rate in body axes).
std::vector<tamo_hand::ImuFrame> ImuSamples(const orvel::sim::ControllerMotion& motion, int hand,
                                            double t0Ms, double t1Ms, double rateHz = 1000.0);

// World pose of a simulated body.
tamo_hand::QuatTransformation PoseOf(const orvel::sim::BodyState& s);

// A fixed headset pose whose camera 0 looks at the simulated hand's LED face from about `distance`
// metres (the hand's mean position over the first `seconds`).
tamo_hand::QuatTransformation HeadsetFacingHand(const HandScene& scene,
                                                const orvel::sim::ControllerMotion& motion,
                                                int hand, double distance, double seconds = 4.0);

// Angle in degrees between two rotations.
double RotationErrorDeg(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b);

}  // namespace engine_test
