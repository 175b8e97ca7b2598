// The headset's direct-mode compositor: swap texture sets for the runtime's eye images, layer
// compositing into a ring of 30 slots per eye, and the render thread that time-warps, distorts and
// scans out the newest slot on the headset panel at every refresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "api/vr_interfaces.h"
#include "platform/gfx/gfx_texture.h"
#include "sources/display/compositor_math.h"
#include "sources/display/display_core.h"

namespace orvel::driver {

class DriverContext;

// Lens distortion of one eye (the constants of the distortion program).
struct EyeDistortion {
  float hmdWarpParam[4] = {1.0f, 0.18f, 0.115f, 0.0f};
  float lensScreenCenter[4] = {0.5f, 0.5f, 0.5f, 0.5f};  // xy lens centre, zw eye centre on screen
  float scaleIn[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  float chromaticAberration[4] = {0.005f, 0.005f, 0.0f, 0.0f};
  float rotate = 0.0f;  // radians
};

struct SwapTextureEntry {
  int32_t index = 0;
  gfx::TexturePtr texture;  // compositing device; null when its creation failed
  uint64_t sharedHandle = 0;
};

struct SwapTextureSetRecord {
  SwapTextureEntry entries[3];
  uint32_t pid = 0;
  int32_t current = 0;
  uint64_t id = 0;  // the identifier printed as TexPtr
};

struct LayerRecord {
  SwapTextureSetRecord* set = nullptr;  // purged from the queues before its set is freed
  float bounds[4] = {};                 // uMax, uMin, vMax, vMin
  float uv[2] = {};
  float pose[12] = {};
  gfx::TextureDesc desc;
};

// One eye's slot of the ring: the compositing-device texture and the same texture opened on the
// display device through its shared handle.
struct RingSlot {
  gfx::TexturePtr texture;
  gfx::TexturePtr displayTexture;
  float pose[12] = {};
};

struct TimeWarpTarget {
  gfx::TexturePtr texture;  // display device
  uint32_t width = 0, height = 0;
};

// Threads: the eight operations run on any runtime thread; the render thread (of DisplayCore)
// reads the ring through the hooks below. Set list, layer queues, ring creation and Present's
// compositing are under the texture-map mutex; the ring's objects are also under ringLock_, which
// the render thread holds (shared) for a whole refresh and a rebuild holds exclusively. The
// ring mutex guards the two indices together; the indices and flags are atomics.
class TavDriverDirectModeComponent : public DisplayCore, public vr::IVRDriverDirectModeComponent {
 public:
  static constexpr int kRingSize = 30;
  static constexpr int64_t kTextureMapWaitMs = 3000;
  static constexpr uint32_t kKeyedMutexWaitMs = 3000;
  static constexpr uint32_t kFenceWaitMs = 5000;
  static constexpr uint32_t kCameraFrameWidth = 1632;
  static constexpr uint32_t kCameraCropX = 204;

  TavDriverDirectModeComponent(DisplayCoreEnvironment env, DriverContext* context,
                               const EyeDistortion eyes[2]);
  ~TavDriverDirectModeComponent() override;

  // IVRDriverDirectModeComponent_009
  void CreateSwapTextureSet(uint32_t unPid, const SwapTextureSetDesc_t* pSwapTextureSetDesc,
                            SwapTextureSet_t* pOutSwapTextureSet) override;
  void DestroySwapTextureSet(vr::SharedTextureHandle_t sharedTextureHandle) override;
  void DestroyAllSwapTextureSets(uint32_t unPid) override;
  void GetNextSwapTextureSetIndex(vr::SharedTextureHandle_t sharedTextureHandles[2],
                                  uint32_t (*pIndices)[2]) override;
  void SubmitLayer(const SubmitLayerPerEye_t (&perEye)[2]) override;
  void Present(vr::SharedTextureHandle_t syncTexture) override;
  void PostPresent(const vr::Throttling_t*) override {}
  void GetFrameTiming(vr::DriverDirectMode_FrameTiming* pFrameTiming) override;

  // Set by the headset device.
  void SetProjectionScale(int eye, float sx, float sy);
  void SetPassThroughMode(int32_t mode) { passThroughMode_.store(mode); }
  void SetNoticeIndex(int32_t index) { noticeIndex_.store(index); }
  void SetPassThroughScale(float scale) { passThroughScale_.store(scale); }
  // The driver context's colour-camera copy (1632 x 1225 BGRA); only read here.
  void SetColourBuffer(const uint8_t* buffer) { colourBuffer_.store(buffer); }

