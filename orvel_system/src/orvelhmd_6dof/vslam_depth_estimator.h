// Depth refinement of far landmarks: triangulation of their pixel track over frames of known
// pose, fused with the stereo depth they started with.
#pragma once

#include <Eigen/Core>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvelhmd_6dof/vslam_landmark.h"
#include "orvelhmd_6dof/vslam_stereo_camera.h"
#include "orvelhmd_6dof/vslam_stereo_frame.h"

namespace orvel::vslam {

// Raw left pixel positions undistorted and rectified into the left rectified image (the left
// camera's fisheye model K, D, R1, P1). Positions the lens model cannot invert come back far
// outside the image or non-finite.
std::vector<Eigen::Vector2d> RectifyLeftPixels(const VSLAM_StereoCamera& camera,
                                               const std::vector<Eigen::Vector2d>& raw);

}  // namespace orvel::vslam

// Refines the positions of landmarks farther than 35 stereo baselines. One track per landmark id.
// Not thread-safe: fed by the tracker's landmark update on the thread that runs Track.
//
// Built from its six values (camera, 5, 10, 0.03, 0.5, 1.0). The tracking system's creation call
// passes three further leading values (1.0, 7, 8); nothing reads them, so they are not taken.
class VSLAM_DepthEstimator {
 public:
  struct Observation {
    double timestamp = 0.0;
    float x = 0.0f, y = 0.0f;                            // raw left pixel
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  // tracking frame from left camera
  };
  struct Track {
    int32_t id = 0;
    std::deque<Observation> observations;  // oldest first
    double priorDepth = 0.0;               // metres, the landmark's depth at its first update
    bool hasPrior = false;
  };

  VSLAM_DepthEstimator(const VSLAM_StereoCamera* camera, int minObservations = 5,
                       int maxObservations = 10, double minBaseline = 0.03,
                       double stereoNoise = 0.5, double triangulationNoise = 1.0);

  // One observation of `landmark` in `frame` (whose pose is set); may move landmark.position.
  void Update(VSLAM_Landmark& landmark, const VSLAM_StereoFrame& frame);
  // Removes every track whose id is not listed (an empty list removes all).
  void Prune(const std::vector<int32_t>& ids);
  // DLT over the track: the point in the newest observation's camera and the largest camera
  // spread from the oldest one. (-1, -1, -1) with the spread 0 (or the spread found, when only
  // the depth range fails) on failure.
  std::pair<Eigen::Vector3d, double> Triangulate(const Track& track) const;
  // Moves the landmark to depth z along its viewing ray from `pose` when the move is at most
  // max(0.3, 0.1 z) metres.
  void CommitDepth(VSLAM_Landmark& landmark, double z, const Eigen::Matrix4d& pose) const;

  // 35 stereo baselines, metres: nearer landmarks keep their stereo position.
  double FarDepth() const;

  std::unordered_map<int32_t, Track> tracks;
  const VSLAM_StereoCamera* camera = nullptr;
  int minObservations = 5;
  int maxObservations = 10;
  double minBaseline = 0.03;        // metres
  double stereoNoise = 0.5;         // pixels of disparity
  double triangulationNoise = 1.0;  // pixels
};
