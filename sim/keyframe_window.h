// Synthetic keyframe windows with ground truth for the mapping engine: keyframes taken along a
// smooth camera trajectory in a room of random landmarks, with seeded pose, point and pixel
// noise and injected outlier observations.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "orvelhmd_6dof/vslam_keyframe.h"
#include "sim/trajectory.h"

namespace orvel::sim {

// A head-like motion from sums of sinusoids: translation about a centre and yaw/pitch/roll
// (applied as R = Ry(yaw)·Rx(pitch)·Rz(roll) to a camera looking along the world's +z axis).
// Smooth to any order, so velocity, acceleration and angular rate are exact.
class SinusoidTrajectory : public Trajectory {
 public:
  struct Options {
    double duration = 30.0;
    Eigen::Vector3d centre{0.0, 0.0, -1.0};
    Eigen::Vector3d amplitude{0.45, 0.15, 0.30};        // m (a walk across a small room)
    Eigen::Vector3d frequency{0.23, 0.31, 0.17};        // Hz
    Eigen::Vector3d phase{0.0, 1.0, 2.0};               // rad
    Eigen::Vector3d angleAmplitudeDeg{20.0, 8.0, 3.0};  // yaw, pitch, roll
    Eigen::Vector3d angleFrequency{0.19, 0.27, 0.13};   // Hz
    Eigen::Vector3d anglePhase{0.5, 1.5, 2.5};          // rad
  };

  explicit SinusoidTrajectory(const Options& o) : o_(o) {}
  double Duration() const override { return o_.duration; }

  TrajectorySample At(double t) const override {
    t = std::clamp(t, 0.0, o_.duration);
    TrajectorySample s;
    s.t = t;
    for (int i = 0; i < 3; ++i) {
      const double w = 2.0 * M_PI * o_.frequency[i];
      const double arg = w * t + o_.phase[i];
      s.p_world_cam[i] = o_.centre[i] + o_.amplitude[i] * std::sin(arg);
      s.v_world[i] = o_.amplitude[i] * w * std::cos(arg);
      s.a_world[i] = -o_.amplitude[i] * w * w * std::sin(arg);
    }
    double angle[3], rate[3];
    for (int i = 0; i < 3; ++i) {
      const double w = 2.0 * M_PI * o_.angleFrequency[i];
      const double amp = o_.angleAmplitudeDeg[i] * M_PI / 180.0;
      angle[i] = amp * std::sin(w * t + o_.anglePhase[i]);
      rate[i] = amp * w * std::cos(w * t + o_.anglePhase[i]);
    }
    const Eigen::Matrix3d Ry = Eigen::AngleAxisd(angle[0], Eigen::Vector3d::UnitY()).matrix();
    const Eigen::Matrix3d Rx = Eigen::AngleAxisd(angle[1], Eigen::Vector3d::UnitX()).matrix();
    const Eigen::Matrix3d Rz = Eigen::AngleAxisd(angle[2], Eigen::Vector3d::UnitZ()).matrix();
    s.R_world_cam = Ry * Rx * Rz;
    // Body rate of R = Ry·Rx·Rz in camera axes.
    s.omega_cam = Rz.transpose() * Rx.transpose() * Eigen::Vector3d(0.0, rate[0], 0.0) +
                  Rz.transpose() * Eigen::Vector3d(rate[1], 0.0, 0.0) +
                  Eigen::Vector3d(0.0, 0.0, rate[2]);
    return s;
  }

 private:
  Options o_;
};

struct KeyframeWindowOptions {
  int keyframes = 10;
  double startTime = 0.5;  // s, time of the oldest keyframe on the trajectory
  double interval = 0.5;   // s between keyframes
  // Pinhole of the left rectified image.
  double fx = 270.0, fy = 270.0, cx = 320.0, cy = 240.0;
  int width = 640, height = 480;
  double minDepth = 0.4, maxDepth = 3.0;
  // Landmarks uniform in this box of the room (world frame, second axis down).
  Eigen::Vector3d roomMin{-1.0, -0.7, 0.2};
  Eigen::Vector3d roomMax{1.0, 0.7, 1.2};
  int landmarkCount = 40;
  size_t landmarksPerKeyframe = 30;
  int minTrack = 3;  // keyframes of the window that must see a landmark for it to be used
  // Every keyframe but the oldest (the window's fixed gauge, as after earlier runs) gets a pose
  // error of exactly this translation in a random direction and this rotation about a random
  // axis.
  double poseErrorTranslation = 0.02;  // m
  double poseErrorRotationDeg = 1.0;
  double pointNoise = 0.03;  // m, per axis (the tracker's landmark positions)
  // Share of landmarks that have been in the window long enough to be held fixed (a steady
  // window: they were refined by earlier runs, hence their smaller error). They pin the scale,
  // which projections alone leave free.
  double settledShare = 0.5;
  double settledPointNoise = 0.002;  // m, per axis
  int32_t settledAge = 19;           // becomes 20, the fixed age, in the next run
  double pixelNoise = 0.5;           // px, per axis
  double outlierRatio = 0.05;        // share of observations moved far off
  double outlierMinPx = 15.0, outlierMaxPx = 40.0;
  // IMU statistics written into every keyframe.
  double accVariance = 0.01;
  double quality = 1.0;
  bool stationary = false;
  uint32_t seed = 1;
};

struct KeyframeWindow {
  std::deque<VSLAM_Keyframe> window;
  std::vector<Eigen::Matrix4d> truePoses;             // camera to world, per keyframe
  std::map<uint64_t, Eigen::Vector3d> trueLandmarks;  // every landmark some keyframe observes
  std::set<std::pair<size_t, size_t>> outliers;       // (keyframe, observation index)
  // Ages to preload into the engine's landmarkAges for the settled landmarks.
  std::map<uint64_t, int32_t> landmarkAges;
};

inline Eigen::Matrix4d PoseOf(const TrajectorySample& s) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = s.R_world_cam;
  T.topRightCorner<3, 1>() = s.p_world_cam;
  return T;
}

