// The Unity plug-in entry points and the render-event upload, against a fake host (interface
// registry and graphics interface) and a recording OpenGL.
#include "unity/unity_plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/gfx/gfx_device.h"
#include "platform/gfx/gfx_texture.h"
#include "shared_hmd_data_bus.h"
#include "shm_accessor_api_c.h"
#include "tests/common/test_env.h"
#include "unity/unity_gl_loader.h"

namespace {

// ---- A fake host ----
struct FakeHost {
  // The value the plug-in gets when it asks for the renderer. Changing it has no effect by itself:
  // a test must then send an event through the stored callback, as an engine would.
  int renderer = kUnityRendererOpenGLCore;
  IUnityGraphicsDeviceEventCallback callback = nullptr;
  // SetUp does not reset these two, so they are totals over all tests in the process. Compare them
  // with each other, not with fixed numbers.
  int registrations = 0, unregistrations = 0;
  std::atomic<int> d3d12Devices{0};
};
// Global because the host interface consists of plain function pointers without a context
// argument, so the functions below have no other way to reach their state.
FakeHost g_host;

int HostGetRenderer() { return g_host.renderer; }
void HostRegister(IUnityGraphicsDeviceEventCallback cb) {
  g_host.callback = cb;
  ++g_host.registrations;
}
// Clears the callback only if it is the one registered, but counts the call either way.
void HostUnregister(IUnityGraphicsDeviceEventCallback cb) {
  if (g_host.callback == cb) g_host.callback = nullptr;
  ++g_host.unregistrations;
}
int HostReserve(int) { return 0; }
IUnityGraphics g_graphics{HostGetRenderer, HostRegister, HostUnregister, HostReserve};
// Counts the request and returns no device, so a test can see that the Direct3D 12 branch ran
// without needing such a device.
void* HostD3D12Device() {
  ++g_host.d3d12Devices;
  return nullptr;
}
IUnityGraphicsD3D12 g_d3d12{HostD3D12Device};

bool Same(UnityInterfaceGUID a, UnityInterfaceGUID b) { return a.high == b.high && a.low == b.low; }
// A GUID matches only if both halves do. The result is a cast pointer to a table of functions,
// which the plug-in casts back to the type the GUID names; an unknown GUID gives null.
IUnityInterface* HostGetInterface(UnityInterfaceGUID guid) {
  if (Same(guid, kUnityGraphicsGuid)) return reinterpret_cast<IUnityInterface*>(&g_graphics);
  if (Same(guid, kUnityGraphicsD3D12Guid)) return reinterpret_cast<IUnityInterface*>(&g_d3d12);
  return nullptr;
}
// Only the lookup function is supplied. The other entries are null, so a plug-in that called one
// of them would crash the test.
IUnityInterfaces g_interfaces{HostGetInterface, nullptr, nullptr, nullptr};

// ---- A recording OpenGL: textures by name, the bound one, every upload ----
struct Texture {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};
struct Upload {
  unsigned name;
  int width, height;
};
// Has no lock. While a render thread is issuing events, the test thread must not touch it, and may
// read the results only after joining.
struct FakeGl {
  std::map<unsigned, Texture> textures;
  unsigned bound = 0;
  std::vector<Upload> uploads;
  int formatErrors = 0;
};
FakeGl g_gl;

// As a core profile: a name that is no texture does not bind (the binding stays).
void GlBindTexture(unsigned target, unsigned name) {
  // Name 99 has no Texture entry but can be bound, which lets a test use it as the host's own
  // binding. For an unknown name such as 77 the previous texture stays bound, so an upload that
  // did not check would land in that one.
  if (target == 0x0DE1 && (name == 0 || name == 99 || g_gl.textures.count(name))) g_gl.bound = name;
}
void GlTexSubImage2D(unsigned target, int level, int x, int y, int w, int h, unsigned format,
                     unsigned type, const void* pixels) {
  // Recorded before the checks, so the list also holds uploads that are rejected below.
  g_gl.uploads.push_back({g_gl.bound, w, h});
  if (target != 0x0DE1 || level != 0 || x != 0 || y != 0 || format != 0x1908 || type != 0x1401) {
    ++g_gl.formatErrors;
    return;
  }
  // A name without an entry gets an empty 0x0 texture here, so the size assertion fails for it
  // rather than the copy running out of bounds.
  Texture& t = g_gl.textures[g_gl.bound];
  ASSERT_TRUE(w <= t.width && h <= t.height) << "upload beyond the texture";
  // Source rows are packed at w * 4 bytes while the texture's rows are t.width * 4 apart, so an
  // image smaller than its texture is copied row by row into its first columns.
  for (int row = 0; row < h; ++row)
    std::memcpy(&t.pixels[static_cast<size_t>(row) * t.width * 4],
                static_cast<const uint8_t*>(pixels) + static_cast<size_t>(row) * w * 4,
                static_cast<size_t>(w) * 4);
}
void GlGetIntegerv(unsigned name, int* value) {
  if (name == 0x8069) *value = static_cast<int>(g_gl.bound);
}
// Describes the bound texture, not one passed in. Names without an entry, 0 and 99 among them, and
// levels other than 0 report 0x0.
void GlGetTexLevelParameteriv(unsigned, int level, unsigned name, int* value) {
  auto it = g_gl.textures.find(g_gl.bound);
  const bool known = it != g_gl.textures.end() && level == 0;
  if (name == 0x1000) *value = known ? it->second.width : 0;
  if (name == 0x1001) *value = known ? it->second.height : 0;
}
// Returns null for a function the fake does not have, as a real lookup would for a missing entry
// point.
void* FakeGlLoader(const char* name) {
  const std::string n = name;
  if (n == "glBindTexture") return reinterpret_cast<void*>(GlBindTexture);
  if (n == "glTexSubImage2D") return reinterpret_cast<void*>(GlTexSubImage2D);
  if (n == "glGetIntegerv") return reinterpret_cast<void*>(GlGetIntegerv);
  if (n == "glGetTexLevelParameteriv") return reinterpret_cast<void*>(GlGetTexLevelParameteriv);
  return nullptr;
}

// The plug-in takes textures as pointer-sized handles; this turns a plain GL name into one.
void* Handle(uintptr_t value) { return reinterpret_cast<void*>(value); }

class UnityPluginTest : public ::testing::Test {
 protected:
  // Textures 11 and 12 have the size of the grey images and 13 that of the colour one. Replacing
  // g_gl drops the bindings and uploads of the previous test, and the loader is set before a test
  // loads the plug-in.
  void SetUp() override {
    g_host.renderer = kUnityRendererOpenGLCore;
    g_host.d3d12Devices = 0;
    g_gl = FakeGl{};
    g_gl.textures[11] = Make(640, 480);
    g_gl.textures[12] = Make(640, 480);
    g_gl.textures[13] = Make(1632, 1225);
    orvel::unity::SetGlLoader(FakeGlLoader);
  }
  void TearDown() override {
    // Runs even when a test stopped at a failed ASSERT, so the next one starts with the plug-in
    // unloaded, the bus closed and the default GL lookup back in place.
    UnityPluginUnload();
    olSHMReaderClose();
    orvel::unity::SetGlLoader(nullptr);
  }
  // Four bytes per pixel, all 0x5A. Comparing a texture with a fresh Make of the same size shows
  // whether anything was written to it.
  static Texture Make(int w, int h) { return Texture{w, h, std::vector<uint8_t>(w * h * 4, 0x5A)}; }
  // The bus with known pixels: left (x + y) & 255, right (3x + y) & 255, colour bytes i * 7.
  static SharedHMDDataBus* OpenBusWithImages(bool create = true) {
    // With create false it opens regions that must already exist. The images are written through
    // the pointers of the bus itself, so the plug-in reads them without a copy in between.
    EXPECT_EQ(olSHMReaderOpen(create), 1);
    SharedHMDDataBus* bus = olSHMReader_GetInstance();
    uint8_t* l = bus->GetData(eShmLeft);
    uint8_t* r = bus->GetData(eShmRight);
    uint8_t* c = bus->GetData(eShmRgb);
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) {
        // The cast keeps the low 8 bits. At x = 300, y = 200 the left pixel is 500 - 256 = 244 and
        // the right one 1100 - 1024 = 76, so mixed-up images show.
        l[y * 640 + x] = static_cast<uint8_t>(x + y);
        r[y * 640 + x] = static_cast<uint8_t>(3 * x + y);
      }
    }
    // 7 is odd, so the bytes run through all 256 values before repeating. Neighbouring bytes
    // differ, and swapped channels or a shifted row would be noticed.
    for (size_t i = 0; i < 1632u * 1225 * 4; ++i) c[i] = static_cast<uint8_t>(i * 7);
    return bus;
  }
};

