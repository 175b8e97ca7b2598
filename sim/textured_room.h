// A box-shaped room with seeded, procedurally textured walls, floor and ceiling, rendered by ray
// casting through a fisheye camera: grey images with exact ground truth (pose and per-pixel
// geometry) for relocalisation and vocabulary training.
#pragma once

#include <cstdint>
#include <array>

#include <Eigen/Core>
#include <opencv2/core.hpp>

namespace orvel::sim {

// A fisheye camera (OpenCV's equidistant model): intrinsics K and coefficients D.
struct FisheyeCamera {
  int width = 640;
  int height = 480;
  cv::Matx33d K{300, 0, 320, 0, 300, 240, 0, 0, 1};
  cv::Vec4d D{0.02, -0.005, 0.001, 0.0};
};

class TexturedRoom {
 public:
  // The room spans [-halfExtent, halfExtent] on each world axis (world y points down).
  explicit TexturedRoom(uint64_t seed, const Eigen::Vector3d& halfExtent = {2.0, 1.3, 2.0},
                        double texelsPerMetre = 200.0);

  // Renders the 8-bit grey view of a camera with axes R_world_cam (x right, y down, z forward)
  // at p_world_cam, which must lie inside the room.
  cv::Mat Render(const FisheyeCamera& camera, const Eigen::Matrix3d& R_world_cam,
                 const Eigen::Vector3d& p_world_cam) const;

  // The surface point seen through a (distorted) pixel, in camera coordinates; false when the
  // pixel has no ray (outside the fisheye model's range).
  bool PointAt(const FisheyeCamera& camera, const Eigen::Matrix3d& R_world_cam,
               const Eigen::Vector3d& p_world_cam, const cv::Point2f& pixel,
               Eigen::Vector3d* X_cam) const;

  const Eigen::Vector3d& HalfExtent() const { return half_; }

 private:
  // Face index and texture coordinates (texels) of the first surface hit by a world ray.
  bool Hit(const Eigen::Vector3d& origin, const Eigen::Vector3d& dir, double* t, int* face,
           double* u, double* v) const;
  float Sample(int face, double u, double v) const;

  Eigen::Vector3d half_;
  double texelsPerMetre_;
  std::array<cv::Mat, 6> textures_;  // CV_32F, one per face: -x, +x, -y, +y, -z, +z
};

}  // namespace orvel::sim
