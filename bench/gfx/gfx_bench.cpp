// Milliseconds per full-panel pass (2880 x 1600) of the distortion and time-warp programs on the
// GL device (llvmpipe here), beside a plain textured copy of the same size drawn in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "copy_program.h"
#include "platform/gfx/gfx_device.h"
#include "platform/gfx/gfx_texture.h"
#include "sources/display/compositor_math.h"
#include "sources/display/compositor_pipeline.h"
#include "sources/display/display_shaders.h"

namespace {
using namespace orvel;
using namespace orvel::driver;

constexpr uint32_t kW = 2880, kH = 1600;

// GL objects shared by the three passes, plus the copy time that the other two are compared with.
// If no device could be created, `dev` stays null and the rest keeps its initial values.
struct Bench {
  std::unique_ptr<gfx::Device> dev;
  CompositorPipeline pipe;
  GLuint copy = 0;
  gfx::TexturePtr source, target;
  // Mean of the latest copy run; 0 until one has finished, which suppresses the ratio.
  double copyMs = 0;

  static Bench& Get() {
    static Bench b;
    return b;
  }
  Bench() {
    dev = gfx::Device::Create();
    if (!dev) return;
    // The GL calls below need a current context, so the scope lasts to the end of the constructor.
    gfx::DeviceScope scope(*dev);
    CreatePipelineObjects(&pipe, dev->HasExtension("GL_EXT_depth_clamp"));
    // Compiles the same text twice, as vertex stage (true) and fragment stage (false), then links
    // both with the named uniform block.
    auto build = [](const std::string& text, const char* block) {
      std::string log;
      GLuint vs = CompileStage(text, true, &log), ps = CompileStage(text, false, &log);
      GLuint p = LinkCompositorProgram(vs, ps, block);
      // A linked program keeps its own executable code, so the shader objects can go at once.
      glDeleteShader(vs);
      glDeleteShader(ps);
      return p;
    };
    pipe.eyeDistortion = build(DefaultProgramSources().eyeDistortion, "CbEyePos");
    pipe.atw = build(DefaultProgramSources().atw, "CbAtwPos");
    // Uses the block name of the time-warp program, which lets Run feed both from the same
    // constant buffer.
    copy = build(bench::kCopyProgram, "CbAtwPos");
    BindDefaultState(pipe);
    std::vector<uint8_t> px(size_t(kW) * kH * 4);
    // Repeatable noise: the low byte of the product shifted right by 24, so i = 0, 1, 2 give 0,
    // 158, 60. Each run samples the same uneven image.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 2654435761u) >> 24);
    gfx::TextureDesc d;
    d.width = kW;
    d.height = kH;
    d.format = gfx::kFormatB8G8R8A8UnormSrgb;
    d.bindFlags = gfx::kBindShaderResource | gfx::kBindRenderTarget;
    gfx::CreateTexture2D(d, px.data(), kW * 4, &source);
    gfx::CreateTexture2D(d, nullptr, 0, &target);
  }
};

enum Pass { kCopyPass, kDistortion, kTimeWarp };

// Does all state setup once, then times only the draw and its completion. The three passes share
// target, viewport, blending and source, so they differ just in program and constants.
void Run(benchmark::State& state, Pass pass) {
  Bench& b = Bench::Get();
  if (!b.dev) {
    state.SkipWithError("no GL device");
    return;
  }
  gfx::DeviceScope scope(*b.dev);
  glBindFramebuffer(GL_FRAMEBUFFER, b.dev->Framebuffer(b.target));
  SetViewport(0, 0, kW, kH, 0, 1);
  SetOpaqueBlend();
  BindTexture(b.source->Name());
  if (pass == kDistortion) {
    // Zero-initialised, so fields not filled below are uploaded as zeros.
    CbEyePos cb{};
    const Matrix4 id = Matrix4::Identity();
    // The identity equals its own transpose, so it is copied directly, unlike the matrix in the
    // other branch.
    std::copy(&id.m[0][0], &id.m[0][0] + 16, cb.SHIFT);
    // Non-zero warp and chromatic values give the shader real offsets to compute. The clamp spans
    // the whole panel in pixels, as min and max for x, then for y.
    const float k[4] = {1, 0.18f, 0.115f, 0}, lsc[4] = {0.5f, 0.5f, 0, 0}, s[4] = {1, 1, 1, 1},
                ca[4] = {0.005f, 0.005f, 0, 0}, clampRect[4] = {0, kW, 0, kH};
    std::copy(k, k + 4, cb.HMDWARPPARAM);
    std::copy(lsc, lsc + 4, cb.LENSSCREENCENTER);
    std::copy(s, s + 4, cb.SCALEIN);
    std::copy(ca, ca + 4, cb.CHROMATICABERRATION);
    std::copy(clampRect, clampRect + 4, cb.SCREENCLAMP);
    UploadConstants(b.pipe.cbEyePos, &cb, sizeof cb);
    BindConstants(b.pipe.cbEyePos);
    glUseProgram(b.pipe.eyeDistortion);
  } else {
    CbAtwPos cb{};
    // Stays the identity for the copy, whose shader declares SHIFT but does not read it.
    Matrix4 m = Matrix4::Identity();
    if (pass == kTimeWarp) {
      const Matrix4 p = PerspectiveFovLH(float(M_PI / 2), float(kW) / kH, 0.01f, 2.0f);
      Matrix4 r = Matrix4::Identity();
      const float a = 0.05f;
      r.m[0][0] = std::cos(a);
      r.m[0][2] = -std::sin(a);
      r.m[2][0] = std::sin(a);
      r.m[2][2] = std::cos(a);
      // Read for row vectors: undo the projection, turn by 0.05 rad (about 2.9 degrees) about Y,
      // project again. The order matters, since these matrices do not commute.
      m = Multiply(Multiply(InvertMatrix(p), r), p);
    }
    // In a block with the default column-major layout, as in the copy program, writing the
    // transpose row by row fills SHIFT with the columns of m.
    const Matrix4 t = Transpose(m);
    std::copy(&t.m[0][0], &t.m[0][0] + 16, cb.SHIFT);
    UploadConstants(b.pipe.cbAtwPos, &cb, sizeof cb);
    BindConstants(b.pipe.cbAtwPos);
    glUseProgram(pass == kTimeWarp ? b.pipe.atw : b.copy);
  }
  // Finishes pending setup work so that the first iteration is not charged for it.
  glFinish();
  double totalMs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    DrawQuad(0);
    // Draw calls may return before the pixels are written; waiting here puts the rendering itself
    // inside the measured time.
    glFinish();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Manual timing expects seconds, hence the division.
    state.SetIterationTime(ms / 1000.0);
    totalMs += ms;
    ++n;
  }
  const double perPass = n ? totalMs / double(n) : 0;
  state.counters["ms_per_pass"] = perPass;
  // The copy stores its mean for the later passes. With a copy of 16 ms, a pass of 20 ms reports a
  // ratio of 1.25; if the copy was filtered out, no ratio is given.
  if (pass == kCopyPass) {
    b.copyMs = perPass;
  } else if (b.copyMs > 0) {
    state.counters["ratio_to_copy"] = perPass / b.copyMs;  // goal: <= 1.5
  }
}

void BM_PlainCopy(benchmark::State& s) { Run(s, kCopyPass); }
void BM_Distortion(benchmark::State& s) { Run(s, kDistortion); }
void BM_TimeWarp(benchmark::State& s) { Run(s, kTimeWarp); }
// Registered first because benchmarks run in registration order by default, and the other two need
// copyMs.
BENCHMARK(BM_PlainCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Distortion)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TimeWarp)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  const char* lp = std::getenv("LP_NUM_THREADS");
  // llvmpipe uses one rasteriser thread per CPU (at most 32) unless LP_NUM_THREADS says otherwise.
  const unsigned cpus = std::thread::hardware_concurrency();
  benchmark::AddCustomContext("llvmpipe_threads",
                              lp ? std::string(lp) : std::to_string(cpus > 32 ? 32 : cpus));
  // This call builds the shared objects before any benchmark starts, so their cost stays out of
  // the timings. The context is added before the run because it is printed in the report header.
  if (Bench::Get().dev) benchmark::AddCustomContext("renderer", Bench::Get().dev->Renderer());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
