// Display core: start, lazy display initialisation, stop, EDID identity and notice images.
#include "sources/display/display_core.h"

#include <GLES2/gl2ext.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "platform/gfx/png_image.h"
#include "platform/gfx/test_panel.h"
#include "sources/display/notice_images.h"

namespace orvel::driver {
namespace {
// Takes the headset panel from discovery to scan-out and back down again. StartDisplayCore picks
// the target by EDID, builds two devices with their pipelines and starts the mitigation and render
// threads; the render thread idles until InitDisplayCore has set a mode and made the surfaces, and
// a frame is available. It then draws a surface, waits for the vertical blank and moves to the
// next one. Start, init and stop share one mutex, while the threads are steered by atomic flags.
// Stopping joins the threads first and then frees objects under the device that owns them, which
// also cleans up after a start that failed midway.
unsigned Hex(gfx::HRESULT hr) { return unsigned(uint32_t(hr)); }
}  // namespace

DisplayCore::DisplayCore(DisplayCoreEnvironment env) : env_(std::move(env)) {
  // The target list and window list get their defaults here, so later code calls them without a
  // check. The log, clock and vsync callback may stay empty and are tested at each use.
  if (!env_.listTargets) env_.listTargets = [] { return platform::ListDisplayTargets(); };
  if (!env_.windows) env_.windows = MakeEmptyWindowList();
}

// By now a derived class is already destroyed, so a render thread still running could no longer
// reach its overrides of FrameAvailable and DrawRefresh.
DisplayCore::~DisplayCore() { StopDisplayCore(); }

platform::Clock& DisplayCore::Clock() const {
  return env_.clock ? *env_.clock : platform::GetClock();
}

void DisplayCore::Log(const char* format, ...) {
  if (!env_.log) return;
  char buf[1024];
  va_list args;
  va_start(args, format);
  // A message longer than 1023 characters is cut to fit, with the terminator kept.
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  env_.log(buf);
}

gfx::HRESULT DisplayCore::Injected(DisplayCall call, int index) const {
  for (const InjectedFailure& f : env_.failures) {
    // The first matching entry decides. An entry with a negative index matches the call whatever
    // index is asked for; one with index 1 matches only index 1.
    if (f.call == call && (f.index < 0 || f.index == index)) return f.hr;
  }
  return gfx::kSOk;
}

void DisplayCore::StartDisplayCore(float windowX, float windowY, float windowWidth,
                                   float windowHeight, float displayFrequency, int32_t vidOld,
                                   int32_t pidOld, int32_t vidNew, int32_t pidNew) {
  // The mutex is held for the whole start. It is not recursive, so the failure paths call
  // StopLocked and not StopDisplayCore.
  std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
  // A second start without a stop would leak the first start's threads and devices.
  StopLocked();

  // 1. One texture-map mutex for the component, released again by the stop.
  std::string error;
  textureMapMutex_ = platform::NamedMutex::Open(kTextureMapMutexName, true, &error);
  if (!textureMapMutex_) {
    Log("DisplayCore: CreateMutex FAILED - %s", error.c_str());
    StopLocked();
    return;
  }
  windowWidth_ = windowWidth;
  windowHeight_ = windowHeight;
  displayFrequency_ = displayFrequency;

  // 2. No apartment to enter here; a failure would not stop the start either.
  if (gfx::HRESULT hr = Injected(DisplayCall::kInitApartment)) {
    Log("DisplayCore: winrt::init_apartment failed (HRESULT 0x%08X) - continuing anyway", Hex(hr));
  } else {
    Log("DisplayCore: winrt::init_apartment succeeded");
  }

  // 3. The display manager: the targets of the DRM tree.
  if (gfx::HRESULT hr = Injected(DisplayCall::kDisplayManagerCreate)) {
    Log("DisplayCore: DisplayManager::Create FAILED - HRESULT 0x%08X", Hex(hr));
    StopLocked();
    return;
  }
  const std::vector<platform::DisplayTarget> targets = env_.listTargets();

  // 4. The first target whose EDID matches the old pair, else the new pair.
  for (const platform::DisplayTarget& t : targets) {
    // Targets without a monitor are passed over before their EDID is examined.
    if (!t.HasMonitor()) continue;
    if (MatchEdidIds(t.edid.data(), t.edid.size(), vidOld, pidOld) ||
        MatchEdidIds(t.edid.data(), t.edid.size(), vidNew, pidNew)) {
      target_ = t;
      break;
    }
  }
  // With no match the start ends here: no device is made, no thread runs and Ready() stays false.
  if (!target_) {
    StopLocked();
    return;
  }

  // 5. The target's adapter.
  if (gfx::HRESULT hr = Injected(DisplayCall::kAdapter)) {
    Log("DisplayCore: Adapter of the display target not found - HRESULT 0x%08X", Hex(hr));
    StopLocked();
    return;
  }

  // 6. The display device, then the compositing device.
  if (Injected(DisplayCall::kCreateDevice, 0) == gfx::kSOk) display_ = gfx::Device::Create(&error);
  if (!display_) {
    StopLocked();
    return;
  }
  if (Injected(DisplayCall::kCreateDevice, 1) == gfx::kSOk)
    compositing_ = gfx::Device::Create(&error);
  if (!compositing_) {
    StopLocked();
    return;
  }

  // 7. Pipelines and programs; 8. default state on both contexts.
  if (!BuildPipelines()) {
    // BuildPipelines may have stopped partway; the stop deletes whatever names the two pipeline
    // structs already hold.
    StopLocked();
    return;
  }
  {
    // Each context keeps its own GL state, so the defaults are bound once per device, in separate
    // scopes.
    gfx::DeviceScope scope(*display_);
    BindDefaultState(displayPipeline_);
  }
  {
    gfx::DeviceScope scope(*compositing_);
    BindDefaultState(compositingPipeline_);
  }
  // This size holds only until InitDisplayCore replaces it with that of the chosen mode.
  fullViewport_ = Viewport{0, 0, windowWidth_, windowHeight_, 0, 1};

  // 9. Flags, mitigation thread, notice images, render thread.
  initPending_.store(true);
  // Set after init pending, so a thread that sees Ready() can also find the pending flag and run
  // InitDisplayCore.
  ready_.store(true);
  StartMpoMitigation();
  const std::vector<uint8_t> thermal =
      env_.thermalNoticePng
          ? *env_.thermalNoticePng
          : std::vector<uint8_t>(kThermalNoticePng, kThermalNoticePng + kThermalNoticePngSize);
  const std::vector<uint8_t> battery =
      env_.batteryNoticePng
          ? *env_.batteryNoticePng
          : std::vector<uint8_t>(kBatteryNoticePng, kBatteryNoticePng + kBatteryNoticePngSize);
  gfx::Device* devices[2] = {display_.get(), compositing_.get()};
  // Each device gets its own texture of both notices. The results are not checked: a sheet that
  // fails to decode leaves its notice absent and the start goes on.
  for (int d = 0; d < 2; ++d) {
    DecodeEmbeddedImage(&thermalNotice_[d], *devices[d], thermal.data(), thermal.size());
    DecodeEmbeddedImage(&batteryNotice_[d], *devices[d], battery.data(), battery.size());
  }
  // Must be set before the thread exists, or its loop could read false and end at once.
  running_.store(true);
  renderThread_ = std::thread(&DisplayCore::RenderThread, this);
}

// The distortion programs come before the pass-through ones, which link against the vertex shader
// kept from them. False can leave a partial pipeline behind, which the caller has to release.
bool DisplayCore::BuildPipelines() {
  const ProgramSources& src = env_.programs ? *env_.programs : DefaultProgramSources();
  gfx::Device* devices[2] = {display_.get(), compositing_.get()};
  CompositorPipeline* pipes[2] = {&displayPipeline_, &compositingPipeline_};
  for (int d = 0; d < 2; ++d) {
    gfx::DeviceScope scope(*devices[d]);
    // The objects are only attempted once the scope has been entered, since GL calls need a
    // current context.
    if (!scope.ok() ||
        !CreatePipelineObjects(pipes[d], devices[d]->HasExtension("GL_EXT_depth_clamp")))
      return false;
  }
  std::string log;
  // A VS and PS pair of one program text, linked; silent unless the messages are given.
  auto build = [&](int d, const std::string& text, const char* block, const char* vsFailed,
                   const char* psFailed, GLuint* keepVs) -> GLuint {
    // The lambda enters no scope itself, so callers must already be inside that of device d. The
    // number d only decides whether the success line is logged.
    GLuint vs = CompileStage(text, true, &log);
    if (vs == 0) {
      if (vsFailed) Log(vsFailed, log.c_str());
      return 0;
    }
    GLuint ps = CompileStage(text, false, &log);
    if (ps == 0) {
      if (psFailed) Log(psFailed, log.c_str());
      glDeleteShader(vs);
      return 0;
    }
    if (d == 0 && keepVs) Log("DisplayCore: Shader compile OK");
    const GLuint program = LinkCompositorProgram(vs, ps, block);
    // A linked program keeps its executable code, so the shader objects can go once linking is
    // done.
    glDeleteShader(ps);
    // On a successful link the vertex shader passes to *keepVs and ReleasePipeline deletes it
    // later; otherwise it is deleted here.
    if (keepVs && program != 0) {
      *keepVs = vs;
    } else {
      glDeleteShader(vs);
    }
    return program;
  };

  // Distortion program: display, compositing.
  for (int d = 0; d < 2; ++d) {
    gfx::DeviceScope scope(*devices[d]);
    pipes[d]->eyeDistortion =
        build(d, src.eyeDistortion, "CbEyePos", "DisplayCore: VS compile FAILED: %s",
              "DisplayCore: PS compile FAILED: %s", &pipes[d]->eyeDistortionVs);
    if (pipes[d]->eyeDistortion == 0) return false;
  }
  // Layer program: compositing.
  {
    gfx::DeviceScope scope(*compositing_);
    compositingPipeline_.compositeLayer =
        build(1, src.compositeLayer, "CbCompositeLayerPos", nullptr, nullptr, nullptr);
    if (compositingPipeline_.compositeLayer == 0) return false;
  }
  // Time-warp program: display, compositing.
  for (int d = 0; d < 2; ++d) {
    gfx::DeviceScope scope(*devices[d]);
    pipes[d]->atw = build(d, src.atw, "CbAtwPos", nullptr, nullptr, nullptr);
    if (pipes[d]->atw == 0) return false;
  }
  // Pass-through pixel program with the distortion vertex program: display, compositing.
  for (int d = 0; d < 2; ++d) {
    gfx::DeviceScope scope(*devices[d]);
    // Only the pixel stage of this text is compiled; the vertex stage is the one kept by the
    // distortion step for the same device.
    const GLuint ps = CompileStage(src.rgbCam, false, &log);
    if (ps == 0) {
      Log("DisplayCore: PS_RGBCam compile FAILED: %s", log.c_str());
      return false;
    }
    pipes[d]->rgbCam = LinkCompositorProgram(pipes[d]->eyeDistortionVs, ps, "CbEyePos");
    glDeleteShader(ps);
    if (pipes[d]->rgbCam == 0) return false;
  }
  // Notice program: display.
  {
    gfx::DeviceScope scope(*display_);
    displayPipeline_.notice = build(0, src.notice, "CbAtwPos", nullptr, nullptr, nullptr);
    if (displayPipeline_.notice == 0) return false;
  }
  return true;
}

bool DisplayCore::MatchEdidIds(const uint8_t* edid, size_t size, int32_t vid, int32_t pid) {
  // Bytes 8 to 11 hold the maker and product ids, so at least 12 bytes are needed.
  if (edid == nullptr || size < 12) {
    Log("DisplayCore: EDID buffer too small (%d bytes)", int(size));
    return false;
  }
  const unsigned b8 = edid[8], b9 = edid[9], b10 = edid[10], b11 = edid[11];
  Log("DisplayCore: EDID raw bytes [8-11]: %02X %02X %02X %02X", b8, b9, b10, b11);
  // EDID stores the maker id high byte first and the product id low byte first. Bytes 12 34 78 56
  // give vidBe 0x1234 and pidLe 0x5678, so a target of 0x1234 and 0x5678 matches as BE/LE.
  const unsigned vidBe = b8 * 256 + b9, vidLe = b9 * 256 + b8;
  const unsigned pidLe = b11 * 256 + b10, pidBe = b10 * 256 + b11;
  Log("DisplayCore: EDID VID(BE)=0x%04X VID(LE)=0x%04X PID(LE)=0x%04X PID(BE)=0x%04X", vidBe, vidLe,
      pidLe, pidBe);
  // Only the low 16 bits count, so -1 compares as 0xFFFF.
  const unsigned v = unsigned(uint32_t(vid)) & 0xFFFF, p = unsigned(uint32_t(pid)) & 0xFFFF;
  Log("DisplayCore: Comparing with target VID=0x%04X (%d) PID=0x%04X (%d)", v, vid, p, pid);
  // The two ids are tried in either byte order independently, so a caller may give them in
  // whichever order it holds them.
  const int beLe = vidBe == v && pidLe == p;
  const int leLe = vidLe == v && pidLe == p;
  const int beBe = vidBe == v && pidBe == p;
  const int leBe = vidLe == v && pidBe == p;
  Log("DisplayCore: Match results - BE/LE=%d LE/LE=%d BE/BE=%d LE/BE=%d", beLe, leLe, beBe, leBe);
  return beLe || leLe || beBe || leBe;
}

// A failure returns at once and leaves what was already made in the members. HasScanout() is set
// only at the very end, and the next stop frees the partial work.
void DisplayCore::InitDisplayCore() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
  if (!target_ || !display_ || !compositing_) {
    Log("DisplayCore: No target available for InitDisplayCore");
    return;
  }
  auto failed = [&](gfx::HRESULT hr) {
    Log("DisplayCore: InitDisplayCore failed - HRESULT 0x%08X", Hex(hr));
  };
  gfx::TestPanel& panel = gfx::TestPanel::Get();

