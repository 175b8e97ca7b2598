// Renders the simulated stereo pair: per-pixel rays of the rig traced through the room scene,
// bilinear texture sampling and seeded grey noise.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/camera_device.h"
#include "sim/named_sequences.h"
#include "sim/room_scene.h"
#include "sim/stereo_rig.h"
#include "sim/trajectory.h"

namespace orvel::sim {

// Immutable after construction; Render may run on several threads at once.
class StereoRenderer {
 public:
  StereoRenderer(std::shared_ptr<const StereoRig> rig, std::shared_ptr<const Scene> scene,
                 double noiseSigma = 1.5, uint64_t noiseSeed = 1);

  // Both images (Width() x Height() bytes each, rows packed) seen from the left-camera state
  // `pose` with the scene as it is at pose.t. The noise depends only on (noiseSeed, noiseKey,
  // camera, pixel). A covered right lens gives a dark right image. `leftDepth` (optional,
  // Width() x Height() floats) receives the z of the surface point in left-camera axes, metres
  // (NaN where no ray).
  void Render(const TrajectorySample& pose, uint64_t noiseKey, bool rightCovered, uint8_t* left,
              uint8_t* right, float* leftDepth = nullptr) const;

  const StereoRig& Rig() const { return *rig_; }
  const Scene& GetScene() const { return *scene_; }

 private:
  void RenderCamera(int camera, const Eigen::Matrix3f& R_world_cam, const Eigen::Vector3f& origin,
                    const std::vector<Scene::BoxState>& boxes, uint64_t noiseKey, uint8_t* out,
                    float* depth) const;

  std::shared_ptr<const StereoRig> rig_;
  std::shared_ptr<const Scene> scene_;
  double noiseSigma_;
  uint64_t noiseSeed_;
};

// The renderer as a camera's image source: an even frame (the head-tracking exposure) at host
// time hostNs shows the sequence at (hostNs - startNs), clamped to its duration; its noise is
// keyed by the frame number. An odd frame is the controllers' short exposure, in which the room
// is too dark to show (no controller LEDs are drawn here): uniformly dark, and cheap, so that the
// head-tracking frames get the render time.
class RenderedStereoSource final : public StereoImageSource {
 public:
  RenderedStereoSource(std::shared_ptr<const StereoRenderer> renderer, NamedSequence sequence,
                       int64_t startNs);
  void Render(uint32_t frameNumber, int64_t hostNs, int width, int height, uint8_t* left,
              uint8_t* right) override;

 private:
  std::shared_ptr<const StereoRenderer> renderer_;
  NamedSequence sequence_;
  int64_t startNs_;
  std::once_flag sizeWarning_;
};

}  // namespace orvel::sim
