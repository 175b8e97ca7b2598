// Unity plug-in entry points, the device-event callback and the render-event upload.
#include "unity/unity_plugin.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "orvelhmd_log.h"
#include "shared_hmd_data_bus.h"
#include "shm_accessor_api_c.h"
#include "unity/unity_gl_loader.h"

namespace {

// The few OpenGL names the upload uses.
using GLenum = unsigned int;
using GLuint = unsigned int;
using GLint = int;
using GLsizei = int;
constexpr GLenum kGlTexture2D = 0x0DE1;
constexpr GLenum kGlTextureBinding2D = 0x8069;
constexpr GLenum kGlTextureWidth = 0x1000;
constexpr GLenum kGlTextureHeight = 0x1001;
constexpr GLenum kGlRgba = 0x1908;
constexpr GLenum kGlUnsignedByte = 0x1401;

struct GlTable {
  void (*BindTexture)(GLenum target, GLuint texture) = nullptr;
  void (*TexSubImage2D)(GLenum target, GLint level, GLint x, GLint y, GLsizei width, GLsizei height,
                        GLenum format, GLenum type, const void* pixels) = nullptr;
  void (*GetIntegerv)(GLenum name, GLint* data) = nullptr;  // optional
  void (*GetTexLevelParameteriv)(GLenum target, GLint level, GLenum name,
                                 GLint* value) = nullptr;  // optional: not in every GL
  bool Usable() const { return BindTexture && TexSubImage2D; }
};

constexpr int kStereoWidth = 640, kStereoHeight = 480;
constexpr int kColourWidth = 1632, kColourHeight = 1225;
constexpr size_t kStereoPixels = static_cast<size_t>(kStereoWidth) * kStereoHeight;

// Symbols of a GL that the host has loaded, in this process's global scope or in one of the
// usual GL libraries already loaded; nothing is loaded here.
void* HostGlSymbol(const char* name) {
  if (void* p = dlsym(RTLD_DEFAULT, name)) return p;
  for (const char* library : {"libGL.so.1", "libOpenGL.so.0", "libGLESv2.so.2"}) {
    void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    void* p = dlsym(handle, name);
    dlclose(handle);
    if (p) return p;
  }
  return nullptr;
}

// Set from the host's loading and script threads, read on its render thread.
std::atomic<IUnityInterfaces*> g_Interfaces{nullptr};
std::atomic<IUnityGraphics*> g_Graphics{nullptr};
std::atomic<int> g_Renderer{kUnityRendererNull};
std::atomic<uintptr_t> g_Textures[3];
std::atomic<unsigned> g_TextureGeneration{0};
std::atomic<orvel::unity::GlLoader> g_GlLoader{HostGlSymbol};
std::atomic<bool> g_NoBusLogged{false};  // one line per stretch of events without a bus

// State of the render thread. The mutex only matters if a host issued events from two threads.
struct RenderState {
  std::mutex mutex;
  orvel::unity::GlLoader resolvedWith = nullptr;  // the loader the table came from
  GlTable gl;
  bool glMissingLogged = false;
  std::vector<uint8_t> left, right;  // kept between events
  unsigned generation = ~0u;
  bool sizeLogged[3] = {false, false, false};
};
RenderState g_Render;

template <class F>
void Resolve(orvel::unity::GlLoader loader, const char* name, F*& out) {
  out = reinterpret_cast<F*>(loader(name));
}

void ResolveGl(RenderState& s) {
  const orvel::unity::GlLoader loader = g_GlLoader.load();
  if (s.resolvedWith == loader && s.gl.Usable()) return;
  s.gl = GlTable{};
  s.resolvedWith = loader;
  Resolve(loader, "glBindTexture", s.gl.BindTexture);
  Resolve(loader, "glTexSubImage2D", s.gl.TexSubImage2D);
  Resolve(loader, "glGetIntegerv", s.gl.GetIntegerv);
  Resolve(loader, "glGetTexLevelParameteriv", s.gl.GetTexLevelParameteriv);
}

void ExpandGrey(const uint8_t* grey, std::vector<uint8_t>& rgba) {
  rgba.resize(kStereoPixels * 4);
  uint8_t* out = rgba.data();
  for (size_t i = 0; i < kStereoPixels; ++i) {
    const uint8_t g = grey[i];
    out[4 * i] = g;
    out[4 * i + 1] = g;
    out[4 * i + 2] = g;
    out[4 * i + 3] = 255;
  }
}

// Replaces level 0 of one texture, unless the GL tells it has another size.
void UploadTexture(RenderState& s, int index, GLuint name, int width, int height,
                   const void* pixels) {
  // A name that is no texture fails to bind and would leave the previous binding in place:
  // unbind first, so that such a name meets the empty default texture, never another texture.
  s.gl.BindTexture(kGlTexture2D, 0);
  s.gl.BindTexture(kGlTexture2D, name);
  if (s.gl.GetTexLevelParameteriv) {
    // A GL without the query leaves the values untouched: then the size is not known.
    GLint w = -1, h = -1;
    s.gl.GetTexLevelParameteriv(kGlTexture2D, 0, kGlTextureWidth, &w);
    s.gl.GetTexLevelParameteriv(kGlTexture2D, 0, kGlTextureHeight, &h);
    const bool known = w >= 0 && h >= 0;
    if (known && (w != width || h != height)) {
      if (!s.sizeLogged[index]) {
        OL_LOG_ERROR("Texture %d (name %u) is %dx%d, not %dx%d: not updated", index + 1, name, w, h,
                     width, height);
        s.sizeLogged[index] = true;
      }
      return;
    }
  }
  s.gl.TexSubImage2D(kGlTexture2D, 0, 0, 0, width, height, kGlRgba, kGlUnsignedByte, pixels);
}

void UploadGl(RenderState& s, const uint8_t* rgb) {
  ResolveGl(s);
  if (!s.gl.Usable()) {
    if (!s.glMissingLogged) OL_LOG_ERROR("No OpenGL entry points in this process: no upload");
    s.glMissingLogged = true;
    return;
  }
  GLint previous = 0;
  if (s.gl.GetIntegerv) s.gl.GetIntegerv(kGlTextureBinding2D, &previous);
  const auto name = [](int i) { return static_cast<GLuint>(g_Textures[i].load() & 0xFFFFFFFFu); };
  UploadTexture(s, 0, name(0), kStereoWidth, kStereoHeight, s.left.data());
  UploadTexture(s, 1, name(1), kStereoWidth, kStereoHeight, s.right.data());
  UploadTexture(s, 2, name(2), kColourWidth, kColourHeight, rgb);
  s.gl.BindTexture(kGlTexture2D, static_cast<GLuint>(previous));
}

void OnRenderEvent(int /*eventId*/) {
  SharedHMDDataBus* bus = olSHMReader_GetInstance();
  if (bus == nullptr) {
    if (!g_NoBusLogged.exchange(true)) OL_LOG_INFO("No data bus open yet: nothing to upload");
    return;
  }
  g_NoBusLogged.store(false);
  const int renderer = g_Renderer.load();
  if (renderer == kUnityRendererD3D12) {
    // No Direct3D here: the device is fetched, nothing is uploaded.
    IUnityInterfaces* interfaces = g_Interfaces.load();
    auto* d3d12 = interfaces ? reinterpret_cast<IUnityGraphicsD3D12*>(
                                   interfaces->GetInterface(kUnityGraphicsD3D12Guid))
                             : nullptr;
    if (d3d12 && d3d12->GetDevice) d3d12->GetDevice();
    return;
  }
  if (renderer != kUnityRendererOpenGLCore) return;  // Direct3D 11 and others: no upload here
  const uint8_t* left = bus->GetData(eShmLeft);
  const uint8_t* right = bus->GetData(eShmRight);
  const uint8_t* rgb = bus->GetData(eShmRgb);
  if (left == nullptr || right == nullptr || rgb == nullptr) return;

  std::lock_guard<std::mutex> lock(g_Render.mutex);
  RenderState& s = g_Render;
  const unsigned generation = g_TextureGeneration.load();
  if (generation != s.generation) {
    s.generation = generation;
    for (bool& logged : s.sizeLogged) logged = false;  // new textures, new reports
  }
  ExpandGrey(left, s.left);
  ExpandGrey(right, s.right);
  UploadGl(s, rgb);
}

void OnDeviceEvent(int eventType) {
  if (eventType == kUnityGfxDeviceEventInitialize) {
    IUnityGraphics* graphics = g_Graphics.load();
    if (graphics && graphics->GetRenderer) g_Renderer.store(graphics->GetRenderer());
  } else if (eventType == kUnityGfxDeviceEventShutdown) {
    g_Renderer.store(kUnityRendererNull);
  }
}

}  // namespace

