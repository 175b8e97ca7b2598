// The named controller scenes, their events in time order, rendered frames and IMU counts.
#include "sim/controller_scenes.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace orvel::sim {
namespace {

// Describes controller scenes as plain data, loads the camera and LED geometry they are seen with,
// and plays them as spots, images and IMU counts. The player joins a scene and a rig with a
// ControllerMotion and fixes the stray spots when it is built; after that its queries depend on
// the time and index passed in. Draw is the centre: it takes the visible controllers, projects
// their LEDs through both cameras, drops blocked ones, adds strays and renders on request. The
// stereo source at the end maps host time and frame numbers onto these calls.
constexpr int kWidth = 640, kHeight = 480;

Eigen::Isometry3d FromRowMajor(const std::vector<float>& m) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  // Twelve numbers are the top three rows of a 4x4 matrix, and a fourth row is ignored. A shorter
  // list gives the identity, not an error.
  if (m.size() < 12) return T;
  Eigen::Matrix3d R;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R(r, c) = m[size_t(4 * r + c)];
    T.translation()[r] = m[size_t(4 * r + 3)];
  }
  // Going through a unit quaternion removes the rounding of the float input. Isometry inverses
  // transpose the rotation, which is right only while it is orthonormal.
  T.linear() = Eigen::Quaterniond(R).normalized().toRotationMatrix();
  return T;
}

Eigen::Quaterniond AxisAngle(double angle, const Eigen::Vector3d& axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

// A body that stays where it is.
ControllerMotion::Path Still(const Eigen::Vector3d& centre, const Eigen::Quaterniond& base) {
  ControllerMotion::Path p;
  p.centre = centre;
  // These members have no defaults in Path, so each must be set here. Evaluate reads them all, the
  // axes too, even when the angles are zero.
  p.amplitude = p.frequency = p.phase = Eigen::Vector3d::Zero();
  p.base = base;
  p.axis1 = Eigen::Vector3d::UnitX();
  p.axis2 = Eigen::Vector3d::UnitY();
  p.angle1 = p.angle2 = p.frequency1 = p.frequency2 = 0;
  return p;
}

// The headset 1.6 m up (x up), looking along +z: the tracking cameras see the controllers held
// about 0.4 m in front and 0.18 m below the eyes, the LED rings turned towards the headset and
// tilted so that most LEDs face a camera.
ControllerMotion::Path Head() { return Still({1.6, 0.0, 0.0}, Eigen::Quaterniond::Identity()); }

ControllerMotion::Path HandAtRest(int hand, double sideOffset = 0.11, double depth = 0.40) {
  const double side = hand == 1 ? -1.0 : 1.0;
  // Read from the right: a half turn about x reverses y and z, then comes a pitch of -0.35 rad,
  // then a tilt of 0.25 rad that is mirrored between the hands.
  const Eigen::Quaterniond base = AxisAngle(0.25 * side, Eigen::Vector3d::UnitX()) *
                                  AxisAngle(-0.35, Eigen::Vector3d::UnitY()) *
                                  AxisAngle(M_PI, Eigen::Vector3d::UnitX());
  ControllerMotion::Path p = Still({1.42, side * sideOffset, depth}, base);
  // These axes have no effect while both angles are zero; they are set for scenes that later give
  // the path an angle.
  p.axis1 = Eigen::Vector3d(0.2, 1.0, 0.1);
  p.axis2 = Eigen::Vector3d(1.0, -0.1, 0.3);
  return p;
}

// Sweeps of the given size: translation amplitude per axis (m), turn amplitudes (rad) and a
// frequency scale around 0.4 Hz.
ControllerMotion::Path Sweeping(int hand, const Eigen::Vector3d& amplitude, double angle1,
                                double angle2, double hz) {
  ControllerMotion::Path p = HandAtRest(hand);
  // 1 for the left hand and 1.08 for the right, so the hands do not stay in step: at hz = 0.4
  // their y sweeps run at 0.4 and 0.432 Hz. The second turn below leaves k out and is common to
  // both.
  const double k = 1.0 + 0.08 * (hand - 1);
  p.amplitude = amplitude;
  p.frequency = Eigen::Vector3d(0.9, 1.0, 0.8) * hz * k;
  p.phase = Eigen::Vector3d(0.3, 1.1 + hand, 2.0);
  p.angle1 = angle1;
  p.angle2 = angle2;
  p.frequency1 = 0.95 * hz * k;
  p.frequency2 = 1.1 * hz;
  return p;
}

ControllerScene Base(const std::string& name, const std::string& description, uint64_t seed) {
  ControllerScene s;
  s.name = name;
  s.description = description;
  s.seed = seed;
  // The order left, right, head is the one the ControllerMotion constructor is given, so a hand's
  // path sits at hand - 1.
  s.paths[0] = HandAtRest(1);
  s.paths[1] = HandAtRest(2);
  s.paths[2] = Head();
  return s;
}

ControllerScene Slow(const std::string& name, const std::string& description, uint64_t seed) {
  ControllerScene s = Base(name, description, seed);
  for (int h = 1; h <= 2; ++h) {
    s.paths[h - 1] = Sweeping(h, Eigen::Vector3d(0.05, 0.06, 0.06), 0.45, 0.3, 0.4);
  }
  return s;
}

// The controllers' LEDs are seen up to grazing views: the tracking counts every LED that faces a
// camera at all as one it must find, so they are drawn up to 89.5 degrees and no dimmer than 40 %.
SpotRenderOptions SceneSpotOptions() {
  SpotRenderOptions o;
  o.maxViewAngleDeg = 89.5;
  o.minPeakFraction = 0.4;
  return o;
}

// The numbers of a matrix node ({rows, cols, data}) of a template file.
std::vector<double> ReadMatrix(const YAML::Node& root, const std::vector<std::string>& path,
                               const std::string& file, size_t count) {
  YAML::Node node = root;
  std::string at;
  for (const std::string& key : path) {
    at += (at.empty() ? "" : ".") + key;
    // The map test comes first because a key can be looked up only in a map. The message carries
    // the dotted path walked so far, such as camera.intrinsics.
    if (!node.IsMap() || !node[key]) throw std::runtime_error(file + ": no " + at);
    node.reset(node[key]);  // rebind; assignment would write into the tree
  }
  if (!node.IsMap() || !node["data"] || !node["data"].IsSequence()) {
    throw std::runtime_error(file + ": " + at + " has no data list");
  }
  std::vector<double> out;
  // An entry that is not a number throws a YAML exception here, which RigFromTemplateFiles turns
  // into a runtime_error.
  for (const YAML::Node& v : node["data"]) out.push_back(v.as<double>());
  // A count of 0 accepts any length, and the caller then checks the size itself.
  if (count > 0 && out.size() != count) {
    throw std::runtime_error(file + ": " + at + " holds " + std::to_string(out.size()) +
                             " numbers, not " + std::to_string(count));
  }
  return out;
}

// Narrows to float so that both rig loaders share one conversion; about seven significant digits
// survive.
Eigen::Isometry3d FromRowMajor(const std::vector<double>& m) {
  return FromRowMajor(std::vector<float>(m.begin(), m.end()));
}

}  // namespace

