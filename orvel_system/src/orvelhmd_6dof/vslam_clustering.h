// Density-based clustering (DBSCAN) of small point sets: stereo points into surface patches,
// landmark pixels into groups that move together. Pure functions.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <span>
#include <vector>

namespace orvel::vslam {

// Squared distances as the two clusterings define them: 3-D points wholly in double; 2-D points
// with the coordinate differences taken in single precision and squared in double.
// Written out (the sum in the order Eigen's squaredNorm takes it): this runs n^2 times per frame,
// and unoptimised builds pay for every expression-template call.
inline double ClusterSquaredDistance(const Eigen::Vector3d& p, const Eigen::Vector3d& q) {
  const double* a = p.data();
  const double* b = q.data();
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return (dx * dx + dy * dy) + dz * dz;
}
inline double ClusterSquaredDistance(const Eigen::Vector2f& p, const Eigen::Vector2f& q) {
  const float dx = p.x() - q.x();
  const float dy = p.y() - q.y();
  return static_cast<double>(dx) * static_cast<double>(dx) +
         static_cast<double>(dy) * static_cast<double>(dy);
}

// One label per point, in input order: -1 noise, 0, 1, 2, ... clusters in order of discovery.
// Neighbours of p are all points q, p included, with squared distance <= radius^2 (the radius
// taken as double); a point with at least minPoints neighbours is a core point. Brute force,
// quadratic in the number of points.
template <class Point>
std::vector<int32_t> ClusterPoints(std::span<const Point> points, float radius, int32_t minPoints) {
  constexpr int32_t kNotVisited = -2;
  constexpr int32_t kNoise = -1;
  const std::size_t n = points.size();
  const double r = static_cast<double>(radius);
  const double r2 = r * r;
  std::vector<int32_t> labels(n, kNotVisited);
  std::vector<std::size_t> neighbours;
  neighbours.reserve(n);
  std::vector<std::size_t> queue;  // first in, first out from `head`
  queue.reserve(n);

  auto collect = [&](std::size_t i) {
    neighbours.clear();
    for (std::size_t j = 0; j < n; ++j) {
      if (ClusterSquaredDistance(points[i], points[j]) <= r2) neighbours.push_back(j);
    }
  };

  int32_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (labels[i] != kNotVisited) continue;
    collect(i);
    if (static_cast<int64_t>(neighbours.size()) < minPoints) {
      labels[i] = kNoise;  // may still become a border point of a later cluster
      continue;
    }
    labels[i] = next;
    queue.assign(neighbours.begin(), neighbours.end());
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::size_t k = queue[head];
      if (labels[k] == kNoise) {
        labels[k] = next;  // border point
      } else if (labels[k] == kNotVisited) {
        labels[k] = next;
        collect(k);
        if (static_cast<int64_t>(neighbours.size()) >= minPoints) {
          for (std::size_t m : neighbours) {
            if (labels[m] == kNotVisited) queue.push_back(m);
          }
        }
      }
    }
    ++next;
  }
  return labels;
}

}  // namespace orvel::vslam

// Stereo points (m) and landmark pixel positions, with the radius in the points' unit.
std::vector<int32_t> ClusterPoints3D(std::span<const Eigen::Vector3d> points, float radius,
                                     int32_t minPoints);
std::vector<int32_t> ClusterPoints2D(std::span<const Eigen::Vector2f> points, float radius,
                                     int32_t minPoints);
