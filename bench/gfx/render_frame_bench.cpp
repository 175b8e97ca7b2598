// The direct-mode component on the test panel at 2880 x 1600 with 1440 x 1600 eye images:
// milliseconds per render-thread refresh (time warp of both eyes, distortion into the panel
// surface, present fence, scan-out) beside a plain copy of the same two eye images into a surface
// of the same size with the same read-back; and per Present (compositing of one layer per eye,
// fence wait) beside a plain copy of the two eye images into two targets of their size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "copy_program.h"
#include "platform/gfx/gfx_device.h"
#include "platform/gfx/gfx_texture.h"
#include "platform/gfx/test_panel.h"
#include "sources/direct_mode_component.h"
#include "sources/display/compositor_pipeline.h"
#include "sources/display/display_shaders.h"

namespace {
using namespace orvel;
using namespace orvel::driver;
using Set = vr::IVRDriverDirectModeComponent::SwapTextureSet_t;
using SetDesc = vr::IVRDriverDirectModeComponent::SwapTextureSetDesc_t;
using PerEye = vr::IVRDriverDirectModeComponent::SubmitLayerPerEye_t;

constexpr uint32_t kPanelW = 2880, kPanelH = 1600, kEyeW = 1440, kEyeH = 1600;

std::vector<uint8_t> Noise(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 2654435761u) >> 24);
  return px;
}

double Ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The component with its sets and a first composited frame, and the copy baseline's objects.
struct Fixture {
  std::unique_ptr<gfx::Device> client, plain;
  std::unique_ptr<TavDriverDirectModeComponent> comp;
  gfx::TexturePtr sync, eye[2], surface, copyTarget[2];
  uint64_t handles[2] = {};
  CompositorPipeline pipe;
  GLuint copy = 0;
  double copyFrameMs = 0, copyLayersMs = 0;
  std::string error;

  static Fixture& Get() {
    static Fixture f;
    return f;
  }
  Fixture() {
    client = gfx::Device::Create(&error);
    plain = gfx::Device::Create(&error);
    if (!client || !plain) return;
    gfx::TestPanel::Get().Enable(gfx::TestPanel::VBlankMode::kStepped);
    DisplayCoreEnvironment env;
    env.listTargets = [] {
      platform::DisplayTarget t;
      t.connector = "bench-panel";
      t.connected = true;
      t.edid.assign(128, 0);
      t.edid[8] = 0x3E;
      t.edid[9] = 0xCC;
      t.edid[10] = 0x4B;
      t.edid[11] = 0x12;
      t.modes.push_back(platform::DisplayMode{kPanelW, kPanelH, 90, 1});
      return std::vector<platform::DisplayTarget>{t};
    };
    EyeDistortion eyes[2];  // the default lens, eyes on either half
    eyes[0].lensScreenCenter[2] = -1;
    eyes[0].lensScreenCenter[3] = 0;
    eyes[1].lensScreenCenter[2] = 1;
    eyes[1].lensScreenCenter[3] = 0;
    comp = std::make_unique<TavDriverDirectModeComponent>(std::move(env), nullptr, eyes);
    comp->StartDisplayCore(0, 0, kPanelW, kPanelH, 90, 0x3ECC, 0x124B, 0x3ECC, 0x124B);
    if (!comp->Ready()) {
      error = "the display core did not start";
      return;
    }
    comp->SetProjectionScale(0, 1, 1);
    comp->SetProjectionScale(1, 1, 1);
    const std::vector<uint8_t> noise = Noise(kEyeW, kEyeH);
    {
      gfx::DeviceScope scope(*client);
      gfx::TextureDesc d;
      d.width = 16;
      d.height = 16;
      d.miscFlags = gfx::kMiscSharedKeyedMutex;
      gfx::CreateTexture2D(d, nullptr, 0, &sync);
      for (int e = 0; e < 2; ++e) {
        Set out{};
        SetDesc desc{kEyeW, kEyeH, gfx::kFormatR8G8B8A8UnormSrgb, 1};
        comp->CreateSwapTextureSet(1, &desc, &out);
        handles[e] = out.rSharedTextureHandles[0];
        gfx::TexturePtr t;
        if (gfx::OpenSharedTexture(handles[e], &t) != gfx::kSOk) {
          error = "no swap texture set";
          return;
        }
        gfx::UpdateTexture(t, noise.data(), kEyeW * 4);
      }
      glFinish();
    }
    Present();  // initialises the display
    Present();  // the first frame
    // The plain copy's own objects, on a device of its own.
    gfx::DeviceScope scope(*plain);
    CreatePipelineObjects(&pipe, plain->HasExtension("GL_EXT_depth_clamp"));
    std::string log;
    const GLuint vs = CompileStage(bench::kCopyProgram, true, &log),
                 ps = CompileStage(bench::kCopyProgram, false, &log);
    copy = LinkCompositorProgram(vs, ps, "CbAtwPos");
    glDeleteShader(vs);
    glDeleteShader(ps);
    BindDefaultState(pipe);
    gfx::TextureDesc d;
    d.width = kEyeW;
    d.height = kEyeH;
    d.format = gfx::kFormatR8G8B8A8UnormSrgb;
    d.bindFlags = gfx::kBindShaderResource | gfx::kBindRenderTarget;
    for (int e = 0; e < 2; ++e) {
      gfx::CreateTexture2D(d, noise.data(), kEyeW * 4, &eye[e]);
      gfx::CreateTexture2D(d, nullptr, 0, &copyTarget[e]);
    }
    d.width = kPanelW;
    d.format = gfx::kFormatB8G8R8A8UnormSrgb;
    gfx::CreateTexture2D(d, nullptr, 0, &surface);
  }
  ~Fixture() {
    if (comp) comp->StopDisplayCore();  // the render thread first
    comp.reset();
    if (client) {
      gfx::DeviceScope scope(*client);
      sync.reset();
    }
    if (plain) {
      gfx::DeviceScope scope(*plain);
      for (auto* t : {&eye[0], &eye[1], &copyTarget[0], &copyTarget[1], &surface}) t->reset();
      if (copy) glDeleteProgram(copy);
      ReleasePipeline(&pipe);
    }
    gfx::TestPanel::Get().Disable();
  }