// Fails as a whole: a missing key, a short list or an unreadable file throws, and no partly filled
// rig is returned. The catch at the end rewraps YAML errors, while the runtime_errors thrown
// inside pass through unchanged.
ControllerRig RigFromTemplateFiles(const std::string& headFile, const std::string& leftFile,
                                   const std::string& rightFile) {
  ControllerRig rig;
  try {
    const YAML::Node head = YAML::LoadFile(headFile);
    const YAML::Node cameras = head["cameras"];
    if (!cameras || !cameras.IsSequence() || cameras.size() < 2) {
      throw std::runtime_error(headFile + ": fewer than two cameras");
    }
    for (int c = 0; c < 2; ++c) {
      const YAML::Node node = cameras[size_t(c)];
      const std::vector<double> in = ReadMatrix(node, {"camera", "intrinsics"}, headFile, 0);
      if (in.size() < 4) throw std::runtime_error(headFile + ": short intrinsics");
      const std::vector<double> d =
          ReadMatrix(node, {"camera", "distortion", "parameters"}, headFile, 0);
      if (d.size() < 4) throw std::runtime_error(headFile + ": short distortion");
      SpotCamera& cam = rig.cameras[c];
      cam.fx = in[0], cam.fy = in[1], cam.cx = in[2], cam.cy = in[3];
      for (int k = 0; k < 4; ++k) cam.k[k] = d[size_t(k)];
      cam.T_world_cam = FromRowMajor(ReadMatrix(node, {"T_B_C"}, headFile, 0));
    }
    const std::string files[2] = {leftFile, rightFile};
    for (int h = 0; h < 2; ++h) {
      const YAML::Node hand = YAML::LoadFile(files[h]);
      const std::vector<double> p = ReadMatrix(hand, {"gp", "models"}, files[h], 0);
      // The empty case must be refused here, because p.size() is the required count for the
      // normals below and 0 would switch that check off.
      if (p.empty() || p.size() % 3 != 0) {
        throw std::runtime_error(files[h] + ": gp.models is not a list of triples");
      }
      const std::vector<double> n = ReadMatrix(hand, {"gp", "models_norm"}, files[h], p.size());
      for (size_t i = 0; i + 2 < p.size(); i += 3) {
        const Eigen::Vector3d normal = Eigen::Vector3d(n[i], n[i + 1], n[i + 2]).normalized();
        // Moves the point inwards from the listed position, against the outward normal. The normal
        // has to be of unit length first, or the shift would not equal the depth.
        rig.points[h].push_back(Eigen::Vector3d(p[i], p[i + 1], p[i + 2]) -
                                kLedLightCentreDepth * normal);
        rig.normals[h].push_back(normal);
      }
      rig.T_body_model[h] =
          FromRowMajor(ReadMatrix(hand, {"imu_extrinsics", "T_B_GP"}, files[h], 0));
    }
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("controller rig: ") + e.what());
  }
  return rig;
}

