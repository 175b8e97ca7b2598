// Rendered relocalisation scenes for the tracking tests and benchmarks: the simulated stereo rig
// in a seeded room, keyframe records made by the stereo frame pipeline (stereo depth, grid
// features, the rig's rectification), and query features as head tracking extracts them.
#pragma once

#include <Eigen/Geometry>
#include <cmath>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "orvelhmd_6dof/vslam_feature_config.h"
#include "orvelhmd_6dof/vslam_loop_closer.h"
#include "orvelhmd_6dof/vslam_stereo_camera.h"
#include "orvelhmd_6dof/vslam_stereo_frame.h"
#include "sim/room_scene.h"
#include "sim/stereo_renderer.h"
#include "sim/stereo_rig.h"

namespace orvel::test {

// Camera to world: heading yaw about the (downward) vertical, then pitch about the camera's x.
inline Eigen::Matrix4d CameraPose(double yaw, double pitch, const Eigen::Vector3d& p) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()))
                                .toRotationMatrix();
  T.topRightCorner<3, 1>() = p;
  return T;
}

// The pose moved by a translation and turned by an angle about an axis of the camera.
inline Eigen::Matrix4d Offset(const Eigen::Matrix4d& T, const Eigen::Vector3d& move,
                              double angleDeg, const Eigen::Vector3d& axis) {
  Eigen::Matrix4d d = Eigen::Matrix4d::Identity();
  d.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(angleDeg * M_PI / 180, axis.normalized()).toRotationMatrix();
  d.topRightCorner<3, 1>() = move;
  return T * d;
}

// The simulated rig (default calibration) in a room of the named sequences, and head tracking's
// camera model and feature configuration for it.
struct RenderedRoom {
  std::shared_ptr<const sim::StereoRig> rig;
  std::shared_ptr<const sim::StereoRenderer> renderer;
  std::unique_ptr<VSLAM_StereoCamera> camera;
  VSLAM_FeatureConfig config;

  explicit RenderedRoom(uint64_t seed) : RenderedRoom(sim::DefaultRoom(seed)) {}
  explicit RenderedRoom(const sim::SceneOptions& scene)
      : rig(std::make_shared<const sim::StereoRig>()),
        renderer(std::make_shared<const sim::StereoRenderer>(
            rig, std::make_shared<const sim::Scene>(scene), 1.5, scene.seed)),
        camera(std::make_unique<VSLAM_StereoCamera>(
            rig->Width(), rig->Height(), 0.3f, 3.0f, rig->BaselineM(), rig->K(0), rig->K(1),
            rig->D(0), rig->D(1), rig->R1(), rig->R2(), rig->P1(), rig->P2())) {}

  // Frames are posed by their left rectified camera: T_w_c (physical left camera) turned by the
  // rectification rotation R1.
  Eigen::Matrix4d RectifiedPose(const Eigen::Matrix4d& T_w_c) const {
    Eigen::Matrix3d R1;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) R1(r, c) = rig->R1().at<double>(r, c);
    Eigen::Matrix4d T = T_w_c;
    T.topLeftCorner<3, 3>() = T_w_c.topLeftCorner<3, 3>() * R1.transpose();
    return T;
  }

  // The stereo frame of the pair seen from T_w_c (left camera to world): equalised images, no
  // features yet. noiseKey selects the image noise.
  VSLAM_StereoFrame Frame(const Eigen::Matrix4d& T_w_c, uint64_t noiseKey) const {
    sim::TrajectorySample pose;
    pose.R_world_cam = T_w_c.topLeftCorner<3, 3>();
    pose.p_world_cam = T_w_c.topRightCorner<3, 1>();
    std::vector<uint8_t> left(static_cast<size_t>(rig->Width() * rig->Height()));
    std::vector<uint8_t> right(left.size());
    renderer->Render(pose, noiseKey, false, left.data(), right.data());
    VSLAM_StereoFrame frame(0.0, camera.get(), left.data(), right.data(), pose.R_world_cam);
    frame.pose = RectifiedPose(T_w_c);
    return VSLAM_StereoFrame(frame);  // owns its images
  }

  // A keyframe record as the tracker's reference frame gives it: ExtractStereoFeatures' grid
  // features with their stereo points. False when the frame is not valid or the loop closer
  // refuses the record.
  bool AddRecord(VSLAM_LoopCloser& lc, int32_t id, const Eigen::Matrix4d& T_w_c,
                 uint64_t noiseKey) const {
    VSLAM_StereoFrame frame = Frame(T_w_c, noiseKey);
    if (!ExtractStereoFeatures(frame, config)) return false;
    return lc.AddKeyframe(id, frame.keypoints, frame.descriptors, frame.points, frame.hasDepth,
                          frame.pose);
  }

  struct Features {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
  };
  // What a relocalisation attempt extracts: the detector on the frame's equalised left image.
  Features Query(const Eigen::Matrix4d& T_w_c, uint64_t noiseKey) const {
    const VSLAM_StereoFrame frame = Frame(T_w_c, noiseKey);
    Features f;
    config.detector->detectAndCompute(frame.left, cv::noArray(), f.keypoints, f.descriptors);
    return f;
  }
};

inline double TranslationError(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  return (a.topRightCorner<3, 1>() - b.topRightCorner<3, 1>()).norm();
}
inline double RotationErrorDeg(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  return Eigen::AngleAxisd(a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>()).angle() *
         180.0 / M_PI;
}
inline Eigen::Matrix4d ToEigen(const cv::Mat& m) {
  Eigen::Matrix4d e;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) e(r, c) = m.at<double>(r, c);
  return e;
}

}  // namespace orvel::test