  void Present() {
    PerEye layers[2] = {};
    for (int e = 0; e < 2; ++e) {
      layers[e].hTexture = handles[e];
      layers[e].bounds = vr::VRTextureBounds_t{0, 0, 1, 1};
      for (int i = 0; i < 3; ++i) layers[e].mHmdPose.m[i][i] = 1;
    }
    comp->SubmitLayer(layers);
    comp->Present(sync->SharedHandle());
  }
};

bool Usable(benchmark::State& state, Fixture& f) {
  if (!f.comp || !f.error.empty()) {
    state.SkipWithError(f.error.empty() ? "no GL device" : f.error.c_str());
    return false;
  }
  return true;
}

// Plain copies of the two eye images into the targets of `layers` (true: two eye-sized
// targets) or into the two halves of one panel-sized surface read back afterwards.
void PlainCopy(benchmark::State& state, bool layers) {
  Fixture& f = Fixture::Get();
  if (!Usable(state, f)) return;
  gfx::DeviceScope scope(*f.plain);
  glUseProgram(f.copy);
  SetOpaqueBlend();
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int e = 0; e < 2; ++e) {
      if (layers) {
        glBindFramebuffer(GL_FRAMEBUFFER, f.plain->Framebuffer(f.copyTarget[e]));
        SetViewport(0, 0, kEyeW, kEyeH, 0, 1);
      } else {
        glBindFramebuffer(GL_FRAMEBUFFER, f.plain->Framebuffer(f.surface));
        SetViewport(float(e * kEyeW), 0, kEyeW, kEyeH, 0, 1);
      }
      BindTexture(f.eye[e]->Name());
      DrawQuad(0);
    }
    if (layers) {
      glFinish();
    } else {
      std::vector<uint8_t> px;
      gfx::ReadTexture(*f.plain, f.surface, &px);
    }
    const double ms = Ms(t0);
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++n;
  }
  const double per = n ? total / double(n) : 0;
  state.counters["ms"] = per;
  (layers ? f.copyLayersMs : f.copyFrameMs) = per;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// One render-thread refresh: a stepped vertical blank until its scan-out.
void BM_RenderThreadFrame(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!Usable(state, f)) return;
  gfx::TestPanel& panel = gfx::TestPanel::Get();
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const uint64_t before = panel.ScanoutCount();
    const auto t0 = std::chrono::steady_clock::now();
    // A blank that comes while the thread is still finishing its last refresh is not waited
    // for: step again until this one is scanned out.
    while (panel.ScanoutCount() == before) {
      panel.StepVBlank();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double ms = Ms(t0);
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++n;
  }
  const double per = n ? total / double(n) : 0;
  state.counters["ms"] = per;
  if (f.copyFrameMs > 0) state.counters["ratio_to_copy"] = per / f.copyFrameMs;  // goal <= 1.5
}

void BM_Present(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!Usable(state, f)) return;
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    f.Present();
    const double ms = Ms(t0);
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++n;
  }
  const double per = n ? total / double(n) : 0;
  state.counters["ms"] = per;
  if (f.copyLayersMs > 0) state.counters["ratio_to_copy"] = per / f.copyLayersMs;
}

void BM_PlainCopyFrame(benchmark::State& s) { PlainCopy(s, false); }
void BM_PlainCopyLayers(benchmark::State& s) { PlainCopy(s, true); }

// Baselines first: the ratios need them.
BENCHMARK(BM_PlainCopyFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RenderThreadFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlainCopyLayers)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Present)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