// Tolerant where the template loader is strict: camera values that are absent or too short leave
// the SpotCamera defaults in place. LED positions are taken as they stand, with no shift along the
// normals.
ControllerRig RigFromCalibration(const tamo_hand::HandCalibConfig& calib) {
  ControllerRig rig;
  for (int c = 0; c < 2; ++c) {
    SpotCamera& cam = rig.cameras[c];
    if (size_t(c) < calib.cameraIntrinsics.size() &&
        calib.cameraIntrinsics[size_t(c)].size() >= 4) {
      const std::vector<float>& in = calib.cameraIntrinsics[size_t(c)];
      cam.fx = in[0], cam.fy = in[1], cam.cx = in[2], cam.cy = in[3];
    }
    if (size_t(c) < calib.cameraDistortion.size()) {
      const std::vector<float>& d = calib.cameraDistortion[size_t(c)];
      for (size_t k = 0; k < 4 && k < d.size(); ++k) cam.k[k] = d[k];
    }
    if (size_t(c) < calib.T_B_C.size()) cam.T_world_cam = FromRowMajor(calib.T_B_C[size_t(c)]);
  }
  for (int h = 0; h < 2; ++h) {
    const std::vector<float>& p = calib.ledModels[size_t(h)];
    const std::vector<float>& n = calib.ledNormals[size_t(h)];
    // Stops at the shorter list and drops an incomplete triple: seven numbers give two points.
    // Adding 2 to i, not subtracting it from the size, avoids unsigned wrap-around on an empty
    // list.
    for (size_t i = 0; i + 2 < p.size() && i + 2 < n.size(); i += 3) {
      rig.points[h].emplace_back(p[i], p[i + 1], p[i + 2]);
      rig.normals[h].emplace_back(n[i], n[i + 1], n[i + 2]);
    }
    if (size_t(h) < calib.T_B_GP.size())
      rig.T_body_model[h] = FromRowMajor(calib.T_B_GP[size_t(h)]);
  }
  return rig;
}

// K and D must hold doubles, since at<double> does not convert, and D needs at least four
// elements. The camera's pose is left as it was.
void SetCameraLens(ControllerRig& rig, int camera, const cv::Mat& K, const cv::Mat& D) {
  SpotCamera& cam = rig.cameras[camera];
  cam.fx = K.at<double>(0, 0), cam.fy = K.at<double>(1, 1);
  cam.cx = K.at<double>(0, 2), cam.cy = K.at<double>(1, 2);
  for (int k = 0; k < 4; ++k) cam.k[k] = D.at<double>(k);
}

