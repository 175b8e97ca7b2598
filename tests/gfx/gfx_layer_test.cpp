// The graphics layer on llvmpipe: Direct3D conventions, sRGB, sharing between devices, keyed
// mutexes, fences, PNG decoding and the test panel.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/gfx/gfx_device.h"
#include "platform/gfx/gfx_fence.h"
#include "platform/gfx/gfx_texture.h"
#include "platform/gfx/png_image.h"
#include "platform/gfx/test_panel.h"
#include "sources/display/compositor_pipeline.h"
#include "sources/display/notice_images.h"

namespace orvel {
namespace {
using namespace gfx;

// Failure is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value. A null pointer can therefore reach the caller, so callers assert on the result before
// using it.
std::unique_ptr<Device> MakeDevice() {
  std::string error;
  auto d = Device::Create(&error);
  EXPECT_TRUE(d) << error;
  return d;
}

// Creates the texture with no initial data, so a caller that reads it back must first clear it or
// draw over its whole area. The callers here hold a DeviceScope while they create it.
TexturePtr MakeTarget(uint32_t w, uint32_t h, uint32_t format = kFormatR8G8B8A8Unorm) {
  TextureDesc desc;
  desc.width = w;
  desc.height = h;
  desc.format = format;
  desc.bindFlags = kBindRenderTarget | kBindShaderResource;
  TexturePtr t;
  EXPECT_EQ(CreateTexture2D(desc, nullptr, 0, &t), kSOk);
  return t;
}

// Deleting the shader objects after the link does not disturb the linked program. The caller owns
// the returned program and deletes it while the same context is current.
GLuint Program(const char* vs, const char* fs) {
  std::string log;
  GLuint v = CompileShader(GL_VERTEX_SHADER, vs, &log);
  EXPECT_NE(v, 0u) << log;
  GLuint f = CompileShader(GL_FRAGMENT_SHADER, fs, &log);
  EXPECT_NE(f, 0u) << log;
  GLuint p = LinkProgram(v, f, &log);
  EXPECT_NE(p, 0u) << log;
  glDeleteShader(v);
  glDeleteShader(f);
  return p;
}

TEST(GfxLayer, EveryContextHasDirect3DClipConventions) {
  auto a = MakeDevice();
  auto b = MakeDevice();
  ASSERT_TRUE(a && b);
  // Two devices are checked because clip control is state of one GL context: setting it on the
  // first would say nothing about the second.
  for (Device* d : {a.get(), b.get()}) {
    DeviceScope scope(*d);
    ASSERT_TRUE(scope.ok());
    EXPECT_TRUE(d->ClipControlIsDirect3D());
  }
}

TEST(GfxLayer, TopOfNdcIsReadbackRowZeroWithFragCoordHalf) {
  auto dev = MakeDevice();
  ASSERT_TRUE(dev);
  DeviceScope scope(*dev);
  const uint32_t W = 16, H = 8;
  TexturePtr target = MakeTarget(W, H);
  // A strip from NDC y = +1 down one row; it writes gl_FragCoord.y x 100 / 255 in red.
  GLuint p = Program(
      "#version 300 es\nlayout(location=0) in vec4 inPos;\nvoid main(){gl_Position=inPos;}\n",
      "#version 300 es\nprecision highp float;\nout vec4 o;\n"
      "void main(){o=vec4(gl_FragCoord.y*100.0/255.0,1.0,0.0,1.0);}\n");
  // NDC is 2 units high, so one of the 8 rows is 0.25 and the strip runs from y = 1.0 down to
  // 0.75.
  const float y0 = 1.0f, y1 = 1.0f - 2.0f / H;
  const float quad[] = {-1, y1, 0, -1, y0, 0, 1, y0, 0, -1, y1, 0, 1, y0, 0, 1, y1, 0};
  GLuint vao = 0, vbo = 0;
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glGenBuffers(1, &vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  // The stride of 12 bytes is three floats, matching the x, y, z triples in quad. The shader's
  // vec4 input gets w = 1 by default.
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
  glBindFramebuffer(GL_FRAMEBUFFER, dev->Framebuffer(target));
  glViewport(0, 0, W, H);
  const float clear[4] = {0, 0, 0, 0};
  glClearBufferfv(GL_COLOR, 0, clear);
  glUseProgram(p);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  std::vector<uint8_t> px;
  ASSERT_EQ(ReadTexture(*dev, target, &px), kSOk);
  // 0.5 x 100 / 255 is stored as byte 50. If FragCoord counted from the bottom, this row would
  // have y = 7.5 and red would saturate at 255.
  EXPECT_EQ(px[0], 50);  // row 0: gl_FragCoord.y = 0.5
  EXPECT_EQ(px[1], 255);
  // The strip writes green as 1.0, so a zero in the first pixel of row 1 shows that the strip
  // ended after one row.
  EXPECT_EQ(px[W * 4 + 1], 0);  // row 1 untouched
  glDeleteProgram(p);
  glDeleteBuffers(1, &vbo);
  glDeleteVertexArrays(1, &vao);
}

TEST(GfxLayer, SrgbClearOfHalfReads188) {
  auto dev = MakeDevice();
  ASSERT_TRUE(dev);
  DeviceScope scope(*dev);
  TexturePtr target = MakeTarget(4, 4, kFormatB8G8R8A8UnormSrgb);
  glBindFramebuffer(GL_FRAMEBUFFER, dev->Framebuffer(target));
  const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  glClearBufferfv(GL_COLOR, 0, half);
  std::vector<uint8_t> px;
  ASSERT_EQ(ReadTexture(*dev, target, &px), kSOk);
  // The clear value is linear and is encoded on write: 1.055 x 0.5^(1/2.4) - 0.055 is about 0.735,
  // or 188 of 255. The readback returns the stored byte without decoding it. The colour channels
  // are equal, so BGRA order does not matter here.
  EXPECT_EQ(px[0], 188);
  EXPECT_EQ(px[3], 128);  // alpha is linear
}

TEST(GfxLayer, SharedTextureSamplesAlikeOnBothDevicesAndLivesWhileHeld) {
  auto a = MakeDevice();
  auto b = MakeDevice();
  ASSERT_TRUE(a && b);
  const uint32_t W = 8, H = 8;
  std::vector<uint8_t> bgra(W * H * 4);
  // 37 is odd and the buffer holds 256 bytes, so no byte value repeats. A swapped channel, row or
  // column therefore changes the result.
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = uint8_t(i * 37 + 11);
  uint64_t handle = 0;
  TexturePtr onA;
  {
    DeviceScope scope(*a);
    TextureDesc desc;
    desc.width = W;
    desc.height = H;
    desc.format = kFormatB8G8R8A8Unorm;
    desc.miscFlags = kMiscShared;
    ASSERT_EQ(CreateTexture2D(desc, bgra.data(), W * 4, &onA), kSOk);
    handle = onA->SharedHandle();
    ASSERT_NE(handle, 0u);
  }
  TexturePtr onB;
  ASSERT_EQ(OpenSharedTexture(handle, &onB), kSOk);
  onA.reset();  // the creator lets go; the opener's reference keeps the texture
  // Each device draws the texture into its own target with the same program.
  std::vector<uint8_t> results[2];
  Device* devices[2] = {a.get(), b.get()};
  for (int i = 0; i < 2; ++i) {
    DeviceScope scope(*devices[i]);
    driver::CompositorPipeline pipe;
    // Vertex array objects are not shared between GL contexts, so each device builds its own
    // pipeline objects and releases them before its scope closes.
    ASSERT_TRUE(driver::CreatePipelineObjects(&pipe, false));
    GLuint p = Program(
        "#version 300 es\nlayout(location=0) in vec4 inPos;\nlayout(location=1) in vec2 t;\n"
        "out vec2 uv;\nvoid main(){gl_Position=inPos;uv=t;}\n",
        "#version 300 es\nprecision highp float;\nuniform sampler2D s;\nin vec2 uv;\nout vec4 o;\n"
        "void main(){o=texture(s,uv);}\n");
    TexturePtr target = MakeTarget(W, H);
    glBindFramebuffer(GL_FRAMEBUFFER, devices[i]->Framebuffer(target));
    glViewport(0, 0, W, H);
    glDisable(GL_BLEND);
    glUseProgram(p);
    glBindVertexArray(pipe.vertexArray);
    driver::BindTexture(onB->Name());
    // The shader's sampler uniform is not set, so it keeps its initial value of 0 and reads
    // texture unit 0, where this sampler is bound.
    glBindSampler(0, pipe.sampler);
    driver::DrawQuad(0);
    ASSERT_EQ(ReadTexture(*devices[i], target, &results[i]), kSOk);
    glDeleteProgram(p);
    driver::ReleasePipeline(&pipe);
  }
  EXPECT_EQ(results[0], results[1]);
  // Same pixels as uploaded (BGRA in, RGBA out; the quad's v = 0 is the first row).
  EXPECT_EQ(results[0][0], bgra[2]);
  EXPECT_EQ(results[0][2], bgra[0]);
  EXPECT_EQ(results[0][(W * H - 1) * 4 + 3], bgra[(W * H - 1) * 4 + 3]);
  // With onA already reset, this drops the test's last reference, and the handle must then stop
  // opening.
  onB.reset();
  TexturePtr gone;
  EXPECT_EQ(OpenSharedTexture(handle, &gone), kEInvalidArg);
}

TEST(GfxLayer, KeyedMutexTimeOutAcrossThreadsIsAFailure) {
  auto a = MakeDevice();
  auto b = MakeDevice();
  ASSERT_TRUE(a && b);
  TexturePtr tex;
  {
    DeviceScope scope(*a);
    TextureDesc desc;
    desc.width = desc.height = 4;
    desc.miscFlags = kMiscSharedKeyedMutex;
    ASSERT_EQ(CreateTexture2D(desc, nullptr, 0, &tex), kSOk);
  }
  // The pointer is borrowed from the texture. tex stays in scope until after the join, so the
  // mutex outlives the thread that uses it.
  KeyedMutex* km = tex->GetKeyedMutex();
  ASSERT_NE(km, nullptr);
  {
    DeviceScope scope(*a);
    // Key 0 is the key a newly created keyed mutex can be acquired with.
    ASSERT_EQ(km->AcquireSync(0, 1000), kSOk);
  }
  // -1 marks a result that has not arrived yet; the main thread spins on it, so the worker's first
  // wait has ended before the mutex is released.
  std::atomic<int32_t> whileHeld{-1}, afterRelease{-1};
  std::atomic<bool> released{false};
  // Between here and the join the checks are EXPECT, not ASSERT: an early return would destroy a
  // joinable std::thread and terminate the process.
  std::thread other([&] {
    DeviceScope scope(*b);
    whileHeld = km->AcquireSync(0, 50);
    while (!released.load()) std::this_thread::yield();
    afterRelease = km->AcquireSync(0, 10000);
    // Releasing with key 0 leaves the mutex free under that key, which is why the later attempt
    // with key 1 has to time out.
    km->ReleaseSync(0);
  });
  while (whileHeld.load() == -1) std::this_thread::yield();
  EXPECT_EQ(whileHeld.load(), kWaitTimeout);
  EXPECT_FALSE(Failed(kWaitTimeout));  // why callers must compare with kSOk
  {
    DeviceScope scope(*a);
    EXPECT_EQ(km->ReleaseSync(0), kSOk);
  }
  // Set after ReleaseSync, so the worker's second acquire starts when the mutex is already free.
  released = true;
  other.join();
  EXPECT_EQ(afterRelease.load(), kSOk);
  // A key nobody released with is never acquired; releasing what is not held fails.
  DeviceScope scope(*a);
  EXPECT_EQ(km->AcquireSync(1, 10), kWaitTimeout);
  EXPECT_EQ(km->ReleaseSync(0), kEFail);
}

TEST(GfxLayer, FenceWaitsAreBounded) {
  auto dev = MakeDevice();
  ASSERT_TRUE(dev);
  DeviceScope scope(*dev);
  Fence fence;
  EXPECT_EQ(fence.WaitForValue(1, 20), kWaitTimeout);  // never signalled
  TexturePtr target = MakeTarget(64, 64);
  // The clear puts GPU work ahead of the signal, so the fence has something to follow.
  glBindFramebuffer(GL_FRAMEBUFFER, dev->Framebuffer(target));
  const float c[4] = {1, 0, 0, 1};
  glClearBufferfv(GL_COLOR, 0, c);
  ASSERT_EQ(fence.Signal(1), kSOk);
  EXPECT_EQ(fence.WaitForValue(1, 5000), kSOk);
  EXPECT_EQ(fence.CompletedValue(), 1u);
}

TEST(GfxLayer, PngDecodeOfTheSheetsAndOfBrokenData) {
  RgbaImage img;
  std::string error;
  ASSERT_TRUE(DecodePng(driver::kThermalNoticePng, driver::kThermalNoticePngSize, &img, &error))
      << error;
  EXPECT_EQ(img.width, 2796u);
  EXPECT_EQ(img.height, 1600u);
  ASSERT_TRUE(DecodePng(driver::kBatteryNoticePng, driver::kBatteryNoticePngSize, &img, &error));
  EXPECT_EQ(img.width, 800u);
  EXPECT_EQ(img.height, 400u);
  EXPECT_EQ(img.pixels.size(), 800u * 400u * 4u);

  std::vector<uint8_t> bytes(driver::kBatteryNoticePng,
                             driver::kBatteryNoticePng + driver::kBatteryNoticePngSize);
  std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + bytes.size() / 2);
  EXPECT_FALSE(DecodePng(truncated.data(), truncated.size(), &img, &error));
  // img still held the 800 x 400 sheet from the previous call, so this also checks that a failed
  // decode clears old pixels.
  EXPECT_TRUE(img.pixels.empty());
  std::vector<uint8_t> corrupt = bytes;
  // The damage starts after the 8-byte signature and the 25-byte IHDR chunk and stops before the
  // 12-byte IEND chunk, so the header still parses and the error has to be found in what follows.
  for (size_t i = 60; i < corrupt.size() - 20; i += 7) corrupt[i] ^= 0x5A;
  EXPECT_FALSE(DecodePng(corrupt.data(), corrupt.size(), &img, &error));
  const uint8_t junk[] = {1, 2, 3};
  EXPECT_FALSE(DecodePng(junk, sizeof junk, &img, &error));
  // A header claiming a huge image is refused before any allocation.
  std::vector<uint8_t> huge = bytes;
  // The width follows the signature and the IHDR length and type: 8 + 4 + 4 = 16. It is
  // big-endian, so 800 (0x320) becomes 0x7F000320, over two billion.
  huge[16] = 0x7F;  // width's top byte
  EXPECT_FALSE(DecodePng(huge.data(), huge.size(), &img, &error));
}

TEST(GfxLayer, TestPanelSteppedBlanksAndBoundedWaits) {
  TestPanel& panel = TestPanel::Get();
  panel.Enable(TestPanel::VBlankMode::kStepped);
  // In stepped mode a blank comes from StepVBlank, and none has been called, so the wait must run
  // out.
  EXPECT_EQ(panel.WaitForVBlank(20), kWaitTimeout);
  std::atomic<int32_t> result{-1};
  std::thread waiter([&] { result = panel.WaitForVBlank(10000); });
  const uint64_t before = panel.VBlankCount();
  // One step could fall before the waiter has begun to wait and be missed, so blanks are stepped
  // until a result arrives.
  while (result.load() == -1) {
    panel.StepVBlank();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  waiter.join();
  EXPECT_EQ(result.load(), kSOk);
  EXPECT_GT(panel.VBlankCount(), before);
  panel.Disable();
  EXPECT_EQ(panel.WaitForVBlank(10), kWaitTimeout);
}

}  // namespace
}  // namespace orvel
