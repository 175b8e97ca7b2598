// The tracking runtime's compositor side of a headset's direct-mode component, played by
// orvel-vrhost: it asks the headset device for its components, render size and raw projections,
// draws a test pattern per eye into swap texture sets, submits them with a known render pose and
// presents them with its own sync texture. The test panel then shows what the headset would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/vr_interfaces.h"
#include "platform/gfx/gfx_device.h"
#include "platform/gfx/gfx_texture.h"

namespace orvel::vrhost {

// One thread at a time (the host's frame loop).
class DirectModeClient {
 public:
  // Swap texture format of the eye images (R8G8B8A8_UNORM).
  static constexpr uint32_t kEyeFormat = 28;

  DirectModeClient() = default;
  ~DirectModeClient();
  DirectModeClient(const DirectModeClient&) = delete;
  DirectModeClient& operator=(const DirectModeClient&) = delete;

  // Asks the (activated) headset for "IVRDisplayComponent_003" and
  // "IVRDriverDirectModeComponent_009", its recommended render size and both raw projections;
  // makes its own device and sync texture and one swap texture set per eye, the pattern drawn
  // into all three entries. False with a reason when a component is missing or a set cannot be
  // made (for example a render size the component does not serve).
  bool Open(vr::ITrackedDeviceServerDriver* hmd, uint32_t pid, std::string* error);
  // One frame: the next entry of each eye's set, a layer per eye with `renderPose`, Present.
  bool PresentFrame(const vr::HmdMatrix34_t& renderPose, std::string* error);
  // Destroys the sets (the component's DestroyAllSwapTextureSets) and releases the textures;
  // called before the headset is deactivated.
  void Close();

  bool Opened() const { return directMode_ != nullptr; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  // Left, right, top, bottom of an eye as the display component gave them.
  const float* ProjectionRaw(int eye) const { return projection_[eye & 1]; }
  uint64_t Frames() const { return frames_; }

  // The test pattern's grey value at texel (x, y) of an eye image of width x height: a checker of
  // 8 x 8 cells, the right eye's the inverse of the left's, so that each eye shows its own image.
  static uint8_t Pattern(int eye, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

 private:
  vr::IVRDisplayComponent* display_ = nullptr;
  vr::IVRDriverDirectModeComponent* directMode_ = nullptr;
  uint32_t pid_ = 0;
  uint32_t width_ = 0, height_ = 0;
  float projection_[2][4] = {};
  std::unique_ptr<gfx::Device> device_;
  gfx::TexturePtr sync_;
  vr::SharedTextureHandle_t sets_[2][3] = {};
  uint32_t current_[2] = {0, 0};
  uint64_t frames_ = 0;
};

// The test panel's last scan-out written as an RGBA PNG; false with a reason when nothing has
// been scanned out yet or the file cannot be written.
bool WritePanelPng(const std::string& path, std::string* error);

}  // namespace orvel::vrhost
