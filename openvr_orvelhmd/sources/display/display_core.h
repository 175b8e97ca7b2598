// The display core: finds the headset panel among the display targets by its EDID identity,
// creates the compositor's two devices and their pipelines, sets the panel's mode and scan-out
// surfaces on the first Present, runs the render thread and the media-player mitigation thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/display_targets.h"
#include "platform/gfx/gfx_device.h"
#include "platform/gfx/gfx_fence.h"
#include "platform/gfx/gfx_texture.h"
#include "platform/named_mutex.h"
#include "sources/display/compositor_pipeline.h"
#include "sources/display/display_shaders.h"
#include "sources/display/window_list.h"

namespace orvel::gfx {
class TestPanel;
}

namespace orvel::driver {

// The calls of the start and of InitDisplayCore that can fail on their own, for failure
// injection in tests (index: the surface, or the device 0 display / 1 compositing; -1 any).
enum class DisplayCall {
  kInitApartment,
  kDisplayManagerCreate,
  kAdapter,
  kCreateDevice,
  kAcquireTargets,
  kTryApply,
  kReadCurrentState,
  kCreateDisplayDevice,
  kCreateScanoutSource,
  kCreateTaskPool,
  kCreatePrimary,
  kCreateRtv,
  kCreateDepth,
  kCreateDsv,
  kCreateFence,
  kCreateCameraTexture,
};
struct InjectedFailure {
  DisplayCall call;
  int index = -1;
  gfx::HRESULT hr = gfx::kEFail;
};

// What the core is given by its owner. Every member has a working default.
struct DisplayCoreEnvironment {
  std::function<void(const std::string&)> log;  // the driver log; lines come without newline
  std::function<std::vector<platform::DisplayTarget>()> listTargets;  // ListDisplayTargets
  std::shared_ptr<WindowList> windows;                                // MakeEmptyWindowList
  platform::Clock* clock = nullptr;                                   // platform::GetClock()
  std::function<void()> vsyncEvent;                                   // the host's VsyncEvent(0.0)
  std::optional<ProgramSources> programs;                             // DefaultProgramSources
  std::optional<std::vector<uint8_t>> thermalNoticePng, batteryNoticePng;  // the embedded sheets
  std::vector<InjectedFailure> failures;                                   // none in the product
};

struct Viewport {
  float x = 0, y = 0, width = 0, height = 0, minDepth = 0, maxDepth = 1;
};

// A decoded notice sheet on one device; absent when decoding failed.
struct NoticeImage {
  gfx::TexturePtr texture;
  uint32_t width = 0, height = 0;
  bool Present() const { return texture != nullptr; }
};

// A scan-out surface of the panel with its targets on the display device.
struct ScanoutSurface {
  gfx::TexturePtr surface;
  gfx::TexturePtr depth;         // D24S8
  GLuint renderTarget = 0;       // framebuffer with the surface alone
  GLuint depthRenderTarget = 0;  // framebuffer with the surface and the depth buffer
};

// Threads: Start and Stop run on the runtime thread that activates or deactivates the headset,
// InitDisplayCore on the thread of the first Present; the three are serialised. The render and
// mitigation threads are joined by Stop before anything is released. Objects handed out by the
// accessors are valid between Start and Stop; the scan-out ones only while HasScanout().
class DisplayCore {
 public:
  static constexpr const char* kTextureMapMutexName = "OpenVRTextureMapLockDC";
  static constexpr int kSurfaceCount = 3;
  static constexpr uint32_t kVBlankWaitLimitMs = 100;  // a lost display never blocks a stop
  static constexpr uint32_t kCameraTextureSize = 1224;
  // InitDisplayCore's result when the process has no scan-out (the test panel not chosen).
  static constexpr gfx::HRESULT kNoScanout = int32_t(0x887A0022u);
  // DecodeEmbeddedImage's result for data that is not a decodable PNG.
  static constexpr gfx::HRESULT kBadImage = int32_t(0x88982F60u);

  explicit DisplayCore(DisplayCoreEnvironment env = {});
  // Stops the core if its owner has not. A derived class stops it in its own destructor.
  virtual ~DisplayCore();
  DisplayCore(const DisplayCore&) = delete;
  DisplayCore& operator=(const DisplayCore&) = delete;