std::vector<ControllerScene> ControllerScenes() {
  std::vector<ControllerScene> scenes;
  scenes.push_back(Base("static", "head and both controllers still", 11));

  scenes.push_back(Slow("slow", "sweeps of about 0.1 m and 30 degrees at 0.3 to 0.5 Hz", 12));

  ControllerScene fast =
      Base("fast", "up to 1.5 m/s and 8 rad/s; one 38 rad/s turn of the left hand", 13);
  fast.seconds = 5.0;
  for (int h = 1; h <= 2; ++h) {
    // The left hand's y sweep peaks at 2 pi * 2.05 * 0.09 = 1.16 m/s. The other axes and the right
    // hand's factor of 1.08 bring the total to about 1.5 m/s.
    fast.paths[h - 1] = Sweeping(h, Eigen::Vector3d(0.05, 0.09, 0.05), 0.55, 0.15, 2.05);
  }
  fast.paths[0].burstAxis = Eigen::Vector3d(0, 0, 1);
  fast.paths[0].burstStart = 3.0;
  fast.paths[0].burstDuration = 0.25;
  // A whole turn, so after the burst the hand has the orientation it would have had without one.
  fast.paths[0].burstAngle = 2 * M_PI;  // peak 1.5 * 2 pi / 0.25 s = 37.7 rad/s
  scenes.push_back(fast);

  ControllerScene occlusion = Slow("occlusion", "left hidden for 0.3 s, right for 1.5 s", 14);
  occlusion.seconds = 6.0;
  occlusion.occlusions = {{1, 1.5, 1.8}, {2, 3.0, 4.5}};
  scenes.push_back(occlusion);

  // Side by side, as close as hands can hold them: the LED rings (about 9 cm across) are 10 to
  // 14 cm apart centre to centre, so their bounding spheres never meet and the rings come within
  // about 1.3 cm of each other at 0.7 s and 3.6 s and part to about 5 cm at 2.1 s.
  ControllerScene close =
      Base("hands_close", "controllers side by side, their LED rings 1 to 5 cm apart, slow", 15);
  for (int h = 1; h <= 2; ++h) {
    ControllerMotion::Path& p = close.paths[h - 1];
    p = HandAtRest(h, 0.06, 0.40);
    p.amplitude = Eigen::Vector3d(0.01, 0.01, 0.0);  // the y offsets 10 to 14 cm apart
    p.frequency = Eigen::Vector3d(0.3, 0.35, 0.0);
    // Opposite phases make the hands approach and part symmetrically: their y distance is 0.12 -
    // 0.02 sin(2 pi 0.35 t), which is 0.10 m at 0.7 s and 0.14 m at 2.1 s.
    p.phase = Eigen::Vector3d(0.0, h == 1 ? 0.0 : M_PI, 0.0);
    p.angle1 = 0.15;
    p.frequency1 = 0.3;
  }
  scenes.push_back(close);

  ControllerScene one = Slow("one_controller", "left moves slowly, right silent", 16);
  // An inactive hand has neither LEDs in the frames nor IMU events, unlike an occluded one, whose
  // IMU goes on.
  one.active[1] = false;
  scenes.push_back(one);

  ControllerScene clutter =
      Slow("clutter", "8 flickering strays and 4 spots cut by the image edge", 17);
  clutter.distractors = 8;
  clutter.flicker = true;
  // Four spots put one on each border, since the player deals them out in turn. They do not
  // flicker.
  clutter.edgeSpots = 4;
  scenes.push_back(clutter);

  ControllerScene head =
      Base("head_motion", "headset turning at 1 to 2 rad/s, controllers still", 18);
  ControllerMotion::Path& hp = head.paths[2];
  hp.axis1 = Eigen::Vector3d::UnitX();  // yaw
  hp.axis2 = Eigen::Vector3d::UnitY();  // pitch
  hp.angle1 = 0.22;
  hp.frequency1 = 0.9;  // peak 1.24 rad/s
  hp.angle2 = 0.12;
  hp.frequency2 = 1.3;  // peak 0.98 rad/s
  scenes.push_back(head);
  return scenes;
}