// Translation (m) and rotation (rad) between two camera-to-world poses.
inline std::pair<double, double> PoseError(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  const double dt = (a.topRightCorner<3, 1>() - b.topRightCorner<3, 1>()).norm();
  const Eigen::Matrix3d dR = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
  return {dt, Eigen::AngleAxisd(dR).angle()};
}

inline KeyframeWindow MakeKeyframeWindow(const Trajectory& trajectory,
                                         const KeyframeWindowOptions& o) {
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  auto randomUnit = [&] {
    Eigen::Vector3d v(gauss(rng), gauss(rng), gauss(rng));
    return Eigen::Vector3d(v.normalized());
  };

  std::vector<Eigen::Vector3d> landmarks(static_cast<size_t>(o.landmarkCount));
  std::vector<Eigen::Vector3d> estimates(landmarks.size());
  std::vector<bool> settled(landmarks.size());
  for (size_t l = 0; l < landmarks.size(); ++l) {
    for (int i = 0; i < 3; ++i) {
      landmarks[l][i] = o.roomMin[i] + (o.roomMax[i] - o.roomMin[i]) * uni(rng);
    }
    settled[l] = uni(rng) < o.settledShare;
    const double noise = settled[l] ? o.settledPointNoise : o.pointNoise;
    estimates[l] = landmarks[l] + noise * Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng));
  }

  // Where each landmark projects in each keyframe (nothing when out of view or depth).
  std::vector<TrajectorySample> samples;
  for (int k = 0; k < o.keyframes; ++k)
    samples.push_back(trajectory.At(o.startTime + k * o.interval));
  std::vector<std::vector<std::optional<Eigen::Vector2d>>> pixel(samples.size());
  std::vector<int> track(landmarks.size(), 0);
  for (size_t k = 0; k < samples.size(); ++k) {
    const Eigen::Matrix3d R_cam_world = samples[k].R_world_cam.transpose();
    for (size_t l = 0; l < landmarks.size(); ++l) {
      const Eigen::Vector3d pc = R_cam_world * (landmarks[l] - samples[k].p_world_cam);
      std::optional<Eigen::Vector2d> uv;
      if (pc.z() >= o.minDepth && pc.z() <= o.maxDepth) {
        const Eigen::Vector2d p(o.fx * pc.x() / pc.z() + o.cx, o.fy * pc.y() / pc.z() + o.cy);
        if (p.x() >= 0 && p.y() >= 0 && p.x() < o.width && p.y() < o.height) uv = p;
      }
      if (uv) ++track[l];
      pixel[k].push_back(uv);
    }
  }

  // Like the tracker, each keyframe takes the longest-followed landmarks in view; a landmark is
  // kept only when at least minTrack keyframes of the window take it.
  std::vector<std::vector<size_t>> chosen(samples.size());
  std::vector<int> taken(landmarks.size(), 0);
  for (size_t k = 0; k < samples.size(); ++k) {
    for (size_t l = 0; l < landmarks.size(); ++l) {
      if (pixel[k][l] && track[l] >= o.minTrack) chosen[k].push_back(l);
    }
    std::stable_sort(chosen[k].begin(), chosen[k].end(),
                     [&](size_t a, size_t b) { return track[a] > track[b]; });
    if (chosen[k].size() > o.landmarksPerKeyframe) chosen[k].resize(o.landmarksPerKeyframe);
    std::sort(chosen[k].begin(), chosen[k].end());
    for (size_t l : chosen[k]) ++taken[l];
  }

  KeyframeWindow out;
  for (size_t k = 0; k < samples.size(); ++k) {
    const TrajectorySample& s = samples[k];
    const Eigen::Matrix4d truth = PoseOf(s);
    out.truePoses.push_back(truth);

    VSLAM_Keyframe kf;
    kf.timestamp = s.t;
    kf.accVariance = o.accVariance;
    kf.quality = o.quality;
    kf.stationary = o.stationary;
    kf.gyroMean = s.omega_cam.norm() * 180.0 / M_PI;
    kf.pose = truth;
    if (k > 0) {
      const Eigen::Matrix3d dR =
          Eigen::AngleAxisd(o.poseErrorRotationDeg * M_PI / 180.0, randomUnit()).matrix();
      kf.pose.topLeftCorner<3, 3>() = dR * truth.topLeftCorner<3, 3>();
      kf.pose.topRightCorner<3, 1>() += o.poseErrorTranslation * randomUnit();
    }
    for (size_t l : chosen[k]) {
      if (taken[l] < o.minTrack) continue;
      Eigen::Vector2d obs = *pixel[k][l] + o.pixelNoise * Eigen::Vector2d(gauss(rng), gauss(rng));
      if (uni(rng) < o.outlierRatio) {
        const double r = o.outlierMinPx + (o.outlierMaxPx - o.outlierMinPx) * uni(rng);
        const double a = 2.0 * M_PI * uni(rng);
        obs += r * Eigen::Vector2d(std::cos(a), std::sin(a));
        out.outliers.emplace(k, kf.observations.size());
      }
      const uint64_t id = 1000 + l;
      kf.landmarkIds.push_back(id);
      kf.points.push_back(estimates[l]);
      kf.observations.push_back(obs);
      out.trueLandmarks[id] = landmarks[l];
      if (settled[l]) out.landmarkAges[id] = o.settledAge;
    }
    out.window.push_back(std::move(kf));
  }
  return out;
}

}  // namespace orvel::sim