TEST_F(UnityPluginTest, LoadFollowsTheRendererThroughDeviceEvents) {
  UnityPluginLoad(&g_interfaces);
  ASSERT_NE(g_host.callback, nullptr);
  EXPECT_EQ(orvel::unity::CurrentRenderer(), kUnityRendererOpenGLCore);
  g_host.renderer = kUnityRendererD3D11;
  // The host already reports Direct3D 11, but the reset events must not make the plug-in ask
  // again; only Initialize does. Shutdown then gives the null renderer although the host's answer
  // has not changed.
  g_host.callback(kUnityGfxDeviceEventBeforeReset);
  g_host.callback(kUnityGfxDeviceEventAfterReset);
  EXPECT_EQ(orvel::unity::CurrentRenderer(), kUnityRendererOpenGLCore);
  g_host.callback(kUnityGfxDeviceEventInitialize);
  EXPECT_EQ(orvel::unity::CurrentRenderer(), kUnityRendererD3D11);
  g_host.callback(kUnityGfxDeviceEventShutdown);
  EXPECT_EQ(orvel::unity::CurrentRenderer(), kUnityRendererNull);
  UnityPluginUnload();
  EXPECT_EQ(g_host.callback, nullptr);
  EXPECT_EQ(g_host.unregistrations, g_host.registrations);
  // A host without a graphics interface: nothing registered, nothing crashes.
  IUnityInterfaces bare{[](UnityInterfaceGUID) -> IUnityInterface* { return nullptr; }, nullptr,
                        nullptr, nullptr};
  UnityPluginLoad(&bare);
  UnityPluginLoad(nullptr);
  UnityPluginUnload();
}

