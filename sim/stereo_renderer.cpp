// Renders the simulated stereo pair.
#include "sim/stereo_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

#include "sim/normal_noise.h"

namespace orvel::sim {
namespace {

// Mean grey of a covered right image, and the flat fill of both images in odd frames.
constexpr float kCoveredGrey = 3.0f;

// Runs body(firstRow, endRow) over [0, rows) on as many threads as the image library is set to
// use, in plain threads joined before returning (so that every race checker sees the hand-over).
template <class Body>
void ParallelRows(int rows, const Body& body) {
  // The lower bound keeps the division below valid and leaves at least the calling thread to do
  // the work.
  const int threads = std::clamp(cv::getNumThreads(), 1, 64);
  // Rounded up so that the chunks cover every row: 480 rows on 7 threads give chunks of 69, the
  // last one holding 66.
  const int chunk = (rows + threads - 1) / threads;
  std::vector<std::thread> workers;
  // Workers start at the second chunk because the calling thread takes the first one itself; with
  // a single thread no worker is started.
  for (int first = chunk; first < rows; first += chunk) {
    workers.emplace_back(
        [&body, first, rows, chunk] { body(first, std::min(rows, first + chunk)); });
  }
  body(0, std::min(rows, chunk));
  // The workers hold a reference to body and to what it captures, so they must end before this
  // function returns.
  for (auto& w : workers) w.join();
}

}  // namespace

StereoRenderer::StereoRenderer(std::shared_ptr<const StereoRig> rig,
                               std::shared_ptr<const Scene> scene, double noiseSigma,
                               uint64_t noiseSeed)
    : rig_(std::move(rig)),
      scene_(std::move(scene)),
      noiseSigma_(noiseSigma),
      noiseSeed_(noiseSeed) {
  NormalQuantiles();
}

void StereoRenderer::RenderCamera(int camera, const Eigen::Matrix3f& R_world_cam,
                                  const Eigen::Vector3f& origin,
                                  const std::vector<Scene::BoxState>& boxes, uint64_t noiseKey,
                                  uint8_t* out, float* depth) const {
  const int width = rig_->Width(), height = rig_->Height();
  const auto& rays = rig_->Rays(camera);
  const auto& quantiles = NormalQuantiles();
  const float sigma = static_cast<float>(noiseSigma_);
  // Doubling noiseKey and adding the camera gives each image its own number: key 5 yields 10 for
  // the left and 11 for the right. The pixel index then selects the sample, so the noise does not
  // depend on how the rows are split between threads.
  const uint64_t key =
      SplitMix64(noiseSeed_ ^ SplitMix64(noiseKey * 2 + static_cast<uint64_t>(camera)));
  ParallelRows(height, [&](int firstRow, int endRow) {
    for (int v = firstRow; v < endRow; ++v) {
      for (int u = 0; u < width; ++u) {
        const size_t i = static_cast<size_t>(v) * width + u;
        const Eigen::Vector3f& ray = rays[i];
        float grey = 0.0f, range = std::numeric_limits<float>::quiet_NaN();
        // Testing x is enough, as BuildRays sets all three components to NaN together. Such a
        // pixel keeps grey 0 and a NaN range, which carries through to its depth.
        if (!std::isnan(ray.x())) {
          if (!scene_->Trace(boxes, origin, R_world_cam * ray, &grey, &range)) grey = 0.0f;
        }
        // The range runs along a unit ray, so its z share is the depth along the optical axis: 2 m
        // along a ray with z = 0.5 is a depth of 1 m.
        if (depth) depth[i] = range * ray.z();
        const float noise = sigma * NormalSample(quantiles, key, i);
        // Clamping comes first so that the cast stays in range; adding 0.5 before truncation
        // rounds to nearest, so 127.6 becomes 128 and 255 stays 255.
        out[i] = static_cast<uint8_t>(std::clamp(grey + noise, 0.0f, 255.0f) + 0.5f);
      }
    }
  });
}

void StereoRenderer::Render(const TrajectorySample& pose, uint64_t noiseKey, bool rightCovered,
                            uint8_t* left, uint8_t* right, float* leftDepth) const {
  // Evaluated once per pair, so that both cameras see the moving boxes at the same instant.
  const std::vector<Scene::BoxState> boxes = scene_->BoxesAt(pose.t);
  const Eigen::Matrix3f R_world_left = pose.R_world_cam.cast<float>();
  const Eigen::Vector3f leftOrigin = pose.p_world_cam.cast<float>();
  RenderCamera(0, R_world_left, leftOrigin, boxes, noiseKey, left, leftDepth);
  if (rightCovered) {
    // A covered lens: dark, with the sensor's noise.
    const auto& quantiles = NormalQuantiles();
    // The same key RenderCamera derives for camera 1; keep the two in step, so that covering the
    // lens changes the image but not its noise samples.
    const uint64_t key = SplitMix64(noiseSeed_ ^ SplitMix64(noiseKey * 2 + 1));
    const size_t n = static_cast<size_t>(rig_->Width()) * rig_->Height();
    for (size_t i = 0; i < n; ++i) {
      const float noise = static_cast<float>(noiseSigma_) * NormalSample(quantiles, key, i);
      right[i] = static_cast<uint8_t>(std::clamp(std::lround(kCoveredGrey + noise), 0L, 255L));
    }
    return;
  }
  // Chains right camera to left camera to world. The products are formed in double and only the
  // results are narrowed to float for the tracer.
  const Eigen::Matrix3d R_world_right = pose.R_world_cam * rig_->R_left_right();
  const Eigen::Vector3d rightOrigin = pose.p_world_cam + pose.R_world_cam * rig_->p_left_right();
  RenderCamera(1, R_world_right.cast<float>(), rightOrigin.cast<float>(), boxes, noiseKey, right,
               nullptr);
}

RenderedStereoSource::RenderedStereoSource(std::shared_ptr<const StereoRenderer> renderer,
                                           NamedSequence sequence, int64_t startNs)
    : renderer_(std::move(renderer)), sequence_(std::move(sequence)), startNs_(startNs) {}

void RenderedStereoSource::Render(uint32_t frameNumber, int64_t hostNs, int width, int height,
                                  uint8_t* left, uint8_t* right) {
  const size_t bytes = static_cast<size_t>(width) * height;
  // The renderer writes images of the rig's size, whereas the buffers here have the requested
  // size, so a mismatch must not reach it.
  if (width != renderer_->Rig().Width() || height != renderer_->Rig().Height()) {
    // The host chose a size the rig does not have: black frames, said once.
    std::call_once(sizeWarning_, [&] {
      std::fprintf(
          stderr,
          "orvel-sim: stereo frames of %dx%d requested, the rig renders %dx%d; sending black\n",
          width, height, renderer_->Rig().Width(), renderer_->Rig().Height());
    });
    std::memset(left, 0, bytes);
    std::memset(right, 0, bytes);
    return;
  }
  if (frameNumber & 1u) {
    std::memset(left, static_cast<int>(kCoveredGrey), bytes);
    std::memset(right, static_cast<int>(kCoveredGrey), bytes);
    return;
  }
  // The nanoseconds are subtracted as integers before scaling, which keeps their precision even
  // when host times are large. A frame from before startNs shows the first pose, one past the end
  // the last.
  const double t = std::clamp((hostNs - startNs_) * 1e-9, 0.0, sequence_.trajectory->Duration());
  // The interval is half open: with (2, 4) the lens is covered at t = 2 and clear again at t = 4.
  const bool covered = sequence_.rightCovered && t >= sequence_.rightCovered->first &&
                       t < sequence_.rightCovered->second;
  renderer_->Render(sequence_.trajectory->At(t), frameNumber, covered, left, right);
}

}  // namespace orvel::sim