extern "C" {

void UnityPluginLoad(IUnityInterfaces* interfaces) {
  g_Interfaces.store(interfaces);
  IUnityGraphics* graphics =
      interfaces && interfaces->GetInterface
          ? reinterpret_cast<IUnityGraphics*>(interfaces->GetInterface(kUnityGraphicsGuid))
          : nullptr;
  g_Graphics.store(graphics);
  if (graphics == nullptr) {
    OL_LOG_ERROR("The host offers no graphics interface");
    return;
  }
  if (graphics->RegisterDeviceEventCallback) graphics->RegisterDeviceEventCallback(OnDeviceEvent);
  // The device may already exist: take its renderer now.
  OnDeviceEvent(kUnityGfxDeviceEventInitialize);
}

void UnityPluginUnload(void) {
  IUnityGraphics* graphics = g_Graphics.load();
  if (graphics && graphics->UnregisterDeviceEventCallback)
    graphics->UnregisterDeviceEventCallback(OnDeviceEvent);
}

UnityRenderingEvent olSHMCamImageForUnityNativeGLCall(void* texture1, void* texture2,
                                                      void* texture3) {
  g_Textures[0].store(reinterpret_cast<uintptr_t>(texture1));
  g_Textures[1].store(reinterpret_cast<uintptr_t>(texture2));
  g_Textures[2].store(reinterpret_cast<uintptr_t>(texture3));
  g_TextureGeneration.fetch_add(1);
  return OnRenderEvent;
}

}  // extern "C"

namespace orvel::unity {

void SetGlLoader(GlLoader loader) { g_GlLoader.store(loader ? loader : HostGlSymbol); }

int CurrentRenderer() { return g_Renderer.load(); }

}  // namespace orvel::unity