  // 2. Acquire the target: the test panel is the only scan-out there is.
  gfx::HRESULT hr = Injected(DisplayCall::kAcquireTargets);
  // An injected error is kept; the panel is consulted only when there is none.
  if (hr == gfx::kSOk && !panel.Enabled()) hr = kNoScanout;
  if (hr != gfx::kSOk) return failed(hr);

  // 3. The mode nearest the configured frequency; a later one wins only when strictly nearer.
  const platform::DisplayMode* best = nullptr;
  double bestDistance = 0;
  for (const platform::DisplayMode& m : target_->modes) {
    // A zero denominator has no usable refresh rate and a zero size cannot be scanned out, so such
    // modes are ignored.
    if (m.rateDenominator == 0 || m.width == 0 || m.height == 0) continue;
    const double distance = std::fabs(m.RefreshHz() - double(displayFrequency_));
    // For a wanted 90 Hz, modes of 60, 90 and 120 have distances 30, 0 and 30, so 90 wins. With 89
    // and 91 the distances tie and the one listed first stays.
    if (best == nullptr || distance < bestDistance) {
      best = &m;
      bestDistance = distance;
    }
  }
  if (best == nullptr) {
    Log("DisplayCore: Failed to find a valid display mode");
    return;
  }

  // 4. Apply it.
  mode_ = *best;
  // The panel's real size replaces the one given at start, and the full viewport follows it. This
  // happens before the apply step, so the new values remain even if that step fails.
  windowWidth_ = float(best->width);
  windowHeight_ = float(best->height);
  fullViewport_.width = windowWidth_;
  fullViewport_.height = windowHeight_;
  Log("DisplayCore: Mode set - %dx%d", int(best->width), int(best->height));
  if ((hr = Injected(DisplayCall::kTryApply)) != gfx::kSOk) return failed(hr);
  panel.SetMode(best->width, best->height, best->rateNumerator, best->rateDenominator);

