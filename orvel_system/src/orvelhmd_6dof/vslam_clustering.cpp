// The two point clusterings of head tracking.
#include "orvelhmd_6dof/vslam_clustering.h"

// Both functions pass their points, radius and minimum count unchanged to the shared ClusterPoints
// template; the point type selects the double or the single-precision distance overload.
std::vector<int32_t> ClusterPoints3D(std::span<const Eigen::Vector3d> points, float radius,
                                     int32_t minPoints) {
  return orvel::vslam::ClusterPoints<Eigen::Vector3d>(points, radius, minPoints);
}

std::vector<int32_t> ClusterPoints2D(std::span<const Eigen::Vector2f> points, float radius,
                                     int32_t minPoints) {
  return orvel::vslam::ClusterPoints<Eigen::Vector2f>(points, radius, minPoints);
}