std::vector<ControllerScene> LostControllerScenes() {
  std::vector<ControllerScene> scenes;
  ControllerScene one = Slow("lost_one", "left hidden for 0.3 s, slow sweeps", 21);
  one.seconds = 3.0;
  one.occlusions = {{1, 1.5, 1.8}};
  scenes.push_back(one);

  ControllerScene longer = Slow("lost_one_long", "left hidden for 1.5 s, slow sweeps", 22);
  longer.seconds = 4.5;
  longer.occlusions = {{1, 1.5, 3.0}};
  scenes.push_back(longer);

  // The hands at rest are tilted 0.25 rad to opposite sides; the right one is also turned 0.5 rad
  // about the headset's line of sight, so that each kept orientation fits one hand only.
  ControllerScene both = Slow("lost_both", "both hidden for 1 s, distinct orientations", 23);
  both.seconds = 4.0;
  // Multiplying from the left turns the hand about the world's z, which is the still headset's
  // line of sight. From the right it would turn about the controller's own z.
  both.paths[1].base = AxisAngle(0.5, Eigen::Vector3d::UnitZ()) * both.paths[1].base;
  both.occlusions = {{1, 1.5, 2.5}, {2, 1.5, 2.5}};
  scenes.push_back(both);

  // The left controller swings out to the left edge of the view, 0.2 m in front: hidden for
  // 0.3 s at the far end of the swing, it shows again where only camera 0 sees it.
  ControllerScene edge =
      Slow("lost_one_edge", "left hidden for 0.3 s, back where one camera sees it", 24);
  edge.seconds = 3.0;
  ControllerMotion::Path& left = edge.paths[0];
  // With the phase below, y = -0.326 + 0.216 cos(2 pi t / 3.6). It starts at -0.11, the usual rest
  // offset, is -0.513 when the hand is hidden at 1.5 s and -0.542 when it shows again at 1.8 s.
  left.centre = Eigen::Vector3d(1.42, -0.326, 0.2);
  left.amplitude = Eigen::Vector3d(0.0, 0.216, 0.0);
  left.frequency = Eigen::Vector3d(0.0, 1.0 / 3.6, 0.0);
  left.phase = Eigen::Vector3d(0.0, 0.5 * M_PI, 0.0);  // at rest at the start, y lowest at 1.8 s
  left.angle1 = left.angle2 = 0;
  edge.occlusions = {{1, 1.5, 1.8}};
  scenes.push_back(edge);
  return scenes;
}

std::vector<CrossingCase> CrossingCases() {
  std::vector<CrossingCase> cases;
  // Six cases: the right hand tracked first at three speeds, then the left.
  for (int first : {2, 1}) {
    for (double speed : {0.25, 0.5, 1.0}) cases.push_back({speed, first, 20240917});
  }
  return cases;
}

ControllerScene CrossingScene(const CrossingCase& c) {
  // Two decimals keep the three speeds apart, as in crossing_right_0.25.
  char name[64];
  std::snprintf(name, sizeof(name), "crossing_%s_%.2f", c.trackedFirst == 1 ? "left" : "right",
                c.speed);
  ControllerScene s = Base(name,
                           "right sweeps behind the still left; one hand shown from 0.1 s before "
                           "the first crossing, tracked while the other is",
                           c.seed);
  // The right controller 15 cm behind the left one, sweeping 0.22 m to each side of it along y
  // and crossing its line of sight, from +y to -y, at kCross.
  constexpr double kCross = 1.0, kAmplitude = 0.22;
  s.paths[0] = HandAtRest(1, 0.05, 0.40);
  ControllerMotion::Path& right = s.paths[1];
  // The negative offset puts the right hand at y = -0.05, the same as the left, so the centre of
  // its sweep lies behind the left controller.
  right = HandAtRest(2, -0.05, 0.55);
  // Peak speed is 2 pi hz times the amplitude and is reached mid-sweep, so c.speed is the speed at
  // the crossing itself. 0.5 m/s gives 0.36 Hz.
  const double hz = c.speed / (2 * M_PI * kAmplitude);
  right.amplitude = Eigen::Vector3d(0.0, kAmplitude, 0.0);
  right.frequency = Eigen::Vector3d(0.0, hz, 0.0);
  // Makes the sine's argument exactly pi at kCross, where the sine is zero and falling, whatever
  // the frequency.
  right.phase = Eigen::Vector3d(0.0, M_PI - 2 * M_PI * hz * kCross, 0.0);
  // The first hand is tracked within a few frames of the controllers' first samples, well before
  // the crossing; the scene runs on for the hands to be taken again once apart.
  s.seconds = kCross + 2.0;
  // 3 - trackedFirst is the other hand, hidden from the start until 0.9 s.
  s.occlusions = {{3 - c.trackedFirst, 0.0, kCross - 0.1}};
  s.bodiesOcclude = true;
  return s;
}