TEST_F(UnityPluginTest, OpenGlUploadExpandsGreyAndCopiesColour) {
  UnityPluginLoad(&g_interfaces);
  OpenBusWithImages();
  // Only the low 32 bits of a handle name the texture.
  UnityRenderingEvent event =
      olSHMCamImageForUnityNativeGLCall(Handle(0xABCD00000000ull | 11), Handle(12), Handle(13));
  ASSERT_NE(event, nullptr);
  // Stands for a texture the host had bound before the event, which must be bound again
  // afterwards.
  g_gl.bound = 99;
  event(0);
  ASSERT_EQ(g_gl.uploads.size(), 3u);
  EXPECT_EQ(g_gl.formatErrors, 0);
  EXPECT_EQ(g_gl.bound, 99u);  // the host's binding is left as it was
  // The left handle was 0xABCD0000000B, whose low 32 bits are 11, so the left image is expected in
  // this texture.
  const auto& left = g_gl.textures[11].pixels;
  const auto& right = g_gl.textures[12].pixels;
  // Steps of 13 and 7 sample 37 rows and 92 columns instead of all 307200 pixels. Each grey byte
  // must appear three times, followed by an alpha of 255.
  for (int y = 0; y < 480; y += 13) {
    for (int x = 0; x < 640; x += 7) {
      const size_t i = (static_cast<size_t>(y) * 640 + x) * 4;
      const uint8_t g = static_cast<uint8_t>(x + y), h = static_cast<uint8_t>(3 * x + y);
      ASSERT_EQ(std::vector<uint8_t>(left.begin() + i, left.begin() + i + 4),
                (std::vector<uint8_t>{g, g, g, 255}));
      ASSERT_EQ(std::vector<uint8_t>(right.begin() + i, right.begin() + i + 4),
                (std::vector<uint8_t>{h, h, h, 255}));
    }
  }
  const auto& colour = g_gl.textures[13].pixels;
  // The colour image already has four bytes per pixel, so it must arrive byte for byte.
  EXPECT_EQ(std::memcmp(colour.data(), olSHMReader_GetInstance()->GetData(eShmRgb), colour.size()),
            0);
}