  void StartDisplayCore(float windowX, float windowY, float windowWidth, float windowHeight,
                        float displayFrequency, int32_t vidOld, int32_t pidOld, int32_t vidNew,
                        int32_t pidNew);
  void InitDisplayCore();
  void StopDisplayCore();
  bool MatchEdidIds(const uint8_t* edid, size_t size, int32_t vid, int32_t pid);
  gfx::HRESULT DecodeEmbeddedImage(NoticeImage* image, gfx::Device& device, const uint8_t* bytes,
                                   size_t size);
  void StartMpoMitigation();
  void MpoMitigationThread();
  bool ApplyMpoMitigationToWindow(WindowHandle window);

  bool Ready() const { return ready_.load(); }
  bool InitPending() const { return initPending_.load(); }
  // Clears init pending; true when it was set (the first Present then runs InitDisplayCore).
  bool TakeInitPending() { return initPending_.exchange(false); }
  // True once InitDisplayCore completed: surfaces, fences and the camera texture exist.
  bool HasScanout() const { return scanout_.load(std::memory_order_acquire); }
  bool Running() const { return running_.load(); }
  bool MpoRunning() const { return mpoRunning_.load(); }

  gfx::Device* DisplayDevice() { return display_.get(); }
  gfx::Device* CompositingDevice() { return compositing_.get(); }
  CompositorPipeline& DisplayPipeline() { return displayPipeline_; }
  CompositorPipeline& CompositingPipeline() { return compositingPipeline_; }
  const std::optional<platform::DisplayTarget>& Target() const { return target_; }
  const platform::DisplayMode& Mode() const { return mode_; }
  float WindowWidth() const { return windowWidth_; }
  float WindowHeight() const { return windowHeight_; }
  float DisplayFrequency() const { return displayFrequency_; }
  const Viewport& FullViewport() const { return fullViewport_; }
  ScanoutSurface& Surface(int index) { return surfaces_[index]; }
  int SurfaceIndex() const { return surfaceIndex_.load(); }
  gfx::Fence* PresentFence() { return presentFence_.get(); }
  gfx::Fence* CompositingFence() { return compositingFence_.get(); }
  const gfx::TexturePtr& CameraTexture() const { return cameraTexture_; }
  // [0] on the display device, [1] on the compositing device.
  const NoticeImage& ThermalNotice(int device) const { return thermalNotice_[device]; }
  const NoticeImage& BatteryNotice(int device) const { return batteryNotice_[device]; }
  platform::NamedMutex* TextureMapMutex() { return textureMapMutex_.get(); }

 protected:
  // The render thread's hooks, filled by the direct-mode component: whether a composited frame
  // is available, and the drawing and scan-out of one refresh into surface `surfaceIndex`.
  virtual bool FrameAvailable() const { return false; }
  virtual void DrawRefresh(int surfaceIndex) {}
  void RenderThread();
  // Waits for the panel's next vertical blank; false when the core is stopping.
  bool WaitForVBlank(gfx::TestPanel& panel);
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  gfx::HRESULT Injected(DisplayCall call, int index = -1) const;
  bool BuildPipelines();
  void StopLocked();
  platform::Clock& Clock() const;

  DisplayCoreEnvironment env_;
  std::mutex lifecycleMu_;
  std::unique_ptr<platform::NamedMutex> textureMapMutex_;
  float windowWidth_ = 0, windowHeight_ = 0, displayFrequency_ = 0;
  Viewport fullViewport_;
  std::optional<platform::DisplayTarget> target_;
  platform::DisplayMode mode_;
  std::unique_ptr<gfx::Device> display_, compositing_;
  CompositorPipeline displayPipeline_, compositingPipeline_;
  ScanoutSurface surfaces_[kSurfaceCount];
  bool panelSurfaces_ = false;
  std::unique_ptr<gfx::Fence> presentFence_, compositingFence_;
  gfx::TexturePtr cameraTexture_;
  NoticeImage thermalNotice_[2], batteryNotice_[2];
  std::atomic<int> surfaceIndex_{0};

  std::atomic<bool> ready_{false}, initPending_{false}, running_{false}, mpoRunning_{false};
  std::atomic<bool> scanout_{false};
  std::thread renderThread_, mpoThread_;
};

}  // namespace orvel::driver