// Searches the two fixed lists. Crossing scenes are built from their case, so a name such as
// crossing_left_0.50 throws here.
ControllerScene FindControllerScene(const std::string& name) {
  for (ControllerScene& s : ControllerScenes()) {
    if (s.name == name) return s;
  }
  for (ControllerScene& s : LostControllerScenes()) {
    if (s.name == name) return s;
  }
  throw std::invalid_argument("no controller scene named " + name);
}

ControllerScenePlayer::ControllerScenePlayer(ControllerScene scene, ControllerRig rig,
                                             std::shared_ptr<const Trajectory> headset)
    : scene_(std::move(scene)),
      rig_(std::move(rig)),
      motion_(scene_.paths[0], scene_.paths[1], scene_.paths[2], [&] {
        // Reads scene_ and not the moved-from parameter. Members are initialised in declaration
        // order, so scene_ must be declared before motion_. The biases stay zero.
        ControllerImuErrors e;
        e.gyroNoise = 0.002;
        e.accelNoise = 0.02;
        e.seed = scene_.seed;
        return e;
      }()) {
  if (headset) motion_.CarryWith(std::move(headset));
  // Stray positions are drawn once per player, so they stay put from frame to frame and are the
  // same for every player of this seed.
  std::mt19937_64 gen(scene_.seed * 7919 + 13);
  std::uniform_real_distribution<double> ux(20, kWidth - 20), uy(20, kHeight - 20), u01(0, 1);
  for (int c = 0; c < 2; ++c) {
    // Distractors go in before the edge spots, and Draw relies on that order to tell them apart by
    // index.
    for (int k = 0; k < scene_.distractors; ++k) strays_[c].emplace_back(ux(gen), uy(gen));
    for (int k = 0; k < scene_.edgeSpots; ++k) {
      // Round the border: left, bottom, right, top.
      const double along = u01(gen);
      switch (k % 4) {
        case 0:
          strays_[c].emplace_back(0.0, 40 + along * (kHeight - 80));
          break;
        case 1:
          strays_[c].emplace_back(40 + along * (kWidth - 80), kHeight - 1.0);
          break;
        case 2:
          strays_[c].emplace_back(kWidth - 1.0, 40 + along * (kHeight - 80));
          break;
        default:
          strays_[c].emplace_back(40 + along * (kWidth - 80), 0.0);
          break;
      }
    }
  }
}

std::vector<SceneEvent> ControllerScenePlayer::Events() const {
  std::vector<SceneEvent> events;
  // Both ends are included: 5 s at 30 frames per second would give 151 frames. Times are computed
  // as i / rate, not summed, so rounding does not build up.
  const uint64_t frames = uint64_t(std::floor(scene_.seconds * scene_.frameRate)) + 1;
  for (uint64_t i = 0; i < frames; ++i) {
    events.push_back({SceneEvent::kFrame, double(i) / scene_.frameRate, 0, i});
  }
  const uint64_t samples = uint64_t(std::floor(scene_.seconds * scene_.imuRate)) + 1;
  for (int hand = 1; hand <= 2; ++hand) {
    if (!scene_.active[hand - 1]) continue;
    for (uint64_t i = 0; i < samples; ++i) {
      events.push_back({SceneEvent::kImu, double(i) / scene_.imuRate, hand, i});
    }
  }
  // At equal times the kind's enumerator value decides. What still ties keeps its insertion order,
  // so the left hand's sample comes before the right's.
  std::stable_sort(events.begin(), events.end(), [](const SceneEvent& a, const SceneEvent& b) {
    if (a.t != b.t) return a.t < b.t;
    return a.kind < b.kind;
  });
  return events;
}

bool ControllerScenePlayer::Visible(int hand, double t) const {
  if (!scene_.active[hand - 1]) return false;
  for (const Occlusion& o : scene_.occlusions) {
    // The start is included and the end is not: a hand hidden from 1.5 to 1.8 s is back at exactly
    // 1.8 s.
    if (o.hand == hand && t >= o.start && t < o.end) return false;
  }
  return true;
}

Eigen::Isometry3d ControllerScenePlayer::CameraPose(int camera, double t) const {
  // In the rig, T_world_cam is the camera's pose relative to the headset body. The head's pose in
  // front makes it a world pose.
  return BodyPose(motion_.Head(t)) * rig_.cameras[camera].T_world_cam;
}

Eigen::Isometry3d ControllerScenePlayer::ModelPose(int hand, double t) const {
  // Right to left: LED model axes into the controller's body axes, then body into world.
  return BodyPose(motion_.Hand(hand, t)) * rig_.T_body_model[hand - 1];
}

