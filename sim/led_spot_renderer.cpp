// Supersampled Gaussian LED spots projected through the fisheye camera model.
#include "sim/led_spot_renderer.h"

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <random>
#include <vector>

#include "sim/normal_noise.h"

namespace orvel::sim {

// Adds to what the canvas already holds, so overlapping spots sum and values may pass 255;
// clamping is left to RenderSpotImage. Each sigma must be above 0, as it is divided by.
void AccumulateSpots(cv::Mat& canvas, const std::vector<Spot>& spots, int supersample) {
  CV_Assert(canvas.type() == CV_32FC1);
  const int n = std::max(1, supersample);
  std::vector<double> across, down;
  for (const Spot& s : spots) {
    // At 4 sigma the Gaussian has fallen to exp(-8), about 0.0003 of its peak. With sigma 1 and
    // centre 100.3 the reach is 5 and columns 95 to 106 are filled.
    const double reach = 4.0 * s.sigma + 1.0;
    const int x0 = std::max(0, static_cast<int>(std::floor(s.pixel.x - reach)));
    const int x1 = std::min(canvas.cols - 1, static_cast<int>(std::ceil(s.pixel.x + reach)));
    const int y0 = std::max(0, static_cast<int>(std::floor(s.pixel.y - reach)));
    const int y1 = std::min(canvas.rows - 1, static_cast<int>(std::ceil(s.pixel.y + reach)));
    // A spot wholly outside the canvas leaves an empty range after clipping.
    if (x0 > x1 || y0 > y1) continue;
    const double inv2s2 = 1.0 / (2.0 * s.sigma * s.sigma);
    // The Gaussian is the product of one along each axis, and so is its sum over a pixel's
    // n x n sub-samples: a sum per column and one per row.
    auto axisSums = [&](int first, int last, double centre, std::vector<double>& sums) {
      sums.assign(static_cast<size_t>(last - first + 1), 0.0);
      for (int p = first; p <= last; ++p) {
        double sum = 0.0;
        for (int k = 0; k < n; ++k) {
          // Whole coordinates are pixel centres, so the sub-samples spread evenly around p: for n
          // = 4 at -0.375, -0.125, 0.125 and 0.375.
          const double d = p - 0.5 + (k + 0.5) / n - centre;
          sum += std::exp(-d * d * inv2s2);
        }
        sums[static_cast<size_t>(p - first)] = sum;
      }
    };
    axisSums(x0, x1, s.pixel.x, across);
    axisSums(y0, y1, s.pixel.y, down);
    // The product of a column sum and a row sum covers n * n sub-samples, so dividing by that
    // count gives their mean.
    const double scale = s.peak / (n * n);
    for (int y = y0; y <= y1; ++y) {
      float* row = canvas.ptr<float>(y);
      const double rowScale = scale * down[static_cast<size_t>(y - y0)];
      for (int x = x0; x <= x1; ++x)
        row[x] += static_cast<float>(rowScale * across[static_cast<size_t>(x - x0)]);
    }
  }
}

cv::Mat RenderSpotImage(int width, int height, const std::vector<Spot>& spots,
                        const SpotRenderOptions& options, uint64_t seed) {
  cv::Mat canvas(height, width, CV_32FC1, cv::Scalar(options.background));
  AccumulateSpots(canvas, spots, options.supersample);
  cv::Mat out(height, width, CV_8UC1);
  if (options.tableNoise) {
    const auto& quantiles = NormalQuantiles();
    // Each draw is keyed by the hashed seed and the pixel's row-major index, so a pixel's noise
    // does not depend on the order in which pixels are visited.
    const uint64_t key = SplitMix64(seed);
    const float sigma = static_cast<float>(options.noiseSigma);
    for (int y = 0; y < height; ++y) {
      const float* in = canvas.ptr<float>(y);
      uint8_t* o = out.ptr<uint8_t>(y);
      const size_t rowStart = static_cast<size_t>(y) * static_cast<size_t>(width);
      for (int x = 0; x < width; ++x) {
        const float noise = sigma > 0 ? sigma * NormalSample(quantiles, key, rowStart + x) : 0.0f;
        // Clamped, then rounded half up: what lround gives every value inside the range.
        o[x] = static_cast<uint8_t>(std::clamp(in[x] + noise, 0.0f, 255.0f) + 0.5f);
      }
    }
    return out;
  }
  // Here draws come in sequence, row by row, so the visiting order matters, and the same seed
  // gives different noise from the table path.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, options.noiseSigma);
  for (int y = 0; y < height; ++y) {
    const float* in = canvas.ptr<float>(y);
    uint8_t* o = out.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const double v = in[x] + (options.noiseSigma > 0 ? noise(rng) : 0.0);
      // Clamping must come before the cast, which would wrap: 260 becomes 255 here, not 4.
      o[x] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return out;
}

std::vector<SpotTruth> ProjectControllers(const SpotCamera& camera, int cameraIndex,
                                          const std::vector<SpotController>& controllers,
                                          const SpotRenderOptions& options) {
  std::vector<SpotTruth> truths;
  const cv::Matx33d K(camera.fx, 0, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1);
  const cv::Vec4d D(camera.k[0], camera.k[1], camera.k[2], camera.k[3]);
  const Eigen::Isometry3d T_cam_world = camera.T_world_cam.inverse();
  for (const SpotController& c : controllers) {
    const Eigen::Isometry3d T_cam_model = T_cam_world * c.T_world_model;
    // Stops at the shorter list, so a point without a normal is ignored.
    for (size_t i = 0; i < c.points.size() && i < c.normals.size(); ++i) {
      const Eigen::Vector3d p = T_cam_model * c.points[i];
      // Removes points behind or almost at the camera before the projection divides by depth.
      if (p.z() <= 0.01) continue;
      const Eigen::Vector3d n = (T_cam_model.linear() * c.normals[i]).normalized();
      // Rounding can push the dot product just past 1, where acos would return NaN.
      const double cosView = std::clamp(n.dot(-p.normalized()), -1.0, 1.0);
      const double angle = std::acos(cosView) * 180.0 / M_PI;
      if (angle > options.maxViewAngleDeg) continue;
      std::vector<cv::Point3d> object{cv::Point3d(p.x(), p.y(), p.z())};
      std::vector<cv::Point2d> image;
      // The point is already in camera axes, hence the zero rotation and translation.
      cv::fisheye::projectPoints(object, image, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, D);
      const cv::Point2d px = image[0];
      // The far limit is the last pixel's centre: at width 640, x = 639.0 is kept and 639.5
      // dropped.
      if (px.x < 0 || px.y < 0 || px.x > camera.width - 1 || px.y > camera.height - 1) continue;
      SpotTruth t;
      t.camera = cameraIndex;
      t.hand = c.hand;
      // Ids count from 1, one more than the index into points.
      t.ledId = static_cast<int>(i) + 1;
      t.spot.pixel = px;
      // The LED's projected radius is taken as 1.5 sigma: fx 270, radius 0.003 and depth 0.5 give
      // 1.62 / 1.5 = 1.08 pixels. The lower bound keeps distant spots from shrinking further.
      t.spot.sigma = std::max(options.minSigma, camera.fx * options.ledRadius / (1.5 * p.z()));
      // Brightness falls with the cosine of the viewing angle, down to a floor: at 60 degrees half
      // the peak remains, unless minPeakFraction is larger.
      t.spot.peak = options.peak * std::max(cosView, options.minPeakFraction);
      t.viewAngleDeg = angle;
      t.depth = p.z();
      truths.push_back(t);
    }
  }
  return truths;
}

}  // namespace orvel::sim