TEST_F(UnityPluginTest, TextureOfAnotherSizeIsLeftAloneWithOneLogLine) {
  UnityPluginLoad(&g_interfaces);
  OpenBusWithImages();
  // Only the right texture gets another size; the left and colour uploads of the same event must
  // go on regardless.
  g_gl.textures[12] = Make(320, 240);
  UnityRenderingEvent event = olSHMCamImageForUnityNativeGLCall(Handle(11), Handle(12), Handle(13));
  testing::internal::CaptureStdout();
  event(0);
  event(0);
  const std::string log = testing::internal::GetCapturedStdout();
  // Two events and one newline: the message must not repeat with each rendered frame.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("320x240"), std::string::npos) << log;
  EXPECT_EQ(g_gl.uploads.size(), 4u);  // textures 1 and 3, twice
  EXPECT_EQ(g_gl.textures[12].pixels, Make(320, 240).pixels);
  // Names that are no textures, after a bound texture of the right size: nothing but
  // texture 1 changes.
  g_gl.uploads.clear();
  event = olSHMCamImageForUnityNativeGLCall(Handle(11), Handle(0), Handle(77));
  testing::internal::CaptureStdout();
  event(0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("0x0"), std::string::npos);
  ASSERT_EQ(g_gl.uploads.size(), 1u);
  EXPECT_EQ(g_gl.uploads[0].name, 11u);
  g_gl.textures[12] = Make(640, 480);
  g_gl.uploads.clear();
  // Name 4242 does not bind, so texture 12 from the step before stays bound, and its 640x480 would
  // pass a size check. Only looking at the binding itself keeps the right image from overwriting
  // the left one.
  event = olSHMCamImageForUnityNativeGLCall(Handle(12), Handle(4242), Handle(13));
  event(0);
  ASSERT_EQ(g_gl.uploads.size(), 2u);
  EXPECT_EQ(g_gl.uploads[0].name, 12u);
  EXPECT_EQ(g_gl.uploads[1].name, 13u);
}

TEST_F(UnityPluginTest, NoUploadWithoutBusOrOpenGl) {
  UnityPluginLoad(&g_interfaces);
  UnityRenderingEvent event = olSHMCamImageForUnityNativeGLCall(Handle(11), Handle(12), Handle(13));
  testing::internal::CaptureStdout();
  event(0);  // before the bus exists
  event(0);
  const std::string noBus = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(noBus.begin(), noBus.end(), '\n'), 1) << noBus;
  EXPECT_TRUE(g_gl.uploads.empty());

  OpenBusWithImages();
  // The braces turn the named constants into int, because a braced list in a range-for needs one
  // common type. The renderer is set before the event, since the plug-in reads it while handling
  // Initialize.
  for (int renderer : {int{kUnityRendererD3D11}, int{kUnityRendererD3D12}, 5}) {
    g_host.renderer = renderer;
    g_host.callback(kUnityGfxDeviceEventInitialize);
    event(0);
  }
  EXPECT_EQ(g_host.d3d12Devices.load(), 1);  // Direct3D 12 only fetches its device
  g_host.renderer = kUnityRendererOpenGLCore;
  g_host.callback(kUnityGfxDeviceEventInitialize);
  // The host still answers OpenGL here, but after a shutdown the plug-in must not draw, even with
  // the bus open and the textures the right size.
  g_host.callback(kUnityGfxDeviceEventShutdown);
  event(0);
  EXPECT_TRUE(g_gl.uploads.empty());
  EXPECT_EQ(g_gl.textures[11].pixels, Make(640, 480).pixels);

  // OpenGL again, but a process without GL entry points: one log line, no upload.
  g_host.callback(kUnityGfxDeviceEventInitialize);
  orvel::unity::SetGlLoader([](const char*) -> void* { return nullptr; });
  testing::internal::CaptureStdout();
  event(0);
  event(0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(g_gl.uploads.empty());
}

// A GL without the size query (OpenGL ES 3.0) uploads as the textures are assumed to be.
TEST_F(UnityPluginTest, UploadWithoutSizeQuery) {
  // Passes every other name on to the fake. Without the query the plug-in cannot detect a wrong
  // size, so the fake's own size assertion is what would catch one.
  orvel::unity::SetGlLoader([](const char* name) -> void* {
    return std::string(name) == "glGetTexLevelParameteriv" ? nullptr : FakeGlLoader(name);
  });
  UnityPluginLoad(&g_interfaces);
  OpenBusWithImages();
  olSHMCamImageForUnityNativeGLCall(Handle(11), Handle(12), Handle(13))(0);
  EXPECT_EQ(g_gl.uploads.size(), 3u);
}