ControllerImuCounts ControllerScenePlayer::ImuCounts(int hand, double t, uint64_t index) const {
  // Encodes with the default intrinsics, so a reader must decode with the same K and B.
  return EncodeImu(motion_.Imu(hand, t, index));
}

std::vector<SpotController> ControllerScenePlayer::Controllers(double t) const {
  std::vector<SpotController> controllers;
  for (int hand = 1; hand <= 2; ++hand) {
    // A hidden controller is left out altogether, so it can neither show LEDs nor block the other
    // hand's in Hidden.
    if (!Visible(hand, t)) continue;
    SpotController c;
    c.hand = hand;
    c.points = rig_.points[hand - 1];
    c.normals = rig_.normals[hand - 1];
    c.T_world_model = ModelPose(hand, t);
    controllers.push_back(std::move(c));
  }
  return controllers;
}

// Treats the other controller as a sphere around the mean of its LEDs, and tests whether the ray
// from the camera to this LED passes through it. A controller's own body is not considered.
bool ControllerScenePlayer::Hidden(const SpotTruth& s, const Eigen::Isometry3d& T_cam_world,
                                   const std::vector<SpotController>& controllers, double t) const {
  // LED ids count from 1, so the point is at ledId - 1.
  const Eigen::Vector3d led =
      T_cam_world * ModelPose(s.hand, t) * rig_.points[s.hand - 1][size_t(s.ledId - 1)];
  const double range = led.norm();
  const Eigen::Vector3d ray = led / range;
  for (const SpotController& c : controllers) {
    if (c.hand == s.hand || c.points.empty()) continue;
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& p : c.points) centre += p;
    centre /= double(c.points.size());
    double radius = 0;
    for (const Eigen::Vector3d& p : c.points) radius = std::max(radius, (p - centre).norm());
    const Eigen::Vector3d body = T_cam_world * c.T_world_model * centre;
    const double along = body.dot(ray);
    // The sphere's centre must lie ahead of the camera, nearer than the LED, and closer to the ray
    // than the radius. With the LED at 0.55 m, a body 0.40 m along the ray and 0.03 m off it hides
    // the LED if its radius is 0.045 m.
    if (along > 0 && along < range && (body - along * ray).norm() < radius) return true;
  }
  return false;
}

// The spot list does not depend on images or tableNoise, so Spots and Render agree for the same t
// and index.
SceneFrame ControllerScenePlayer::Draw(double t, uint64_t index, bool images,
                                       bool tableNoise) const {
  SceneFrame frame;
  frame.t = t;
  frame.index = index;
  const std::vector<SpotController> controllers = Controllers(t);
  SpotRenderOptions options = SceneSpotOptions();
  // The scene's own limit replaces the 89.5 degrees set by SceneSpotOptions; the minimum peak
  // fraction stays.
  options.maxViewAngleDeg = scene_.maxViewAngleDeg;
  options.noiseSigma = scene_.pixelNoise;
  options.tableNoise = tableNoise;
  std::uniform_real_distribution<double> upeak(140, 230), usigma(0.8, 1.5);
  for (int cam = 0; cam < 2; ++cam) {
    // A copy, because its pose is overwritten with the world pose for this instant while the rig
    // keeps the pose relative to the headset.
    SpotCamera camera = rig_.cameras[cam];
    camera.T_world_cam = CameraPose(cam, t);
    const Eigen::Isometry3d T_cam_world = camera.T_world_cam.inverse();
    std::vector<Spot> spots;
    for (const SpotTruth& s : ProjectControllers(camera, cam, controllers, options)) {
      if (scene_.bodiesOcclude && Hidden(s, T_cam_world, controllers, t)) continue;
      SceneSpot out;
      out.camera = cam;
      out.hand = s.hand;
      out.ledId = s.ledId;
      out.pixel = s.spot.pixel;
      const Eigen::Vector3d p =
          T_cam_world * ModelPose(s.hand, t) * rig_.points[s.hand - 1][size_t(s.ledId - 1)];
      // x / z and y / z in the camera's axes, straight from the geometry with no lens model: an
      // LED at (0.04, -0.02, 0.40) gives (0.1, -0.05).
      out.normalized = p.head<2>() / p.z();
      frame.spots.push_back(out);
      spots.push_back(s.spot);
    }
    // Strays keep their size and brightness from frame to frame.
    std::mt19937_64 strayGen(scene_.seed * 31 + uint64_t(cam));
    for (size_t k = 0; k < strays_[cam].size(); ++k) {
      Spot spot;
      spot.pixel = strays_[cam][k];
      // Both values are drawn before the flicker test may skip the stray. A dark stray still uses
      // up its numbers, and those after it keep their brightness and size.
      spot.peak = upeak(strayGen);
      spot.sigma = usigma(strayGen);
      const bool edge = k >= size_t(scene_.distractors);
      // Bit 3 of the sum decides, and modulo 16 the factors are 1 and 7, so a stray is dark when
      // (index + 7k) mod 16 is 8 or more. Stray 0 shows in frames 0 to 7 and is dark in 8 to 15;
      // the others follow the same cycle, shifted.
      if (scene_.flicker && !edge && ((index * 2654435761u + k * 40503u) >> 3) % 2 == 1) continue;
      // The hand and LED id keep their defaults, as a stray belongs to no controller.
      SceneSpot out;
      out.camera = cam;
      out.pixel = spot.pixel;
      frame.spots.push_back(out);
      spots.push_back(spot);
    }
    if (images) {
      // index * 4 + cam gives every frame and camera its own noise seed, so a frame drawn again
      // comes out identical.
      frame.images.push_back(RenderSpotImage(kWidth, kHeight, spots, options,
                                             scene_.seed * 1000003 + index * 4 + uint64_t(cam)));
    }
  }
  // The two camera images come first and two black ones follow, so a rendered frame holds four.
  if (images) {
    frame.images.push_back(cv::Mat::zeros(kHeight, kWidth, CV_8UC1));
    frame.images.push_back(cv::Mat::zeros(kHeight, kWidth, CV_8UC1));
  }
  return frame;
}