  // State for diagnostics and tests.
  int32_t WriteIndex() const { return writeIndex_.load(); }
  int32_t ReadIndex() const { return readIndex_.load(); }
  bool Overrun() const { return overrun_.load(); }
  bool FrameAvailableFlag() const { return frameAvailable_.load(); }
  uint32_t EyeWidth() const { return eyeWidth_.load(); }
  uint32_t EyeHeight() const { return eyeHeight_.load(); }
  uint32_t EyeFormat() const { return eyeFormat_.load(); }
  uint64_t RingBuilds() const { return ringBuilds_.load(); }  // (re)builds of the 60 slots
  size_t SetCount();
  size_t QueuedLayers(int eye);
  // The time-warp matrix of the last refresh.
  Matrix4 LastWarp();
  // The shared handle of a ring slot's compositing texture; 0 when the slot holds none.
  uint64_t RingSlotHandle(int eye, int slot);

  // The time-warp matrix for a head rotation and a slot's render pose (3 x 4 row-major) with the
  // eye size and projection scale; false (and the identity) for a singular or non-finite input.
  static bool TimeWarpMatrix(const float head[12], const float slotPose[12], float eyeWidth,
                             float eyeHeight, float sx, float sy, Matrix4* m);

 protected:
  bool FrameAvailable() const override { return frameAvailable_.load(); }
  void DrawRefresh(int surfaceIndex) override;

 private:
  struct Ring {
    RingSlot slots[2][kRingSize];
    TimeWarpTarget warp[2];
  };
  bool LockTextureMap();
  void UnlockTextureMap();
  void DropQueuedLayers();
  void PurgeLayers(const SwapTextureSetRecord* set);
  void FreeSet(SwapTextureSetRecord* set);
  bool FindHandle(uint64_t handle, SwapTextureSetRecord** set, int* entry);
  void BuildRing(uint32_t width, uint32_t height, uint32_t format, uint32_t pid);
  bool CompositeLayerTextures(int slot);
  void UploadCamera(int32_t mode);
  void ApplyTimeWarp(int slot);
  void DrawDistortedEyes(int surface);
  void DrawPassThroughEye(int eye, bool overlay);
  void DrawNotice(int32_t index, int eye);
  void RefreshHeadPose();

  DriverContext* context_;
  EyeDistortion eyes_[2];

  // Under the texture-map mutex.
  std::list<std::unique_ptr<SwapTextureSetRecord>> sets_;
  std::deque<LayerRecord> queues_[2];
  uint64_t nextSetId_ = 1;
  uint64_t compositingFenceValue_ = 0;

  std::mutex presentMu_;  // one Present at a time (after the first)
  std::mutex syncMu_;     // the cached sync texture
  gfx::TexturePtr syncTexture_;
  uint64_t syncHandle_ = 0;

  // The ring: created under the texture-map mutex and ringLock_ (exclusive); the render thread
  // reads it under ringLock_ (shared). ringFilled_ is false from a rebuild until a Present has
  // composited into the new ring.
  std::shared_mutex ringLock_;
  Ring ring_;
  std::atomic<bool> ringFilled_{false};
  std::atomic<uint32_t> eyeWidth_{0}, eyeHeight_{0}, eyeFormat_{0};
  std::atomic<uint64_t> ringBuilds_{0};

  std::mutex ringMutex_;  // the two indices, changed together
  std::atomic<int32_t> writeIndex_{0}, readIndex_{0};
  std::atomic<bool> frameAvailable_{false}, overrun_{false};

  std::mutex projectionMu_;
  float projectionScale_[2][2] = {};

  std::atomic<int32_t> passThroughMode_{0};
  std::atomic<int32_t> noticeIndex_{-1};
  std::atomic<float> passThroughScale_{1.0f};
  std::atomic<const uint8_t*> colourBuffer_{nullptr};

  // Render thread only.
  bool cameraHasContent_ = false;
  bool warpFallbackLogged_ = false;
  uint64_t presentFenceValue_ = 0;
  std::mutex lastWarpMu_;
  Matrix4 lastWarp_ = Matrix4::Identity();
};

}  // namespace orvel::driver