  // 5, 6. Read the state back; the scan-out source and task pool are the panel's.
  for (DisplayCall c : {DisplayCall::kReadCurrentState, DisplayCall::kCreateDisplayDevice,
                        DisplayCall::kCreateScanoutSource, DisplayCall::kCreateTaskPool}) {
    if ((hr = Injected(c)) != gfx::kSOk) return failed(hr);
  }

  // 7, 8. Three primary surfaces with their targets.
  gfx::DeviceScope scope(*display_);
  gfx::TexturePtr made[kSurfaceCount];
  if ((hr = panel.CreateSurfaces(made)) != gfx::kSOk) return failed(hr);
  // Recorded straight after the panel made its surfaces, so that a stop gives them back even when
  // one of the steps below fails.
  panelSurfaces_ = true;
  for (int i = 0; i < kSurfaceCount; ++i) {
    if ((hr = Injected(DisplayCall::kCreatePrimary, i)) != gfx::kSOk) return failed(hr);
    ScanoutSurface& s = surfaces_[i];
    s.surface = made[i];
    // Each surface gets two framebuffers, first with colour alone and then with depth added. A
    // framebuffer name of 0 means it could not be made and is turned into an error code.
    hr = Injected(DisplayCall::kCreateRtv, i);
    if (hr == gfx::kSOk) {
      s.renderTarget = display_->Framebuffer(s.surface);
      if (s.renderTarget == 0) hr = gfx::kEFail;
    }
    if (hr != gfx::kSOk) {
      Log("DisplayCore: Failed to create RTV for surface %d, hr=0x%08X", i, Hex(hr));
      return;
    }
    gfx::TextureDesc depth;
    // The depth buffer takes its size from the surface itself, so the two attachments cover the
    // same pixels.
    depth.width = s.surface->Desc().width;
    depth.height = s.surface->Desc().height;
    depth.format = gfx::kFormatD24UnormS8Uint;
    depth.bindFlags = gfx::kBindDepthStencil;
    hr = Injected(DisplayCall::kCreateDepth, i);
    if (hr == gfx::kSOk) hr = gfx::CreateTexture2D(depth, nullptr, 0, &s.depth);
    if (hr != gfx::kSOk) {
      Log("DisplayCore: Failed to create depth buffer for surface %d", i);
      return;
    }
    hr = Injected(DisplayCall::kCreateDsv, i);
    if (hr == gfx::kSOk) {
      s.depthRenderTarget = display_->Framebuffer(s.surface, s.depth);
      if (s.depthRenderTarget == 0) hr = gfx::kEFail;
    }
    if (hr != gfx::kSOk) {
      Log("DisplayCore: Failed to create DSV for surface %d", i);
      return;
    }
  }