std::vector<SceneSpot> ControllerScenePlayer::Spots(double t, uint64_t index) const {
  return Draw(t, index, /*images=*/false, /*tableNoise=*/false).spots;
}

SceneFrame ControllerScenePlayer::Render(double t, uint64_t index, bool tableNoise) const {
  return Draw(t, index, true, tableNoise);
}

ControllerStereoSource::ControllerStereoSource(std::shared_ptr<const ControllerScenePlayer> player,
                                               int64_t startNs,
                                               std::shared_ptr<StereoImageSource> evenFrames)
    : player_(std::move(player)), startNs_(startNs), even_(std::move(evenFrames)) {}

// Odd frame numbers show the controllers. Even ones go to the other source, or are black without
// one. Both buffers must hold width * height bytes.
void ControllerStereoSource::Render(uint32_t frameNumber, int64_t hostNs, int width, int height,
                                    uint8_t* left, uint8_t* right) {
  const size_t bytes = size_t(width) * size_t(height);
  if (frameNumber % 2 == 0) {
    if (even_) {
      even_->Render(frameNumber, hostNs, width, height, left, right);
    } else {
      std::memset(left, 0, bytes);
      std::memset(right, 0, bytes);
    }
    return;
  }
  if (width != kWidth || height != kHeight) {
    // Render may be called for many frames, so the message is printed once per source.
    std::call_once(sizeWarning_, [&] {
      std::fprintf(stderr,
                   "orvel-sim: controller frames of %dx%d requested, the controller rig "
                   "renders %dx%d; sending black\n",
                   width, height, kWidth, kHeight);
    });
    std::memset(left, 0, bytes);
    std::memset(right, 0, bytes);
    return;
  }
  // Subtracting as integers first keeps the nanoseconds that a large host time would lose as a
  // double. Times before the start show the scene at 0, and the motion runs on past the scene's
  // length.
  const double t = std::max(0.0, double(hostNs - startNs_) * 1e-9);
  // Odd numbers 1, 3, 5 become indices 0, 1, 2, so flicker and noise advance by one step per
  // controller frame.
  const SceneFrame frame = player_->Render(t, frameNumber / 2, /*tableNoise=*/true);
  uint8_t* out[2] = {left, right};
  for (int c = 0; c < 2; ++c) {
    const cv::Mat& image = frame.images[size_t(c)];
    // Copied row by row because a cv::Mat may pad its rows, while the output buffers are packed.
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(out[c] + size_t(y) * kWidth, image.ptr(y), kWidth);
  }
}

}  // namespace orvel::sim
