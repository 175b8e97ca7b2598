// The direct-mode component on llvmpipe and the test panel: swap texture sets and the ring, the
// Present flow with its indices, time warp against a double-precision reference, the panel's
// pixels, and the render thread's behaviour without vertical blanks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/gfx/gfx_device.h"
#include "platform/gfx/png_image.h"
#include "platform/gfx/test_panel.h"
#include "sources/direct_mode_component.h"
#include "sources/driver_context.h"
#include "tests/driver/compositor_reference.h"

namespace orvel {
namespace {
using driver::TavDriverDirectModeComponent;
namespace test = driver::test;
using Set = vr::IVRDriverDirectModeComponent::SwapTextureSet_t;
using SetDesc = vr::IVRDriverDirectModeComponent::SwapTextureSetDesc_t;
using PerEye = vr::IVRDriverDirectModeComponent::SubmitLayerPerEye_t;

constexpr int32_t kVid = 0x3ECC, kPid = 0x124B;

// A head sample with this pose and no motion.
driver::HeadPoseSample PoseSample(const float pose[12]) {
  driver::HeadPoseSample s;
  std::memcpy(s.pose, pose, sizeof s.pose);
  return s;
}
constexpr uint32_t kPanelW = 256, kEye = 512;

class Lines {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(s);
  }
  int Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mu_);
    return int(std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

bool WaitFor(const std::function<bool()>& cond, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

platform::DisplayTarget PanelTarget(uint32_t width, uint32_t height) {
  platform::DisplayTarget t;
  t.connector = "card0-DP-9";
  t.connected = true;
  t.edid.assign(128, 0);
  t.edid[8] = 0x3E;
  t.edid[9] = 0xCC;
  t.edid[10] = 0x4B;
  t.edid[11] = 0x12;
  t.modes.push_back(platform::DisplayMode{width, height, 90, 1});
  return t;
}

// sRGB-encoded byte to linear intensity.
double Linear(uint8_t v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

using Rgba = std::array<uint8_t, 4>;

// Identity distortion, left eye on the left half and right eye on the right half.
void PlainEyes(driver::EyeDistortion eyes[2]) {
  for (int e = 0; e < 2; ++e) {
    const float h[4] = {1, 0, 0, 0}, l[4] = {0.5f, 0.5f, e == 0 ? -1.0f : 1.0f, 0};
    const float s[4] = {1, 1, 1, 1}, c[4] = {0, 0, 0, 0};
    std::copy(h, h + 4, eyes[e].hmdWarpParam);
    std::copy(l, l + 4, eyes[e].lensScreenCenter);
    std::copy(s, s + 4, eyes[e].scaleIn);
    std::copy(c, c + 4, eyes[e].chromaticAberration);
    eyes[e].rotate = 0;
  }
}

class DirectModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gfx::TestPanel::Get().Enable(gfx::TestPanel::VBlankMode::kStepped);
    client_ = gfx::Device::Create();
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (comp_) comp_->StopDisplayCore();
    comp_.reset();
    {
      gfx::DeviceScope scope(*client_);
      sync_.reset();
    }
    gfx::TestPanel::Get().Disable();
  }
  struct Options {
    driver::DriverContext* context = nullptr;
    uint32_t panelW = 256, panelH = 128;
    std::function<void(driver::EyeDistortion*)> eyes;  // changes to the plain eyes
    std::optional<std::vector<uint8_t>> thermal, battery;
    platform::Clock* clock = nullptr;
  };
  void Make(driver::DriverContext* context = nullptr) {
    Options o;
    o.context = context;
    Make(o);
  }
  void Make(const Options& o) {
    panelW_ = o.panelW;
    panelH_ = o.panelH;
    driver::DisplayCoreEnvironment env;
    env.log = [this](const std::string& s) { log_.Add(s); };
    env.listTargets = [o] {
      return std::vector<platform::DisplayTarget>{PanelTarget(o.panelW, o.panelH)};
    };
    env.vsyncEvent = [this] { vsyncs_.fetch_add(1); };
    env.thermalNoticePng = o.thermal;
    env.batteryNoticePng = o.battery;
    env.clock = o.clock;
    driver::EyeDistortion eyes[2];
    PlainEyes(eyes);
    if (o.eyes) o.eyes(eyes);
    base_ = gfx::TestPanel::Get().ScanoutCount();  // the panel counts across tests
    comp_ = std::make_unique<TavDriverDirectModeComponent>(std::move(env), o.context, eyes);
    comp_->StartDisplayCore(0, 0, float(o.panelW), float(o.panelH), 90, kVid, kPid, kVid, kPid);
    ASSERT_TRUE(comp_->Ready());
    comp_->SetProjectionScale(0, 1, 1);
    comp_->SetProjectionScale(1, 1, 1);
    gfx::DeviceScope scope(*client_);
    gfx::TextureDesc d;
    d.width = 16;
    d.height = 16;
    d.miscFlags = gfx::kMiscSharedKeyedMutex;
    ASSERT_EQ(gfx::CreateTexture2D(d, nullptr, 0, &sync_), gfx::kSOk);
  }
  Set CreateSet(uint32_t w, uint32_t h, uint32_t format, uint32_t pid = 7) {
    Set out{};
    SetDesc d{w, h, format, 1};
    comp_->CreateSwapTextureSet(pid, &d, &out);
    return out;
  }
  // Fills a shared texture with pixels given per column and row (RGBA).
  void Fill(uint64_t handle, const std::function<Rgba(uint32_t, uint32_t)>& pixel) {
    gfx::DeviceScope scope(*client_);
    gfx::TexturePtr t;
    ASSERT_EQ(gfx::OpenSharedTexture(handle, &t), gfx::kSOk);
    const uint32_t w = t->Desc().width, h = t->Desc().height;
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const Rgba c = pixel(x, y);
        std::copy(c.begin(), c.end(), &px[(size_t(y) * w + x) * 4]);
      }
    ASSERT_EQ(gfx::UpdateTexture(t, px.data(), w * 4), gfx::kSOk);
    glFinish();
  }
  // A vertical edge: black left of column `edge`, white from it.
  void FillEdge(uint64_t handle, uint32_t edge) {
    Fill(handle, [edge](uint32_t x, uint32_t) {
      const uint8_t v = x >= edge ? 255 : 0;
      return Rgba{v, v, v, 255};
    });
  }
  // The pixels of a composited ring slot, read through its shared handle.
  std::vector<uint8_t> ReadSlot(int eye, int slot, uint32_t* w, uint32_t* h) {
    std::vector<uint8_t> px;
    gfx::DeviceScope scope(*client_);
    gfx::TexturePtr t;
    EXPECT_EQ(gfx::OpenSharedTexture(comp_->RingSlotHandle(eye, slot), &t), gfx::kSOk);
    if (!t) return px;
    *w = t->Desc().width;
    *h = t->Desc().height;
    EXPECT_EQ(gfx::ReadTexture(*client_, t, &px), gfx::kSOk);
    return px;
  }
  std::vector<uint8_t> Panel() {
    std::vector<uint8_t> px;
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(gfx::TestPanel::Get().LastScanout(&px, &w, &h));
    EXPECT_EQ(w, panelW_);
    EXPECT_EQ(h, panelH_);
    return px;
  }
  Rgba PanelAt(const std::vector<uint8_t>& px, uint32_t x, uint32_t y) const {
    const uint8_t* p = &px[(size_t(y) * panelW_ + x) * 4];
    return Rgba{p[0], p[1], p[2], p[3]};
  }
  static PerEye Layer(uint64_t handle) {
    PerEye l{};
    l.hTexture = handle;
    l.bounds = vr::VRTextureBounds_t{0, 0, 1, 1};
    for (int i = 0; i < 3; ++i) l.mHmdPose.m[i][i] = 1;
    return l;
  }
  void SubmitAndPresent(uint64_t left, uint64_t right) {
    const PerEye layers[2] = {Layer(left), Layer(right)};
    comp_->SubmitLayer(layers);
    comp_->Present(sync_->SharedHandle());
  }
  // Steps blanks until a refresh drawn wholly after this call was scanned out.
  void FreshScanout() {
    gfx::TestPanel& panel = gfx::TestPanel::Get();
    const uint64_t start = panel.ScanoutCount();
    ASSERT_TRUE(WaitFor([&] {
      panel.StepVBlank();
      return panel.ScanoutCount() >= start + 2;
    }));
  }
  // Sub-pixel column of the black-to-white edge of one channel on a row of an image `width`
  // wide, within [x0, x1), after decoding sRGB when `srgb`.
  static double EdgeIn(const std::vector<uint8_t>& px, uint32_t width, uint32_t row, uint32_t x0,
                       uint32_t x1, int channel = 1, bool srgb = true) {
    double white = 0;
    for (uint32_t x = x0; x < x1; ++x) {
      const uint8_t v = px[(size_t(row) * width + x) * 4 + channel];
      white += srgb ? Linear(v) : v / 255.0;
    }
    return double(x1) - white;
  }
  double EdgeColumn(const std::vector<uint8_t>& px, uint32_t row, uint32_t x0, uint32_t x1,
                    int channel = 1) const {
    return EdgeIn(px, panelW_, row, x0, x1, channel);
  }

  uint64_t Scanouts() const { return gfx::TestPanel::Get().ScanoutCount() - base_; }

  uint64_t base_ = 0;
  uint32_t panelW_ = 256, panelH_ = 128;
  std::unique_ptr<gfx::Device> client_;
  std::unique_ptr<TavDriverDirectModeComponent> comp_;
  gfx::TexturePtr sync_;
  Lines log_;
  std::atomic<int> vsyncs_{0};
};

TEST_F(DirectModeTest, SetsAndRing) {
  Make();
  // Depth formats are refused without touching the output.
  Set depth = CreateSet(kEye, kEye, 40);
  EXPECT_EQ(depth.rSharedTextureHandles[0], 0u);
  EXPECT_EQ(log_.Count("OrvelHMDLOG CreateSwapTextureSet: Depth format=40, skipping"), 1);
  EXPECT_EQ(comp_->SetCount(), 0u);

  // 511 x 2000 is an overlay, 512 x 512 the eye buffer.
  Set overlay = CreateSet(511, 2000, 28);
  EXPECT_NE(overlay.rSharedTextureHandles[2], 0u);
  EXPECT_EQ(comp_->RingBuilds(), 0u);
  Set main = CreateSet(kEye, kEye, 28);
  EXPECT_EQ(comp_->RingBuilds(), 1u);
  EXPECT_EQ(comp_->EyeWidth(), kEye);
  EXPECT_EQ(log_.Count("OrvelHMDLOG MainSwapTextureSet & Viewport Set. pid=7"), 1);
  CreateSet(kEye, kEye, 28);  // same size and format: the ring stays
  EXPECT_EQ(comp_->RingBuilds(), 1u);
  CreateSet(kEye, kEye, 29);  // another format: 60 new slots
  EXPECT_EQ(comp_->RingBuilds(), 2u);
  EXPECT_EQ(log_.Count("OrvelHMDLOG Failed to create composited layer texture"), 0);
  // An unsupported format makes no textures and leaves the ring alone.
  Set bad = CreateSet(kEye, kEye, 9999);
  EXPECT_EQ(bad.rSharedTextureHandles[0], 0u);
  EXPECT_EQ(log_.Count("OrvelHMDLOG CreateTexture2D failed: hr=0x80070057"), 3);
  EXPECT_EQ(comp_->RingBuilds(), 2u);

  // The entry after index 2 is 0; an unknown handle leaves its index.
  uint64_t handles[2] = {main.rSharedTextureHandles[2], 0xDEAD};
  uint32_t indices[2] = {77, 77};
  comp_->GetNextSwapTextureSetIndex(handles, &indices);
  EXPECT_EQ(indices[0], 0u);
  EXPECT_EQ(indices[1], 77u);

  // Destroying a set purges only its layers; a foreign handle queues nothing.
  const PerEye a[2] = {Layer(main.rSharedTextureHandles[0]),
                       Layer(overlay.rSharedTextureHandles[0])};
  comp_->SubmitLayer(a);
  const PerEye foreign[2] = {Layer(0xBADBAD), Layer(0)};
  comp_->SubmitLayer(foreign);
  EXPECT_EQ(comp_->QueuedLayers(0), 1u);
  EXPECT_EQ(comp_->QueuedLayers(1), 1u);
  comp_->DestroySwapTextureSet(overlay.rSharedTextureHandles[1]);
  EXPECT_EQ(comp_->QueuedLayers(0), 1u);
  EXPECT_EQ(comp_->QueuedLayers(1), 0u);
  comp_->DestroyAllSwapTextureSets(7);
  EXPECT_EQ(comp_->SetCount(), 0u);
  EXPECT_EQ(comp_->QueuedLayers(0), 0u);

  vr::DriverDirectMode_FrameTiming timing{20, 1, 2, 3, 9};
  comp_->GetFrameTiming(&timing);
  EXPECT_EQ(timing.m_nReprojectionFlags, 0u);
  EXPECT_EQ(timing.m_nNumFramePresents, 1u);
}

TEST_F(DirectModeTest, PresentFlowWrapAndOverrun) {
  Make();
  Set set = CreateSet(kEye, kEye, 28);
  FillEdge(set.rSharedTextureHandles[0], kEye / 2);
  // The first Present only initialises the display.
  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
  EXPECT_TRUE(comp_->HasScanout());
  EXPECT_FALSE(comp_->FrameAvailableFlag());
  EXPECT_EQ(comp_->WriteIndex(), 0);
  // A Present with an empty eye skips compositing, drops the layers and leaves the indices.
  const PerEye oneEye[2] = {Layer(set.rSharedTextureHandles[0]), Layer(0)};
  comp_->SubmitLayer(oneEye);
  comp_->Present(sync_->SharedHandle());
  EXPECT_EQ(comp_->WriteIndex(), 0);
  EXPECT_EQ(comp_->QueuedLayers(0), 0u);
  EXPECT_EQ(log_.Count("DisplayCore: CompositeLayerTextures - no layer texture"), 1);

  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
  EXPECT_EQ(comp_->WriteIndex(), 1);
  EXPECT_TRUE(comp_->FrameAvailableFlag());
  // The render thread draws one refresh and then waits for a blank that the test holds back.
  gfx::TestPanel& panel = gfx::TestPanel::Get();
  ASSERT_TRUE(WaitFor([&] { return Scanouts() >= 1; }));
  EXPECT_EQ(comp_->ReadIndex(), 0);
  // 29 more Presents bring the write index round to the read index: thirty in all since slot 0
  // was shown.
  for (int i = 0; i < 28; ++i)
    SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
  EXPECT_FALSE(comp_->Overrun());
  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
  EXPECT_EQ(comp_->WriteIndex(), 0);  // wrapped
  EXPECT_TRUE(comp_->Overrun());
  EXPECT_EQ(comp_->ReadIndex(), 29);  // write - 1
  EXPECT_EQ(Scanouts(), 1u);

  // Stepped blanks: surfaces in turn, and one VsyncEvent per blank waited for: the thread is
  // left waiting after its last scan-out, so it has sent one event fewer than it scanned out.
  std::vector<int> surfaces;
  for (int i = 0; i < 4; ++i) {
    // One step per refresh, given while the thread waits for it.
    const uint64_t n = panel.ScanoutCount();
    ASSERT_TRUE(WaitFor([&] { return panel.Waiters() > 0; }));
    panel.StepVBlank();
    ASSERT_TRUE(WaitFor([&] { return panel.ScanoutCount() > n; }));
    surfaces.push_back(panel.LastScanoutIndex());
  }
  EXPECT_EQ(surfaces, (std::vector<int>{1, 2, 0, 1}));
  EXPECT_EQ(comp_->ReadIndex(), 29);
  EXPECT_TRUE(WaitFor([&] { return uint64_t(vsyncs_.load()) + 1 == panel.ScanoutCount(); }));
  EXPECT_FALSE(comp_->Overrun());
}

// The warp matrix against a double-precision evaluation of inv(P') L Rs P' for a yaw of 10
// degrees; a zeroed or non-finite pose and a zero projection scale give the identity.
TEST_F(DirectModeTest, TimeWarpMatrixReference) {
  const double yaw = 10.0 * M_PI / 180.0;
  const float head[12] = {float(std::cos(yaw)),  0, float(std::sin(yaw)), 0, 0, 1, 0, 0,
                          float(-std::sin(yaw)), 0, float(std::cos(yaw)), 0};
  const float ident[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  driver::Matrix4 m;
  ASSERT_TRUE(TavDriverDirectModeComponent::TimeWarpMatrix(head, ident, 128, 128, 1, 1, &m));
  // Reference: for aspect 1 the projection is x' = x / z; the output centre samples the frame at
  // the direction turned by the head rotation (left-handed: x right, z forward).
  double L[3][3] = {
      {head[0], head[4], -head[8]}, {head[1], head[5], -head[9]}, {-head[2], -head[6], head[10]}};
  // ndc (0, 0) -> view ray (0, 0, 1) -> rotated by L -> projected.
  const double rx = L[2][0], rz = L[2][2];
  const double expectX = rx / rz;
  const float c[4] = {m.m[3][0], m.m[3][1], m.m[3][2], m.m[3][3]};
  EXPECT_NEAR(c[0] / c[3], expectX, 1e-5);
  EXPECT_NEAR(std::fabs(expectX) * 64.0, std::tan(yaw) * 64.0, 1e-4);

  const float zero[12] = {};
  const float nan[12] = {NAN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  EXPECT_FALSE(TavDriverDirectModeComponent::TimeWarpMatrix(zero, ident, 128, 128, 1, 1, &m));
  EXPECT_FALSE(TavDriverDirectModeComponent::TimeWarpMatrix(ident, zero, 128, 128, 1, 1, &m));
  EXPECT_FALSE(TavDriverDirectModeComponent::TimeWarpMatrix(nan, ident, 128, 128, 1, 1, &m));
  EXPECT_FALSE(TavDriverDirectModeComponent::TimeWarpMatrix(ident, ident, 128, 128, 0, 0, &m));
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(m.m[i][j], i == j ? 1.0f : 0.0f);
}

// Time warp on the panel against the double-precision reference: a yaw of 10 degrees moves the
// content right by tan 10 deg x eye width / 2, a pitch moves it down, a turn too far shows
// opaque black where the output maps outside the frame; a zeroed head pose (fresh bus) shows the
// frame unwarped with one log line.
TEST_F(DirectModeTest, TimeWarpOnThePanelAgainstTheReference) {
  driver::DriverContext context(0.0f);
  Make(&context);
  Set set = CreateSet(kEye, kEye, 28);
  FillEdge(set.rSharedTextureHandles[0], kEye / 2);
  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);  // initialises
  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);

  // Zero head pose: identity warp, logged once.
  FreshScanout();
  std::vector<uint8_t> px = Panel();
  EXPECT_NEAR(EdgeColumn(px, 64, 0, 128), 64.0, 1.0);
  EXPECT_NEAR(EdgeColumn(px, 64, 128, 256), 192.0, 1.0);
  FreshScanout();
  EXPECT_EQ(log_.Count("OrvelHMDLOG ApplyTimeWarp: head pose"), 1);

  const float ident[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  auto yaw = [](double deg, float* m) {
    const double a = deg * M_PI / 180.0;
    const float v[12] = {float(std::cos(a)),  0, float(std::sin(a)), 0, 0, 1, 0, 0,
                         float(-std::sin(a)), 0, float(std::cos(a)), 0};
    std::copy(v, v + 12, m);
  };
  auto pitch = [](double deg, float* m) {
    const double a = deg * M_PI / 180.0;
    const float v[12] = {1,
                         0,
                         0,
                         0,
                         0,
                         float(std::cos(a)),
                         float(-std::sin(a)),
                         0,
                         0,
                         float(std::sin(a)),
                         float(std::cos(a)),
                         0};
    std::copy(v, v + 12, m);
  };
  const double shift = std::tan(10.0 * M_PI / 180.0) * 64.0;  // 11.3 px

  {
    SCOPED_TRACE("yaw +10 deg");
    float head[12];
    yaw(10, head);
    context.StoreHeadSample(PoseSample(head));
    FreshScanout();
    px = Panel();
    const test::Mat4d m = test::WarpMatrix(head, ident, kEye, kEye, 1, 1);
    const double v = 64.5 / 128;
    const double ref = 128 * test::Root(
                                 [&](double u) {
                                   double su, sv;
                                   test::WarpSample(m, u, v, &su, &sv);
                                   return su - 0.5;
                                 },
                                 0, 1);
    const double measured = EdgeColumn(px, 64, 0, 128);
    std::printf("yaw 10 deg: edge at %.2f px, reference %.2f px\n", measured, ref);
    EXPECT_NEAR(measured, ref, 1.0);
    EXPECT_NEAR(measured - 64.0, shift, 1.0);  // to the right
    EXPECT_NEAR(EdgeColumn(px, 64, 128, 256) - 192.0, shift, 1.0);
  }
  {
    SCOPED_TRACE("pitch +10 deg");
    // A horizontal edge: black above row 256, white from it.
    Fill(set.rSharedTextureHandles[0], [](uint32_t, uint32_t y) {
      const uint8_t v = y >= kEye / 2 ? 255 : 0;
      return Rgba{v, v, v, 255};
    });
    SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
    float head[12];
    pitch(10, head);
    context.StoreHeadSample(PoseSample(head));
    FreshScanout();
    px = Panel();
    const test::Mat4d m = test::WarpMatrix(head, ident, kEye, kEye, 1, 1);
    const double ref = 128 * test::Root(
                                 [&](double v) {
                                   double su, sv;
                                   test::WarpSample(m, 64.5 / 128, v, &su, &sv);
                                   return sv - 0.5;
                                 },
                                 0, 1);
    double white = 0;
    for (uint32_t y = 0; y < 128; ++y) white += Linear(PanelAt(px, 64, y)[1]);
    const double measured = 128 - white;
    std::printf("pitch 10 deg: edge at row %.2f, reference %.2f\n", measured, ref);
    EXPECT_NEAR(measured, ref, 1.0);
    EXPECT_NEAR(measured - 64.0, shift, 1.0);  // down
  }
  {
    SCOPED_TRACE("yaw +60 deg");
    Fill(set.rSharedTextureHandles[0], [](uint32_t, uint32_t) { return Rgba{255, 255, 255, 255}; });
    SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
    float head[12];
    yaw(60, head);
    context.StoreHeadSample(PoseSample(head));
    FreshScanout();
    px = Panel();
    const test::Mat4d m = test::WarpMatrix(head, ident, kEye, kEye, 1, 1);
    int refBlack = 0, black = 0, opaque = 0;
    for (uint32_t x = 0; x < 128; ++x) {
      double su, sv;
      if (!test::WarpSample(m, (x + 0.5) / 128, 64.5 / 128, &su, &sv)) ++refBlack;
      const Rgba c = PanelAt(px, x, 64);
      if (c[0] == 0 && c[1] == 0 && c[2] == 0) ++black;
      if (c[3] == 255) ++opaque;
    }
    EXPECT_GT(refBlack, 10);
    EXPECT_NEAR(black, refBlack, 1);
    EXPECT_EQ(opaque, 128);
  }
  comp_->StopDisplayCore();  // before the context goes
}

// Layer compositing read back from the ring slot: an edge at u = 0.75 of a square eye lands at
// three quarters of the slot's width, at normalised x 0.5 / 0.9 for an eye of aspect 0.9;
// vertically flipped bounds flip the layer; a second layer blends over the first by the formula.
TEST_F(DirectModeTest, CompositingPlacesFlipsAndBlendsLayers) {
  Make();
  Set main = CreateSet(kEye, kEye, 28);
  Set overlay = CreateSet(256, 256, 28);
  const uint64_t m0 = main.rSharedTextureHandles[0], o0 = overlay.rSharedTextureHandles[0];
  SubmitAndPresent(m0, m0);  // initialises
  auto slot = [&] { return (comp_->WriteIndex() + 29) % 30; };
  uint32_t w = 0, h = 0;

  FillEdge(m0, 384);
  SubmitAndPresent(m0, m0);
  for (int eye = 0; eye < 2; ++eye) {
    const std::vector<uint8_t> px = ReadSlot(eye, slot(), &w, &h);
    ASSERT_EQ(w, kEye);
    EXPECT_NEAR(EdgeIn(px, w, 256, 0, w, 1, false), 384.0, 1.0);
  }

  // White above row 128: upright bounds keep it at the top, flipped bounds at the bottom.
  Fill(m0, [](uint32_t, uint32_t y) {
    const uint8_t v = y < 128 ? 255 : 0;
    return Rgba{v, v, v, 255};
  });
  for (const bool flipped : {false, true}) {
    PerEye l = Layer(m0);
    if (flipped) l.bounds = vr::VRTextureBounds_t{0, 1, 1, 0};
    const PerEye layers[2] = {l, l};
    comp_->SubmitLayer(layers);
    comp_->Present(sync_->SharedHandle());
    const std::vector<uint8_t> px = ReadSlot(0, slot(), &w, &h);
    auto at = [&](uint32_t x, uint32_t y) { return px[(size_t(y) * w + x) * 4 + 1]; };
    EXPECT_EQ(at(256, 64), flipped ? 0 : 255) << flipped;
    EXPECT_EQ(at(256, 448), flipped ? 255 : 0) << flipped;
  }

  // Opaque blue, then red at alpha 128: colour src a + dst (1 - a), alpha a + dst a (1 - a).
  Fill(m0, [](uint32_t, uint32_t) { return Rgba{0, 0, 255, 255}; });
  Fill(o0, [](uint32_t, uint32_t) { return Rgba{255, 0, 0, 128}; });
  const PerEye first[2] = {Layer(m0), Layer(m0)}, second[2] = {Layer(o0), Layer(o0)};
  comp_->SubmitLayer(first);
  comp_->SubmitLayer(second);
  comp_->Present(sync_->SharedHandle());
  {
    const std::vector<uint8_t> px = ReadSlot(1, slot(), &w, &h);
    const uint8_t* p = &px[(size_t(256) * w + 256) * 4];
    const double a = 128 / 255.0;
    EXPECT_NEAR(p[0], 255 * a, 1.5);
    EXPECT_NEAR(p[1], 0, 1.5);
    EXPECT_NEAR(p[2], 255 * (1 - a), 1.5);
    EXPECT_NEAR(p[3], 255 * (a + 1 - a), 1.5);
  }

  // Aspect 0.9 (a new size rebuilds the ring): the quad spans normalised x +-1 / 0.9.
  Set narrow = CreateSet(576, 640, 28);
  FillEdge(narrow.rSharedTextureHandles[0], 432);
  SubmitAndPresent(narrow.rSharedTextureHandles[0], narrow.rSharedTextureHandles[0]);
  const std::vector<uint8_t> px = ReadSlot(0, slot(), &w, &h);
  ASSERT_EQ(w, 576u);
  EXPECT_NEAR(EdgeIn(px, w, 320, 0, w, 1, false), (0.5 / 0.9 + 1) / 2 * 576, 1.0);
}

// Lens distortion on the panel against the CPU reference, one component per lens: the radial
// polynomial, chromatic aberration per channel, strong barrel, rotation, and the screen clamp
// of the full-size panel.
TEST_F(DirectModeTest, DistortionOnThePanel) {
  auto eyes = [](std::function<void(driver::EyeDistortion&)> f) {
    return [f](driver::EyeDistortion* e) {
      f(e[0]);
      f(e[1]);
    };
  };
  // Edge column on the centre row of eye `eye` where channel `ch` of the reference crosses u_e.
  auto refEdge = [](const test::Lens& lens, int ch, double ue) {
    return 128 * test::Root(
                     [&](double u) {
                       double du, dv;
                       test::DistortSample(lens, ch, u, 64.5 / 128, &du, &dv);
                       return du - ue;
                     },
                     0, 1);
  };
  {
    SCOPED_TRACE("k = (1, 0.25, 0, 0)");
    Options o;
    o.eyes = eyes([](driver::EyeDistortion& e) { e.hmdWarpParam[1] = 0.25f; });
    Make(o);
    Set set = CreateSet(kEye, kEye, 28);
    FillEdge(set.rSharedTextureHandles[0], 392);  // u = 0.765625
    SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
    SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
    FreshScanout();
    const std::vector<uint8_t> px = Panel();
    // Within the drawn part: beyond u = 0.92 the lens maps outside the frame (black).
    EXPECT_NEAR(EdgeColumn(px, 64, 64, 112), 96.0, 1.0);
    EXPECT_NEAR(EdgeColumn(px, 64, 192, 240), 224.0, 1.0);
  }
  {
    SCOPED_TRACE("chromatic aberration (0.02, 0, -0.02, 0)");
    Options o;
    o.eyes = eyes([](driver::EyeDistortion& e) {
      e.hmdWarpParam[1] = 0.25f;
      e.chromaticAberration[0] = 0.02f;
      e.chromaticAberration[2] = -0.02f;
    });
    Make(o);
    Set set = CreateSet(kEye, kEye, 28);
    FillEdge(set.rSharedTextureHandles[0], 392);
    SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
    SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
    FreshScanout();
    const std::vector<uint8_t> px = Panel();
    test::Lens lens;
    lens.k[1] = 0.25;
    lens.caRed[0] = 0.02;
    lens.caBlue[0] = -0.02;
    double edges[3];
    for (int ch = 0; ch < 3; ++ch) {
      edges[ch] = EdgeColumn(px, 64, 64, 112, ch);
      const double ref = refEdge(lens, ch, 392.0 / 512);
      std::printf("channel %d: edge at %.2f px, reference %.2f px\n", ch, edges[ch], ref);
      EXPECT_NEAR(edges[ch], ref, 1.0) << ch;
    }
    EXPECT_LT(edges[0], edges[1] - 0.5);  // red sampled further out: its edge comes earlier
    EXPECT_GT(edges[2], edges[1] + 0.5);
  }
  {
    SCOPED_TRACE("strong barrel");
    Options o;
    o.eyes = eyes([](driver::EyeDistortion& e) { e.hmdWarpParam[1] = 1.0f; });
    Make(o);
    Set set = CreateSet(kEye, kEye, 28);
    Fill(set.rSharedTextureHandles[0], [](uint32_t, uint32_t) { return Rgba{255, 255, 255, 255}; });
    SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
    SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
    FreshScanout();
    const std::vector<uint8_t> px = Panel();
    EXPECT_EQ(PanelAt(px, 64, 64), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(PanelAt(px, 2, 64), (Rgba{0, 0, 0, 255}));  // outside the frame: colour 0, alpha 1
    EXPECT_EQ(PanelAt(px, 130, 2), (Rgba{0, 0, 0, 255}));
  }
  {
    SCOPED_TRACE("rotate a quarter turn");
    Options o;
    o.eyes = eyes([](driver::EyeDistortion& e) { e.rotate = float(M_PI / 2); });
    Make(o);
    Set set = CreateSet(kEye, kEye, 28);
    Fill(set.rSharedTextureHandles[0], [](uint32_t, uint32_t y) {  // a horizontal stripe
      const uint8_t v = y >= 224 && y < 288 ? 255 : 0;
      return Rgba{v, v, v, 255};
    });
    SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
    SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
    FreshScanout();
    const std::vector<uint8_t> px = Panel();
    EXPECT_EQ(PanelAt(px, 64, 20)[1], 255);  // now vertical
    EXPECT_EQ(PanelAt(px, 64, 110)[1], 255);
    EXPECT_EQ(PanelAt(px, 20, 64)[1], 0);
    EXPECT_EQ(PanelAt(px, 110, 64)[1], 0);
  }
  {
    SCOPED_TRACE("screen clamp at 2880 x 1600");
    Options o;
    o.panelW = 2880;
    o.panelH = 1600;
    o.eyes = [](driver::EyeDistortion* e) {  // quads overlapping the middle
      e[0].lensScreenCenter[2] = -0.5f;
      e[1].lensScreenCenter[2] = 0.5f;
    };
    Make(o);
    Set left = CreateSet(kEye, kEye, 28), right = CreateSet(kEye, kEye, 28);
    Fill(left.rSharedTextureHandles[0], [](uint32_t, uint32_t) { return Rgba{255, 0, 0, 255}; });
    Fill(right.rSharedTextureHandles[0], [](uint32_t, uint32_t) { return Rgba{0, 255, 0, 255}; });
    SubmitAndPresent(left.rSharedTextureHandles[0], right.rSharedTextureHandles[0]);
    SubmitAndPresent(left.rSharedTextureHandles[0], right.rSharedTextureHandles[0]);
    FreshScanout();
    const std::vector<uint8_t> px = Panel();
    const Rgba black{0, 0, 0, 255}, red{255, 0, 0, 255}, green{0, 255, 0, 255};
    EXPECT_EQ(PanelAt(px, 300, 800), black);
    EXPECT_EQ(PanelAt(px, 400, 800), red);
    EXPECT_EQ(PanelAt(px, 1300, 800), red);  // under the right eye's quad, left of the middle
    EXPECT_EQ(PanelAt(px, 1439, 800), red);
    EXPECT_EQ(PanelAt(px, 1440, 800), green);
    EXPECT_EQ(PanelAt(px, 1700, 800), green);  // under the left eye's quad, right of the middle
    EXPECT_EQ(PanelAt(px, 2600, 800), black);
  }
}

// Pass-through: mode 1 shows the camera crop (from pixel 204 of each row) over the whole eye,
// mode 2 from row H / 2 down under the application's image; leaving it clears the camera texture
// and leaves the context's colour buffer as it is; coming back shows the next frame.
TEST_F(DirectModeTest, PassThroughModesCropAndClear) {
  Make();
  constexpr uint32_t kFrameW = 1632, kFrameH = 1225;
  std::vector<uint8_t> frame(size_t(kFrameW) * kFrameH * 4);
  auto paint = [&](bool greenAll) {
    for (uint32_t y = 0; y < kFrameH; ++y)
      for (uint32_t x = 0; x < kFrameW; ++x) {
        uint8_t* p = &frame[(size_t(y) * kFrameW + x) * 4];  // B, G, R, A
        const bool marker = x >= 204 && x < 324 && y < 120;
        const Rgba bgra = greenAll || x < 204 ? Rgba{0, 255, 0, 255}
                          : marker            ? Rgba{0, 0, 255, 255}
                                              : Rgba{255, 0, 0, 255};
        std::copy(bgra.begin(), bgra.end(), p);
      }
  };
  paint(false);
  comp_->SetColourBuffer(frame.data());
  Set set = CreateSet(kEye, kEye, 28);
  Fill(set.rSharedTextureHandles[0], [](uint32_t, uint32_t) { return Rgba{255, 255, 255, 255}; });
  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
  const Rgba white{255, 255, 255, 255}, red{255, 0, 0, 255}, blue{0, 0, 255, 255},
      green{0, 255, 0, 255};

  comp_->SetPassThroughMode(1);
  FreshScanout();
  std::vector<uint8_t> px = Panel();
  for (uint32_t x0 : {0u, 128u}) {
    EXPECT_EQ(PanelAt(px, x0 + 3, 3), red) << x0;  // the crop's first pixel: frame column 204
    EXPECT_EQ(PanelAt(px, x0 + 64, 20), blue) << x0;
    EXPECT_EQ(PanelAt(px, x0 + 64, 100), blue) << x0;
  }

  comp_->SetPassThroughMode(2);
  FreshScanout();
  px = Panel();
  for (uint32_t x0 : {0u, 128u}) {
    EXPECT_EQ(PanelAt(px, x0 + 64, 20), white) << x0;
    EXPECT_EQ(PanelAt(px, x0 + 64, 63), white) << x0;
    EXPECT_EQ(PanelAt(px, x0 + 64, 64), blue) << x0;
    EXPECT_EQ(PanelAt(px, x0 + 64, 120), blue) << x0;
  }

  const std::vector<uint8_t> before = frame;
  comp_->SetPassThroughMode(0);
  FreshScanout();
  px = Panel();
  EXPECT_EQ(PanelAt(px, 64, 100), white);
  EXPECT_TRUE(frame == before);  // the shared-memory thread's buffer is not touched
  {
    gfx::DeviceScope scope(*comp_->DisplayDevice());
    std::vector<uint8_t> camera;
    ASSERT_EQ(gfx::ReadTexture(*comp_->DisplayDevice(), comp_->CameraTexture(), &camera),
              gfx::kSOk);
    EXPECT_TRUE(std::all_of(camera.begin(), camera.end(), [](uint8_t b) { return b == 0; }));
  }

  paint(true);
  comp_->SetPassThroughMode(2);
  FreshScanout();
  px = Panel();
  EXPECT_EQ(PanelAt(px, 64, 100), green);
  comp_->StopDisplayCore();  // before the frame buffer goes
}

// Each notice index shows its sheet's cell in both eyes, at the centre of the sprite.
TEST_F(DirectModeTest, NoticeIndexShowsItsCellInBothEyes) {
  // Sheets of 2 x 4 cells, each cell its own colour; the battery sheet's channels are 0 or 255,
  // the thermal sheet's 64 or 255, so the two tell apart.
  auto sheet = [](uint32_t w, uint32_t h, uint8_t low) {
    gfx::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const int k = int(y / (h / 4)) * 2 + int(x / (w / 2));
        uint8_t* p = &img.pixels[(size_t(y) * w + x) * 4];
        for (int c = 0; c < 3; ++c) p[c] = (k >> c) & 1 ? 255 : low;
        p[3] = 255;
      }
    std::vector<uint8_t> png;
    EXPECT_TRUE(gfx::EncodePng(img, &png));
    return png;
  };
  Options o;
  o.battery = sheet(800, 400, 0);
  o.thermal = sheet(2796, 1600, 64);
  Make(o);
  Set set = CreateSet(kEye, kEye, 28);
  Fill(set.rSharedTextureHandles[0], [](uint32_t, uint32_t) { return Rgba{128, 128, 128, 255}; });
  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);

  struct Case {
    int32_t index;
    bool battery;
    int row, column;
  };
  const Case cases[] = {{0, true, 0, 1},   {1, true, 0, 0},   {2, true, 1, 1},   {3, true, 1, 0},
                        {10, false, 0, 0}, {11, false, 0, 1}, {12, false, 1, 0}, {13, false, 1, 1},
                        {14, false, 2, 1}, {15, false, 2, 0}, {7, false, 0, 0}};
  // The sprite's centre: view (+-0.015, -0.05 t, 0.336) projected in each 128-wide half.
  const uint32_t centre[2] = {66, 128 + 61};
  for (const Case& c : cases) {
    comp_->SetNoticeIndex(c.index);
    FreshScanout();
    const std::vector<uint8_t> px = Panel();
    const int k = c.row * 2 + c.column;
    for (int eye = 0; eye < 2; ++eye) {
      const Rgba got = PanelAt(px, centre[eye], 64);
      for (int ch = 0; ch < 3; ++ch) {
        const int want = (k >> ch) & 1 ? 255 : (c.battery ? 0 : 64);
        EXPECT_NEAR(got[ch], want, 4) << "index " << c.index << " eye " << eye << " channel " << ch;
      }
    }
  }
  comp_->SetNoticeIndex(-1);
  FreshScanout();
  EXPECT_EQ(PanelAt(Panel(), centre[0], 64), (Rgba{188, 188, 188, 255}));
}

// A ring rebuilt while frames are shown: the render thread shows nothing new (no scan-out, no
// warp over the new slots' zeroed poses) until a Present fills the new ring, and keeps its pace.
TEST_F(DirectModeTest, RingRebuildShowsNothingUntilTheNextPresent) {
  driver::DriverContext context(0.0f);
  const float ident[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  context.StoreHeadSample(PoseSample(ident));
  Make(&context);
  // Present without sets: no ring to composite into, one line, nothing moves.
  comp_->Present(sync_->SharedHandle());  // initialises
  comp_->Present(sync_->SharedHandle());
  EXPECT_EQ(log_.Count("DisplayCore: Failed to acquire keyed mutex for composited layer"), 1);
  EXPECT_EQ(comp_->WriteIndex(), 0);

  Set first = CreateSet(kEye, kEye, 28);
  FillEdge(first.rSharedTextureHandles[0], kEye / 2);
  SubmitAndPresent(first.rSharedTextureHandles[0], first.rSharedTextureHandles[0]);
  FreshScanout();

  // The rebuild waits for a refresh under way; none scans out after it.
  Set second = CreateSet(kEye, kEye, 29);  // another format: a new ring
  ASSERT_EQ(comp_->RingBuilds(), 2u);
  const uint64_t shown = Scanouts();
  gfx::TestPanel& panel = gfx::TestPanel::Get();
  const int v0 = vsyncs_.load();
  ASSERT_TRUE(WaitFor([&] {
    panel.StepVBlank();
    return vsyncs_.load() >= v0 + 3;
  }));
  EXPECT_EQ(Scanouts(), shown);
  EXPECT_EQ(log_.Count("OrvelHMDLOG ApplyTimeWarp"), 0);

  Fill(second.rSharedTextureHandles[0], [](uint32_t, uint32_t) { return Rgba{0, 0, 255, 255}; });
  SubmitAndPresent(second.rSharedTextureHandles[0], second.rSharedTextureHandles[0]);
  FreshScanout();
  EXPECT_EQ(PanelAt(Panel(), 20, 64), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(log_.Count("OrvelHMDLOG ApplyTimeWarp"), 0);
  comp_->StopDisplayCore();
}

// Before the first composited frame the render thread logs its skip line once a second: never
// faster, and it scans nothing out.
TEST_F(DirectModeTest, NoFrameLineAboutOnceASecond) {
  const auto t0 = std::chrono::steady_clock::now();
  Make();
  const char* line = "DisplayCore: RenderThread - no composited layer texture available for ATW.";
  ASSERT_TRUE(WaitFor([&] { return log_.Count(line) >= 3; }));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 1.9);
  EXPECT_EQ(Scanouts(), 0u);
  EXPECT_EQ(vsyncs_.load(), 0);
}

// Presents on two runtime threads while a third creates and destroys sets (rebuilding the ring)
// beside the render thread on timed blanks: no fault, frames keep coming, the stop is prompt.
TEST_F(DirectModeTest, ConcurrentPresentsAndSetCreation) {
  gfx::TestPanel::Get().Enable(gfx::TestPanel::VBlankMode::kTimed);
  Make();
  Set set = CreateSet(kEye, kEye, 28);
  std::atomic<uint64_t> handle{set.rSharedTextureHandles[0]};
  comp_->Present(sync_->SharedHandle());  // initialises
  std::atomic<bool> stop{false};
  std::atomic<int> presents{0};
  auto presenter = [&] {
    while (!stop.load()) {
      SubmitAndPresent(handle.load(), handle.load());
      presents.fetch_add(1);
    }
  };
  std::thread a(presenter), b(presenter);
  std::thread creator([&] {
    uint64_t old = 0;
    for (int i = 0; i < 6; ++i) {
      Set s = CreateSet(kEye, kEye, i % 2 ? 28 : 29, 8);
      CreateSet(64, 64, 28, 8);  // an overlay
      handle.store(s.rSharedTextureHandles[i % 3]);
      if (old) comp_->DestroySwapTextureSet(old);  // presenters may still name it
      old = s.rSharedTextureHandles[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    comp_->DestroyAllSwapTextureSets(8);
  });
  creator.join();
  ASSERT_TRUE(WaitFor([&] { return presents.load() >= 20; }));
  stop.store(true);
  a.join();
  b.join();
  EXPECT_EQ(comp_->RingBuilds(), 7u);
  EXPECT_EQ(log_.Count("OrvelHMDLOG Failed to create composited layer texture"), 0);
  const auto t0 = std::chrono::steady_clock::now();
  comp_->StopDisplayCore();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Without blanks the render thread neither redraws nor spins, logs once and still stops.
TEST_F(DirectModeTest, LostVBlankNeitherSpinsNorHangsStop) {
  Make();
  Set set = CreateSet(kEye, kEye, 28);
  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
  gfx::TestPanel& panel = gfx::TestPanel::Get();
  ASSERT_TRUE(WaitFor([&] { return Scanouts() >= 1; }));
  panel.Disable();  // every wait now fails at once
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Scanouts(), 1u);
  EXPECT_EQ(log_.Count("DisplayCore: WaitForVBlank failed"), 1);
  const auto t0 = std::chrono::steady_clock::now();
  comp_->StopDisplayCore();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace orvel