  // 9. The present fence (display) and the compositing fence.
  if ((hr = Injected(DisplayCall::kCreateFence)) != gfx::kSOk) return failed(hr);
  presentFence_ = std::make_unique<gfx::Fence>();
  compositingFence_ = std::make_unique<gfx::Fence>();

  // 10. The camera texture, once.
  if (!cameraTexture_) {
    gfx::TextureDesc cam;
    cam.width = kCameraTextureSize;
    cam.height = kCameraTextureSize;
    cam.format = gfx::kFormatB8G8R8A8UnormSrgb;
    cam.bindFlags = gfx::kBindShaderResource;
    hr = Injected(DisplayCall::kCreateCameraTexture);
    if (hr == gfx::kSOk) hr = gfx::CreateTexture2D(cam, nullptr, 0, &cameraTexture_);
    if (hr != gfx::kSOk) return failed(hr);
  }

  // 11. Ready to scan out.
  surfaceIndex_.store(0);
  Log("DisplayCore: InitDisplayCore completed successfully");
  // This must stay the last step. The release store pairs with the acquire load in HasScanout(),
  // so a render thread that sees true also sees the finished surfaces, fences and camera texture.
  scanout_.store(true, std::memory_order_release);
}

void DisplayCore::StopDisplayCore() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMu_);
  StopLocked();
}

