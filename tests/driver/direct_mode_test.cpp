// The direct-mode component on llvmpipe and the test panel: swap texture sets and the ring, the
// Present flow with its indices, time warp against a double-precision reference, the panel's
// pixels, and the render thread's behaviour without vertical blanks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/gfx/gfx_device.h"
#include "platform/gfx/test_panel.h"
#include "sources/direct_mode_component.h"
#include "sources/driver_context.h"

namespace orvel {
namespace {
using driver::TavDriverDirectModeComponent;
using Set = vr::IVRDriverDirectModeComponent::SwapTextureSet_t;
using SetDesc = vr::IVRDriverDirectModeComponent::SwapTextureSetDesc_t;
using PerEye = vr::IVRDriverDirectModeComponent::SubmitLayerPerEye_t;

constexpr int32_t kVid = 0x3ECC, kPid = 0x124B;
constexpr uint32_t kPanelW = 256, kPanelH = 128, kEye = 512;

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

platform::DisplayTarget PanelTarget() {
  platform::DisplayTarget t;
  t.connector = "card0-DP-9";
  t.connected = true;
  t.edid.assign(128, 0);
  t.edid[8] = 0x3E;
  t.edid[9] = 0xCC;
  t.edid[10] = 0x4B;
  t.edid[11] = 0x12;
  t.modes.push_back(platform::DisplayMode{kPanelW, kPanelH, 90, 1});
  return t;
}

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
  void Make(driver::DriverContext* context = nullptr) {
    driver::DisplayCoreEnvironment env;
    env.log = [this](const std::string& s) { log_.Add(s); };
    env.listTargets = [] { return std::vector<platform::DisplayTarget>{PanelTarget()}; };
    env.vsyncEvent = [this] { vsyncs_.fetch_add(1); };
    driver::EyeDistortion eyes[2];
    PlainEyes(eyes);
    base_ = gfx::TestPanel::Get().ScanoutCount();  // the panel counts across tests
    comp_ = std::make_unique<TavDriverDirectModeComponent>(std::move(env), context, eyes);
    comp_->StartDisplayCore(0, 0, kPanelW, kPanelH, 90, kVid, kPid, kVid, kPid);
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
  // Fills a set entry with a vertical edge: black left of column `edge`, white from it.
  void FillEdge(uint64_t handle, uint32_t edge) {
    gfx::DeviceScope scope(*client_);
    gfx::TexturePtr t;
    ASSERT_EQ(gfx::OpenSharedTexture(handle, &t), gfx::kSOk);
    const uint32_t w = t->Desc().width, h = t->Desc().height;
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &px[(size_t(y) * w + x) * 4];
        const uint8_t v = x >= edge ? 255 : 0;
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
      }
    ASSERT_EQ(gfx::UpdateTexture(t, px.data(), w * 4), gfx::kSOk);
    glFinish();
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
  // Sub-pixel column of the black-to-white edge on a row of the panel, within [x0, x1).
  static double EdgeColumn(const std::vector<uint8_t>& px, uint32_t row, uint32_t x0,
                           uint32_t x1) {
    double white = 0;
    for (uint32_t x = x0; x < x1; ++x) white += px[(size_t(row) * kPanelW + x) * 4 + 1] / 255.0;
    return double(x1) - white;
  }

  uint64_t Scanouts() const { return gfx::TestPanel::Get().ScanoutCount() - base_; }

  uint64_t base_ = 0;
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
  const PerEye a[2] = {Layer(main.rSharedTextureHandles[0]), Layer(overlay.rSharedTextureHandles[0])};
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
    const uint64_t n = panel.ScanoutCount();
    ASSERT_TRUE(WaitFor([&] {
      panel.StepVBlank();
      return panel.ScanoutCount() > n;
    }));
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
  const float head[12] = {float(std::cos(yaw)), 0, float(std::sin(yaw)), 0, 0, 1, 0, 0,
                          float(-std::sin(yaw)), 0, float(std::cos(yaw)), 0};
  const float ident[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  driver::Matrix4 m;
  ASSERT_TRUE(TavDriverDirectModeComponent::TimeWarpMatrix(head, ident, 128, 128, 1, 1, &m));
  // Reference: for aspect 1 the projection is x' = x / z; the output centre samples the frame at
  // the direction turned by the head rotation (left-handed: x right, z forward).
  double L[3][3] = {{head[0], head[4], -head[8]}, {head[1], head[5], -head[9]},
                    {-head[2], -head[6], head[10]}};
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

// A frame presented with an edge at u = 0.5 shows it at the centre of each eye on the panel; a
// head yaw of 10 degrees moves it by tan 10 deg x eye width / 2; a zeroed head pose (fresh bus)
// shows the frame unwarped with one log line.
TEST_F(DirectModeTest, PanelShowsWarpedFrame) {
  driver::DriverContext context(0.0f);
  Make(&context);
  Set set = CreateSet(kEye, kEye, 28);
  FillEdge(set.rSharedTextureHandles[0], kEye / 2);
  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);  // initialises
  SubmitAndPresent(set.rSharedTextureHandles[0], set.rSharedTextureHandles[0]);
  gfx::TestPanel& panel = gfx::TestPanel::Get();
  std::vector<uint8_t> px;
  uint32_t w = 0, h = 0;

  // Zero head pose: identity warp, logged once.
  FreshScanout();
  ASSERT_TRUE(panel.LastScanout(&px, &w, &h));
  ASSERT_EQ(w, kPanelW);
  EXPECT_NEAR(EdgeColumn(px, 64, 0, 128), 64.0, 1.0);
  EXPECT_NEAR(EdgeColumn(px, 64, 128, 256), 192.0, 1.0);
  FreshScanout();
  EXPECT_EQ(log_.Count("OrvelHMDLOG ApplyTimeWarp: head pose"), 1);

  const double yaw = 10.0 * M_PI / 180.0;
  const float head[12] = {float(std::cos(yaw)), 0, float(std::sin(yaw)), 0, 0, 1, 0, 0,
                          float(-std::sin(yaw)), 0, float(std::cos(yaw)), 0};
  context.SetHeadPose(head);
  FreshScanout();
  ASSERT_TRUE(panel.LastScanout(&px, &w, &h));
  driver::Matrix4 m;
  const float ident[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  ASSERT_TRUE(TavDriverDirectModeComponent::TimeWarpMatrix(head, ident, kEye, kEye, 1, 1, &m));
  // The edge shows where the output samples the frame's centre: ndc x with x M giving 0.
  const double a = m.m[0][0], b = m.m[3][0], aw = m.m[0][3], bw = m.m[3][3];
  (void)aw;
  (void)bw;
  const double ndc = -b / a;
  const double expected = 64.0 + ndc * 64.0;
  const double measured = EdgeColumn(px, 64, 0, 128);
  std::printf("yaw 10 deg: edge at %.2f, reference %.2f (shift %.2f px)\n", measured, expected,
              measured - 64.0);
  EXPECT_NEAR(measured, expected, 1.0);
  EXPECT_NEAR(std::fabs(measured - 64.0), std::tan(yaw) * 64.0, 1.0);
  comp_->StopDisplayCore();  // before the context goes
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
