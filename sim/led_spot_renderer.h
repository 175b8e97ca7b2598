// Simulated controller LEDs as the tracking cameras see them: supersampled Gaussian spots sized
// by distance and dimmed by view angle, projected through the fisheye model onto a noisy dark
// background, with a truth record per drawn spot.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace orvel::sim {

// One fisheye (equidistant) camera and its pose in the world.
struct SpotCamera {
  double fx = 280, fy = 280, cx = 320, cy = 240;
  double k[4] = {0, 0, 0, 0};
  int width = 640, height = 480;
  Eigen::Isometry3d T_world_cam = Eigen::Isometry3d::Identity();
};

// One controller: LED positions and outward normals in its model frame, and the model's pose.
struct SpotController {
  int hand = 1;  // 1 left, 2 right
  std::vector<Eigen::Vector3d> points, normals;
  Eigen::Isometry3d T_world_model = Eigen::Isometry3d::Identity();
};

struct Spot {
  cv::Point2d pixel;  // centre, pixel-centre convention (pixel (0, 0) covers [-0.5, 0.5])
  double sigma = 1.0;
  double peak = 200.0;  // grey levels added at the centre before clamping
};

// A drawn spot and where it came from (hand 0 and LED id 0 for a distractor).
struct SpotTruth {
  int camera = 0;
  int hand = 0;
  int ledId = 0;  // 1-based
  Spot spot;
  double viewAngleDeg = 0;
  double depth = 0;  // metres along the camera axis
};

struct SpotRenderOptions {
  double background = 10.0;
  double noiseSigma = 2.0;
  double ledRadius = 0.002;       // metres
  double minSigma = 0.7;          // pixels
  double peak = 230.0;            // at a head-on view
  double maxViewAngleDeg = 75.0;  // LEDs seen more obliquely are not drawn
  // Floor of the brightness falloff (the cosine of the view angle): LEDs with a wide emission
  // cone stay visible up to grazing views.
  double minPeakFraction = 0.0;
  int supersample = 4;  // per axis
  // The noise from a table of normal quantiles picked by a hash of the pixel (a fraction of the
  // cost, for frames rendered live) in place of the standard library's normal distribution (the
  // stream the tests' and benchmarks' scenes were made with).
  bool tableNoise = false;
};

// Adds `spots` to a float image (CV_32F) with `supersample` x `supersample` samples per pixel.
void AccumulateSpots(cv::Mat& canvas, const std::vector<Spot>& spots, int supersample = 4);

// Background + spots + seeded Gaussian noise, rounded and clamped into an 8-bit grey image.
cv::Mat RenderSpotImage(int width, int height, const std::vector<Spot>& spots,
                        const SpotRenderOptions& options, uint64_t seed);

// The spots of each controller's LEDs that face `camera` and project inside its image.
std::vector<SpotTruth> ProjectControllers(const SpotCamera& camera, int cameraIndex,
                                          const std::vector<SpotController>& controllers,
                                          const SpotRenderOptions& options);

}  // namespace orvel::sim