// The caller holds lifecycleMu_. Each step copes with objects that were never made, so this serves
// a full stop, a failed start and a core that never ran.
void DisplayCore::StopLocked() {
  // Each flag is cleared before its join, or the thread would loop on and the join would not
  // return. Both joins come before the releases because the render thread uses the surfaces and
  // devices.
  mpoRunning_.exchange(false);
  if (mpoThread_.joinable()) mpoThread_.join();
  running_.exchange(false);
  if (renderThread_.joinable()) renderThread_.join();
  scanout_.store(false);
  ready_.store(false);
  initPending_.store(false);

  if (display_) {
    // GL names belong to a context, so the display device's objects are dropped while its scope is
    // active; the compositing device follows in its own.
    gfx::DeviceScope scope(*display_);
    for (ScanoutSurface& s : surfaces_) s = ScanoutSurface{};
    cameraTexture_.reset();
    thermalNotice_[0] = NoticeImage{};
    batteryNotice_[0] = NoticeImage{};
    presentFence_.reset();
    ReleasePipeline(&displayPipeline_);
  }
  if (compositing_) {
    gfx::DeviceScope scope(*compositing_);
    thermalNotice_[1] = NoticeImage{};
    batteryNotice_[1] = NoticeImage{};
    compositingFence_.reset();
    ReleasePipeline(&compositingPipeline_);
  }
  // Without devices these hold nothing; objects still held are freed with the next scope.
  for (ScanoutSurface& s : surfaces_) s = ScanoutSurface{};
  cameraTexture_.reset();
  presentFence_.reset();
  compositingFence_.reset();
  for (int d = 0; d < 2; ++d) {
    thermalNotice_[d] = NoticeImage{};
    batteryNotice_[d] = NoticeImage{};
  }
  if (panelSurfaces_) {
    // The core's own references to the surfaces are gone by this point, and the display device
    // still exists.
    gfx::TestPanel::Get().ReleaseSurfaces();
    panelSurfaces_ = false;
  }
  // The devices go after the objects made on them.
  compositing_.reset();
  display_.reset();
  displayPipeline_ = CompositorPipeline{};
  compositingPipeline_ = CompositorPipeline{};
  target_.reset();
  mode_ = platform::DisplayMode{};
  textureMapMutex_.reset();
}

