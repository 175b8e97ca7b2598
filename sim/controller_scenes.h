// Named, seeded controller scenes for the optical controller tracking: both hand controllers and
// the headset on analytic trajectories, the controllers' LEDs rendered into the two tracking
// cameras through the fisheye model, the controllers' raw IMU counts from the same trajectories,
// and the truth of every drawn spot. Time 0 is the start of the scene; camera frames and IMU
// samples come at fixed rates on that one clock.
#pragma once

#include <Eigen/Geometry>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/hand_calib_config.h"
#include "sim/camera_device.h"
#include "sim/controller_motion.h"
#include "sim/led_spot_renderer.h"

namespace orvel::sim {

// The headset's two tracking cameras (T_world_cam holds the camera's pose in the headset body)
// and both controllers' LED models with the model's pose in the controller body.
struct ControllerRig {
  SpotCamera cameras[2];
  std::vector<Eigen::Vector3d> points[2], normals[2];  // left first, LED id k + 1 at index k
  Eigen::Isometry3d T_body_model[2] = {Eigen::Isometry3d::Identity(),
                                       Eigen::Isometry3d::Identity()};
};
ControllerRig RigFromCalibration(const tamo_hand::HandCalibConfig& calib);
// Gives camera `camera` of the rig the lens of a headset calibration: K (3 x 3) and the four
// fisheye coefficients D, CV_64F, as the headset's calibration document holds them.
void SetCameraLens(ControllerRig& rig, int camera, const cv::Mat& K, const cv::Mat& D);

// Depth of an LED's light centre below the position its template file gives, along the LED's
// outward normal (metres).
constexpr double kLedLightCentreDepth = 0.0009;
// The rig read by the simulator itself from a headset file and the two hand template files (the
// cameras' lenses and poses, each LED at its light centre, the model's pose in the controller
// body), independently of the engine's reader. Throws std::runtime_error naming the file and key
// that could not be read.
ControllerRig RigFromTemplateFiles(const std::string& headFile, const std::string& leftFile,
                                   const std::string& rightFile);

// A span during which a controller's LEDs are hidden from both cameras.
struct Occlusion {
  int hand = 1;
  double start = 0, end = 0;  // seconds
};

struct ControllerScene {
  std::string name;
  std::string description;
  double seconds = 4.0;
  double frameRate = 30.0;          // camera frames per second
  double imuRate = 250.0;           // IMU samples per second and controller
  ControllerMotion::Path paths[3];  // left, right, head
  bool active[2] = {true, true};    // a silent controller sends no sample and shows no LED
  std::vector<Occlusion> occlusions;
  int distractors = 0;            // stray spots per camera, at fixed places
  bool flicker = false;           // strays shown in about half the frames
  int edgeSpots = 0;              // spots per camera whose centre lies on the image border
  double pixelNoise = 2.0;        // grey-level noise of the background
  double maxViewAngleDeg = 89.5;  // LEDs seen more obliquely than this are not drawn
  // Each controller's body (the sphere round its LED ring) hides the other controller's LEDs
  // behind it.
  bool bodiesOcclude = false;
  uint64_t seed = 1;
};

// The eight scenes: static, slow, fast, occlusion, hands_close, one_controller, clutter,
// head_motion.
std::vector<ControllerScene> ControllerScenes();
// Scenes of lost controllers: lost_one (left hidden 0.3 s), lost_one_long (left hidden 1.5 s),
// lost_both (both hidden 1 s, held at clearly different orientations), all back in view of both
// cameras; lost_one_edge (left hidden 0.3 s at the left edge of the view, back where camera 0
// alone sees it).
std::vector<ControllerScene> LostControllerScenes();
// Crossing scenes: the left controller held still, the right one sweeping sideways behind it at
// a peak speed (m/s), one of them shown only from shortly before the first crossing (1 s), so
// that it is still searching while the other, tracked, passes behind or in front of it; 3 s in
// all, each body hiding the other's LEDs.
struct CrossingCase {
  double speed = 0.5;    // m/s at the crossing
  int trackedFirst = 2;  // the hand shown from the start; the other appears 0.1 s before
  uint64_t seed = 20240917;
};
ControllerScene CrossingScene(const CrossingCase& c);
std::vector<CrossingCase> CrossingCases();

// The scene of that name among both lists; throws std::invalid_argument for an unknown one.
ControllerScene FindControllerScene(const std::string& name);

// One drawn spot with its truth; hand 0 and LED id 0 for a stray spot.
struct SceneSpot {
  int camera = 0;
  int hand = 0;
  int ledId = 0;
  cv::Point2d pixel;
  Eigen::Vector2d normalized = Eigen::Vector2d::Zero();  // x / z, y / z in the camera frame
};

struct SceneFrame {
  double t = 0;  // seconds
  uint64_t index = 0;
  std::vector<cv::Mat> images;  // four slots, 640 x 480: the two cameras, then two black
  std::vector<SceneSpot> spots;
};

// The events of a scene in time order: IMU samples of the active controllers and camera frames
// (a frame before the samples of the same instant).
struct SceneEvent {
  enum Kind { kFrame, kImu } kind = kFrame;
  double t = 0;        // seconds
  int hand = 0;        // IMU sample: 1 or 2
  uint64_t index = 0;  // per kind (and hand)
};

class ControllerScenePlayer {
 public:
  // With `headset`, the scene plays in front of a headset moving along it, in its room
  // (ControllerMotion::CarryWith): the cameras follow that headset.
  ControllerScenePlayer(ControllerScene scene, ControllerRig rig,
                        std::shared_ptr<const Trajectory> headset = nullptr);

