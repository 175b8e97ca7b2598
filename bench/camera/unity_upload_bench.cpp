// One Unity render event (grey expansion of both stereo images and the upload of the three bus
// images, about 10 MB) on Mesa's llvmpipe, beside the same three uploads of ready RGBA buffers in
// the same run (the GL's own cost).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/gfx/gfx_device.h"
#include "platform/gfx/gfx_texture.h"
#include "shared_hmd_data_bus.h"
#include "shm_accessor_api_c.h"
#include "unity/unity_plugin.h"

namespace {

// These stubs stand in for the Unity editor or player: just enough of its interface table for the
// plugin to load and be told that the renderer is OpenGL core. The device-event callbacks are
// dropped, so no event comes through this table.
int OpenGlRenderer() { return kUnityRendererOpenGLCore; }
void Ignore(IUnityGraphicsDeviceEventCallback) {}
int Reserve(int) { return 0; }
IUnityGraphics g_graphics{OpenGlRenderer, Ignore, Ignore, Reserve};
// Both halves of the GUID must match; a request for another interface gets null.
IUnityInterface* GetInterface(UnityInterfaceGUID guid) {
  return guid.high == kUnityGraphicsGuid.high && guid.low == kUnityGraphicsGuid.low
             ? reinterpret_cast<IUnityInterface*>(&g_graphics)
             : nullptr;
}
IUnityInterfaces g_interfaces{GetInterface, nullptr, nullptr, nullptr};

void BM_UnityRenderEvent(benchmark::State& state) {
  std::string error;
  auto device = orvel::gfx::Device::Create(&error);
  if (!device) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The scope lasts to the end of the function, because the texture creation, the event and the
  // direct GL calls below need this device's context.
  orvel::gfx::DeviceScope scope(*device);
  auto make = [](uint32_t w, uint32_t h) {
    orvel::gfx::TextureDesc desc;
    desc.width = w;
    desc.height = h;
    orvel::gfx::TexturePtr texture;
    orvel::gfx::CreateTexture2D(desc, nullptr, 0, &texture);
    return texture;
  };
  auto left = make(640, 480), right = make(640, 480), colour = make(1632, 1225);
  if (olSHMReaderOpen(true) != 1) {
    state.SkipWithError("no bus");
    return;
  }
  UnityPluginLoad(&g_interfaces);
  auto handle = [](const orvel::gfx::TexturePtr& t) {
    // The GL texture name itself travels in the pointer value; it is not an address and must not
    // be dereferenced.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(t->Name()));
  };
  UnityRenderingEvent event =
      olSHMCamImageForUnityNativeGLCall(handle(left), handle(right), handle(colour));
  // Filling with 1 and 2 writes to the buffers before timing, so the first upload does not pay for
  // fresh pages. The two take 2 * 640 * 480 * 4 = 2457600 bytes, and the colour image read
  // straight from the bus adds 1632 * 1225 * 4 = 7996800.
  std::vector<uint8_t> rgbaL(640 * 480 * 4, 1), rgbaR(rgbaL.size(), 2);
  const uint8_t* rgb = olSHMReader_GetInstance()->GetData(eShmRgb);

  using Clock = std::chrono::steady_clock;
  double oursMs = 0, baseMs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    event(0);
    // GL may queue work and return early. Waiting here charges the event's uploads to the event
    // and not to the baseline timed next; the baseline ends with the same wait.
    glFinish();
    const double ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    start = Clock::now();
    glBindTexture(GL_TEXTURE_2D, left->Name());
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 640, 480, GL_RGBA, GL_UNSIGNED_BYTE, rgbaL.data());
    glBindTexture(GL_TEXTURE_2D, right->Name());
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 640, 480, GL_RGBA, GL_UNSIGNED_BYTE, rgbaR.data());
    glBindTexture(GL_TEXTURE_2D, colour->Name());
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1632, 1225, GL_RGBA, GL_UNSIGNED_BYTE, rgb);
    glFinish();
    const double base = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Manual time is in seconds and holds the event alone, so the baseline run in the same
    // iteration does not count towards it.
    state.SetIterationTime(ours / 1e3);
    oursMs += ours;
    baseMs += base;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["event_ms"] = oursMs / n;
  state.counters["plain_upload_ms"] = baseMs / n;
  state.counters["vs_plain_upload"] = baseMs > 0 ? oursMs / baseMs : 0;
  // The plugin is unloaded while the bus reader is still open, the reverse of the order in which
  // they were set up.
  UnityPluginUnload();
  olSHMReaderClose();
}

}  // namespace

BENCHMARK(BM_UnityRenderEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