gfx::HRESULT DisplayCore::DecodeEmbeddedImage(NoticeImage* image, gfx::Device& device,
                                              const uint8_t* bytes, size_t size) {
  if (image == nullptr) return gfx::kEInvalidArg;
  *image = NoticeImage{};
  // Decoding works on plain memory, so it is done before the device scope is entered and bad data
  // costs no GL work.
  gfx::RgbaImage rgba;
  std::string why;
  if (!gfx::DecodePng(bytes, size, &rgba, &why)) {
    Log("DisplayCore: DecodeEmbeddedImage failed - %s", why.c_str());
    return kBadImage;
  }
  gfx::DeviceScope scope(device);
  if (!scope.ok()) return gfx::kEFail;
  gfx::TextureDesc desc;
  desc.width = rgba.width;
  desc.height = rgba.height;
  desc.format = gfx::kFormatR8G8B8A8UnormSrgb;
  desc.bindFlags = gfx::kBindShaderResource;
  gfx::TexturePtr texture;
  // The row pitch is 4 bytes per RGBA pixel, so an image 100 pixels wide has rows of 400 bytes.
  const gfx::HRESULT hr = gfx::CreateTexture2D(desc, rgba.pixels.data(), rgba.width * 4, &texture);
  if (hr != gfx::kSOk) return hr;
  // The image was cleared on entry and is filled only after the texture exists, so Present() and
  // the sizes agree and a failure leaves it absent.
  image->texture = std::move(texture);
  image->width = rgba.width;
  image->height = rgba.height;
  return gfx::kSOk;
}

void DisplayCore::RenderThread() {
  Log("OrvelHMDLOG RenderThread started.");
  gfx::TestPanel& panel = gfx::TestPanel::Get();
  while (running_.load()) {
    // Until InitDisplayCore has finished and the derived class reports a frame, the thread only
    // waits and does not touch the surfaces.
    if (!HasScanout() || !FrameAvailable()) {
      Log("DisplayCore: RenderThread - no composited layer texture available for ATW. Skipping "
          "this frame.");
      // One second, in slices, so that a stop is not held up.
      for (int i = 0; i < 100 && running_.load(); ++i) Clock().SleepMs(10);
      continue;
    }
    const int s = surfaceIndex_.load();
    // The index still names this surface while it is drawn and during the wait. It advances only
    // after a blank, running 0, 1, 2, 0.
    DrawRefresh(s);
    if (!WaitForVBlank(panel)) break;  // stopping
    // Runs on this thread, so time spent in the callback delays the next refresh.
    if (env_.vsyncEvent) env_.vsyncEvent();
    surfaceIndex_.store((s + 1) % kSurfaceCount);
  }
  Log("OrvelHMDLOG RenderThread finished.");
}