  const ControllerScene& scene() const { return scene_; }
  const ControllerRig& rig() const { return rig_; }
  const ControllerMotion& motion() const { return motion_; }
  std::vector<SceneEvent> Events() const;

  BodyState Hand(int hand, double t) const { return motion_.Hand(hand, t); }
  BodyState Head(double t) const { return motion_.Head(t); }
  bool Visible(int hand, double t) const;
  // A camera's pose in the world at time t.
  Eigen::Isometry3d CameraPose(int camera, double t) const;
  // The controller's LED-model pose in the world.
  Eigen::Isometry3d ModelPose(int hand, double t) const;

  // The raw IMU counts of sample `index` of a controller (seeded noise of the scene).
  ControllerImuCounts ImuCounts(int hand, double t, uint64_t index) const;
  // The spots of both controllers (hidden ones left out) and the strays, without the images.
  std::vector<SceneSpot> Spots(double t, uint64_t index) const;
  // With `tableNoise`, the images' noise comes from the cheap table (SpotRenderOptions), as for
  // frames rendered live; the scenes' stored figures were made without it.
  SceneFrame Render(double t, uint64_t index, bool tableNoise = false) const;

 private:
  std::vector<SpotController> Controllers(double t) const;
  SceneFrame Draw(double t, uint64_t index, bool images, bool tableNoise) const;
  // Whether the body of another drawn controller lies between the camera and the spot's LED.
  bool Hidden(const SpotTruth& s, const Eigen::Isometry3d& T_cam_world,
              const std::vector<SpotController>& controllers, double t) const;

  ControllerScene scene_;
  ControllerRig rig_;
  ControllerMotion motion_;
  std::vector<cv::Point2d> strays_[2];
};

// The headset's stereo camera with the controllers on the odd frames (the frames whose pairs go
// to controller tracking): a frame at host time hostNs shows the scene at (hostNs - startNs) as
// the LEDs on a dark background; even frames come from `evenFrames` (black when null). The
// scene's paths are periodic, so it plays on past its length.
class ControllerStereoSource final : public StereoImageSource {
 public:
  ControllerStereoSource(std::shared_ptr<const ControllerScenePlayer> player, int64_t startNs,
                         std::shared_ptr<StereoImageSource> evenFrames);
  void Render(uint32_t frameNumber, int64_t hostNs, int width, int height, uint8_t* left,
              uint8_t* right) override;

 private:
  std::shared_ptr<const ControllerScenePlayer> player_;
  int64_t startNs_;
  std::shared_ptr<StereoImageSource> even_;
  std::once_flag sizeWarning_;
};

}  // namespace orvel::sim
