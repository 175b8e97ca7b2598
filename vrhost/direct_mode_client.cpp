// The runtime's compositor client of the direct-mode component.
#include "vrhost/direct_mode_client.h"

#include <cstring>
#include <vector>

#include "platform/gfx/png_image.h"
#include "platform/gfx/test_panel.h"

namespace orvel::vrhost {

// Plays the runtime's side towards a headset driver's direct-mode component. Open gets the
// component, has it create three shared textures per eye and fills them with a checker pattern;
// each PresentFrame then submits one texture per eye with the given pose. The pattern is drawn
// once, so a frame only switches textures. Close gives the sets back and is also the way out of a
// failed Open.
DirectModeClient::~DirectModeClient() { Close(); }

// Splits the image into 8 x 8 cells, with the two eyes inverted. At a width of 640, x = 100 lies
// in column 1, so on row 0 eye 0 gets 255 and eye 1 gets 0. A zero size counts as cell 0 instead
// of dividing by zero.
uint8_t DirectModeClient::Pattern(int eye, uint32_t x, uint32_t y, uint32_t width,
                                  uint32_t height) {
  const uint32_t cx = width ? x * 8 / width : 0, cy = height ? y * 8 / height : 0;
  return ((cx + cy + uint32_t(eye & 1)) & 1) ? 255 : 0;
}

bool DirectModeClient::Open(vr::ITrackedDeviceServerDriver* hmd, uint32_t pid, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Close();
    return false;
  };
  // Reopening first drops the previous sets, while pid_ still holds the process they were created
  // for.
  Close();
  if (hmd == nullptr) return fail("no headset");
  display_ =
      static_cast<vr::IVRDisplayComponent*>(hmd->GetComponent(vr::IVRDisplayComponent_Version));
  directMode_ = static_cast<vr::IVRDriverDirectModeComponent*>(
      hmd->GetComponent(vr::IVRDriverDirectModeComponent_Version));
  if (display_ == nullptr)
    return fail(std::string("the headset has no ") + vr::IVRDisplayComponent_Version);
  if (directMode_ == nullptr)
    return fail(std::string("the headset has no ") + vr::IVRDriverDirectModeComponent_Version);
  pid_ = pid;
  display_->GetRecommendedRenderTargetSize(&width_, &height_);
  for (int e = 0; e < 2; ++e) {
    float* p = projection_[e];
    display_->GetProjectionRaw(e == 0 ? vr::Eye_Left : vr::Eye_Right, &p[0], &p[1], &p[2], &p[3]);
  }
  if (width_ == 0 || height_ == 0) return fail("the headset recommends no render size");

  std::string why;
  device_ = gfx::Device::Create(&why);
  if (!device_) return fail("no graphics device: " + why);
  gfx::DeviceScope scope(*device_);
  gfx::TextureDesc sd;
  sd.width = 16;
  sd.height = 16;
  sd.miscFlags = gfx::kMiscSharedKeyedMutex;
  if (gfx::CreateTexture2D(sd, nullptr, 0, &sync_) != gfx::kSOk) return fail("no sync texture");

  for (int e = 0; e < 2; ++e) {
    vr::IVRDriverDirectModeComponent::SwapTextureSetDesc_t desc{width_, height_, kEyeFormat, 1};
    vr::IVRDriverDirectModeComponent::SwapTextureSet_t out{};
    directMode_->CreateSwapTextureSet(pid_, &desc, &out);
    std::vector<uint8_t> px(size_t(width_) * height_ * 4);
    for (uint32_t y = 0; y < height_; ++y)
      for (uint32_t x = 0; x < width_; ++x) {
        uint8_t* p = &px[(size_t(y) * width_ + x) * 4];
        // The three colour channels are equal, so their order in the texture format does not
        // matter.
        p[0] = p[1] = p[2] = Pattern(e, x, y, width_, height_);
        p[3] = 255;
      }
    for (int i = 0; i < 3; ++i) {
      sets_[e][i] = out.rSharedTextureHandles[i];
      gfx::TexturePtr t;
      if (sets_[e][i] == 0 || gfx::OpenSharedTexture(sets_[e][i], &t) != gfx::kSOk)
        return fail("the component made no swap texture set of " + std::to_string(width_) + " x " +
                    std::to_string(height_));
      gfx::UpdateTexture(t, px.data(), width_ * 4);
    }
  }
  // Waits until the GL commands issued so far are complete, so the pattern uploads are not still
  // pending when frames are presented.
  glFinish();
  return true;
}

bool DirectModeClient::PresentFrame(const vr::HmdMatrix34_t& renderPose, std::string* error) {
  if (directMode_ == nullptr || !sync_) {
    if (error) *error = "not open";
    return false;
  }
  vr::SharedTextureHandle_t handles[2] = {sets_[0][current_[0]], sets_[1][current_[1]]};
  // The following index, 2 wrapping to 0, is the starting value handed to the component, which may
  // replace it. The remainder below keeps whatever comes back within the three textures.
  uint32_t next[2] = {(current_[0] + 1) % 3, (current_[1] + 1) % 3};
  directMode_->GetNextSwapTextureSetIndex(handles, &next);
  vr::IVRDriverDirectModeComponent::SubmitLayerPerEye_t layers[2] = {};
  for (int e = 0; e < 2; ++e) {
    current_[e] = next[e] % 3;
    layers[e].hTexture = sets_[e][current_[e]];
    layers[e].bounds = vr::VRTextureBounds_t{0, 0, 1, 1};
    layers[e].mHmdPose = renderPose;
  }
  directMode_->SubmitLayer(layers);
  directMode_->Present(sync_->SharedHandle());
  const vr::Throttling_t noThrottling{0, 0};
  directMode_->PostPresent(&noThrottling);
  ++frames_;
  return true;
}

void DirectModeClient::Close() {
  // The left eye's first handle is the first one Open stores, so zero means that no set was
  // recorded. This call needs directMode_ and pid_, so it comes before the pointers are cleared.
  if (directMode_ != nullptr && sets_[0][0] != 0) directMode_->DestroyAllSwapTextureSets(pid_);
  std::memset(sets_, 0, sizeof sets_);
  if (device_) {
    // The sync texture belongs to the device, so it is released with that device current and
    // before the device itself goes.
    gfx::DeviceScope scope(*device_);
    sync_.reset();
  }
  device_.reset();
  display_ = nullptr;
  directMode_ = nullptr;
  current_[0] = current_[1] = 0;
}

// Fails with a message until the test panel has scanned out a first frame.
bool WritePanelPng(const std::string& path, std::string* error) {
  gfx::RgbaImage image;
  if (!gfx::TestPanel::Get().LastScanout(&image.pixels, &image.width, &image.height)) {
    if (error) *error = "nothing scanned out yet";
    return false;
  }
  return gfx::WritePngFile(path, image, error);
}

}  // namespace orvel::vrhost