bool DisplayCore::WaitForVBlank(gfx::TestPanel& panel) {
  // Each wait is bounded so that a stop is never held up. A display that gives no blank (lost,
  // or a wait that fails at once) is waited on again, paced on the clock, and the next refresh
  // is drawn only after a blank: the thread neither spins nor redraws without one.
  bool reported = false;
  while (running_.load()) {
    const int64_t start = Clock().NowNs();
    if (panel.WaitForVBlank(kVBlankWaitLimitMs) == gfx::kSOk) {
      if (reported) Log("DisplayCore: vertical blank is back");
      return true;
    }
    // An outage is logged once when it begins and once when the blank returns, not on every failed
    // wait.
    if (!reported) {
      Log("DisplayCore: WaitForVBlank failed - no vertical blank from the display");
      reported = true;
    }
    // A wait that returned early is padded to its limit.
    const int64_t waited = Clock().NowNs() - start;
    const int64_t limit = int64_t(kVBlankWaitLimitMs) * 1000000;
    // With a limit of 100 ms, a wait that fails after 30 ms sleeps the other 70, so repeated
    // failures come about ten times a second.
    if (waited < limit && running_.load()) Clock().SleepNs(limit - waited);
  }
  return false;
}

void DisplayCore::StartMpoMitigation() {
  if (mpoThread_.joinable()) return;  // at most one thread
  // Set before the thread starts, because its loop tests the flag first.
  mpoRunning_.store(true);
  mpoThread_ = std::thread(&DisplayCore::MpoMitigationThread, this);
  Log("DisplayCore: MPO mitigation thread started (WS_EX_LAYERED approach)");
}

void DisplayCore::MpoMitigationThread() {
  while (mpoRunning_.load()) {
    // Windows can open at any time, so the whole list is walked again on each pass.
    env_.windows->EnumWindows([this](WindowHandle w) {
      ApplyMpoMitigationToWindow(w);
      return true;
    });
    // Fifty slices of 100 ms put about 5 seconds between passes, while a stop is noticed after one
    // slice at the latest.
    for (int i = 0; i < 50 && mpoRunning_.load(); ++i) Clock().SleepMs(100);
  }
}

bool DisplayCore::ApplyMpoMitigationToWindow(WindowHandle window) {
  WindowList& windows = *env_.windows;
  // Hidden windows, and those whose process or path cannot be found, are left alone. The result is
  // true on these paths as well, so it does not tell whether the window was changed.
  if (!windows.IsWindowVisible(window)) return true;
  const uint32_t pid = windows.GetWindowProcessId(window);
  if (pid == 0) return true;
  std::optional<std::string> path = windows.QueryFullProcessImageName(pid);
  if (!path) return true;
  // Only the letters A to Z are lowered, which leaves other bytes of the path intact and makes the
  // search below ignore ASCII case. The search covers the whole path, so a folder name can match
  // too.
  for (char& c : *path) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (path->find("steamvr_media_player") != std::string::npos) {
    const uint32_t style = windows.GetExStyle(window);
    // The layered bit is added to the existing style and written only when missing. It has to be
    // in place before the alpha is set, since layered attributes apply only to layered windows.
    if ((style & kWsExLayered) == 0) windows.SetExStyle(window, style | kWsExLayered);
    // Alpha 254 of 255 is almost opaque. Only the alpha flag is passed, so the colour key of 0 has
    // no effect.
    windows.SetLayeredWindowAttributes(window, 0, 254, kLwaAlpha);
    Log("DisplayCore: MPO mitigation: WS_EX_LAYERED alpha=254 applied to steamvr_media_player "
        "(visible, operable, MPO disabled)");
  }
  return true;
}

}  // namespace orvel::driver