// The host's script thread sets new textures while its render thread issues events.
TEST_F(UnityPluginTest, TexturesChangeWhileTheRenderThreadUploads) {
  UnityPluginLoad(&g_interfaces);
  OpenBusWithImages();
  // Added before the thread starts, because the map has no lock and must not gain entries while
  // the render thread uses it.
  g_gl.textures[21] = Make(640, 480);
  UnityRenderingEvent event = olSHMCamImageForUnityNativeGLCall(Handle(11), Handle(12), Handle(13));
  std::atomic<bool> stop{false};
  std::atomic<int> events{0};
  std::thread render([&] {
    while (!stop.load()) {
      event(0);
      ++events;
    }
  });
  // Until the render thread has run a few events, for at most a minute.
  for (int i = 0; events.load() < 20 && i < 600000; ++i) {
    // Switches the left texture between 21 and 11 on each pass and keeps the other two, so an
    // event may see either set but no other name.
    olSHMCamImageForUnityNativeGLCall(Handle(i % 2 ? 21 : 11), Handle(12), Handle(13));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  stop = true;
  // Joining first makes it valid to read the upload list, which the render thread fills without a
  // lock.
  render.join();
  EXPECT_GE(g_gl.uploads.size(), 3u);
  for (const Upload& u : g_gl.uploads)
    EXPECT_TRUE(u.name == 11 || u.name == 21 || u.name == 12 || u.name == 13) << u.name;
}

// A real upload: an OpenGL context of Mesa on a surfaceless display, its GL entry points found in
// the process as a host would have them, and the textures read back.
TEST_F(UnityPluginTest, RealGlTexturesReceiveTheBusImages) {
  // Removes the fake that SetUp installed, so the plug-in looks up the real functions.
  orvel::unity::SetGlLoader(nullptr);
  std::string error;
  auto device = orvel::gfx::Device::Create(&error);
  ASSERT_NE(device, nullptr) << error;
  // Locals are destroyed in reverse order, so the textures created below go first, then this
  // scope, then the device.
  orvel::gfx::DeviceScope scope(*device);
  ASSERT_TRUE(scope.ok());
  auto make = [](uint32_t w, uint32_t h) {
    orvel::gfx::TextureDesc desc;
    desc.width = w;
    desc.height = h;
    std::vector<uint8_t> fill(static_cast<size_t>(w) * h * 4, 0x5A);
    orvel::gfx::TexturePtr texture;
    EXPECT_EQ(orvel::gfx::CreateTexture2D(desc, fill.data(), w * 4, &texture), 0);
    return texture;
  };
  auto left = make(640, 480), right = make(640, 480), colour = make(1632, 1225);
  auto small = make(320, 240);

  UnityPluginLoad(&g_interfaces);
  SharedHMDDataBus* bus = OpenBusWithImages();
  // The first event gets the small texture in the right image's place, the second the proper one.
  // The right image arriving in the end shows that the mismatch did not block later uploads.
  UnityRenderingEvent event = olSHMCamImageForUnityNativeGLCall(
      Handle(left->Name()), Handle(small->Name()), Handle(colour->Name()));
  event(0);
  event = olSHMCamImageForUnityNativeGLCall(Handle(left->Name()), Handle(right->Name()),
                                            Handle(colour->Name()));
  event(0);

  std::vector<uint8_t> pixels;
  ASSERT_EQ(orvel::gfx::ReadTexture(*device, left, &pixels), 0);
  std::vector<uint8_t> expected(640 * 480 * 4);
  for (size_t i = 0; i < 640 * 480; ++i) {
    const uint8_t g = bus->GetData(eShmLeft)[i];
    expected[4 * i] = expected[4 * i + 1] = expected[4 * i + 2] = g;
    expected[4 * i + 3] = 255;
  }
  EXPECT_EQ(pixels, expected);
  ASSERT_EQ(orvel::gfx::ReadTexture(*device, right, &pixels), 0);
  // Pixel 641 is x = 1, y = 1, so its value is 4 and its first byte is at offset 2564.
  EXPECT_EQ(pixels[4 * 641], static_cast<uint8_t>(3 * 1 + 1));
  ASSERT_EQ(orvel::gfx::ReadTexture(*device, colour, &pixels), 0);
  ASSERT_EQ(pixels.size(), 1632u * 1225 * 4);
  EXPECT_EQ(std::memcmp(pixels.data(), bus->GetData(eShmRgb), pixels.size()), 0);
  // The texture of another size kept its own pixels.
  ASSERT_EQ(orvel::gfx::ReadTexture(*device, small, &pixels), 0);
  EXPECT_EQ(pixels, std::vector<uint8_t>(320 * 240 * 4, 0x5A));
}

// The built library loaded as a game engine loads a native plug-in: its own bus (opened through
// its exports), its entry points, the host's GL context current on the render thread.
TEST_F(UnityPluginTest, EngineLoadingTheLibrarySeesBusImagesInItsTextures) {
  // RTLD_NOW resolves the library's symbols at once, so a missing one fails here and not in a
  // later call. RTLD_LOCAL keeps its symbols out of the global scope, so they have to be fetched
  // with dlsym.
  void* library =
      dlopen((orvel::test::BuildLibDir() + "/liborvelhmd.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // dlsym returns an untyped pointer, so the compiler cannot check these signatures. They must be
  // kept in step with the exported functions by hand.
  auto load = reinterpret_cast<void (*)(IUnityInterfaces*)>(dlsym(library, "UnityPluginLoad"));
  auto unload = reinterpret_cast<void (*)()>(dlsym(library, "UnityPluginUnload"));
  auto textures = reinterpret_cast<UnityRenderingEvent (*)(void*, void*, void*)>(
      dlsym(library, "olSHMCamImageForUnityNativeGLCall"));
  auto open = reinterpret_cast<int (*)(bool)>(dlsym(library, "olSHMReaderOpen"));
  auto close = reinterpret_cast<int (*)()>(dlsym(library, "olSHMReaderClose"));
  ASSERT_TRUE(load && unload && textures && open && close);

  std::string error;
  auto device = orvel::gfx::Device::Create(&error);
  ASSERT_NE(device, nullptr) << error;
  orvel::gfx::DeviceScope scope(*device);
  orvel::gfx::TextureDesc desc;
  desc.width = 640;
  desc.height = 480;
  orvel::gfx::TexturePtr left, right, colour;
  ASSERT_EQ(orvel::gfx::CreateTexture2D(desc, nullptr, 0, &left), 0);
  ASSERT_EQ(orvel::gfx::CreateTexture2D(desc, nullptr, 0, &right), 0);
  desc.width = 1632;
  desc.height = 1225;
  ASSERT_EQ(orvel::gfx::CreateTexture2D(desc, nullptr, 0, &colour), 0);

  load(&g_interfaces);
  ASSERT_EQ(open(true), 1);                          // the library's bus
  // Has to follow the library's own open, which creates the regions. The pixels written here reach
  // the library through the shared memory.
  SharedHMDDataBus* bus = OpenBusWithImages(false);  // the same regions, opened from here
  UnityRenderingEvent event =
      textures(Handle(left->Name()), Handle(right->Name()), Handle(colour->Name()));
  event(0);

  std::vector<uint8_t> pixels;
  ASSERT_EQ(orvel::gfx::ReadTexture(*device, left, &pixels), 0);
  // Pixel x = 300, y = 200, where the left image holds 244 and the right one 76.
  const size_t i = 200 * 640 + 300;
  EXPECT_EQ(pixels[4 * i], bus->GetData(eShmLeft)[i]);
  EXPECT_EQ(pixels[4 * i + 3], 255);
  ASSERT_EQ(orvel::gfx::ReadTexture(*device, right, &pixels), 0);
  EXPECT_EQ(pixels[4 * i + 1], bus->GetData(eShmRight)[i]);
  ASSERT_EQ(orvel::gfx::ReadTexture(*device, colour, &pixels), 0);
  EXPECT_EQ(std::memcmp(pixels.data(), bus->GetData(eShmRgb), pixels.size()), 0);

  // The order matters: the unload takes the library's callback out of the fake host and the
  // library's bus is closed while its code is still mapped. After dlclose none of the fetched
  // pointers may be called.
  olSHMReaderClose();
  unload();
  close();
  dlclose(library);
}

}  // namespace
