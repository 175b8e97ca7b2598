// orvel-vrhost's compositor client against the driver's headset: the frame it presents appears on
// the test panel lens-distorted and time-warped to the head pose on the bus exactly as the CPU
// reference predicts, and the panel is written to a PNG that reads back the same.
#include "vrhost/direct_mode_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/gfx/png_image.h"
#include "platform/gfx/test_panel.h"
#include "sources/driver_factory.h"
#include "tests/bus/peer_process.h"
#include "tests/common/test_env.h"
#include "tests/driver/compositor_reference.h"
#include "tests/driver/driver_test_util.h"
#include "vrhost/vr_host.h"

namespace orvel::driver {
namespace {

constexpr uint32_t kPanelW = 256, kPanelH = 128, kEye = 512;

double Linear(uint8_t v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Settings of a small panel: 128 x 128 eyes side by side, eye images of 512 x 512, a radial
// lens term and nothing else.
nlohmann::json PanelSettings() {
  nlohmann::json d = {{"windowWidth", kPanelW},   {"windowHeight", kPanelH},
                      {"renderWidth", kEye},      {"renderHeight", kEye},
                      {"displayFrequency", 90.0}, {"displayVID_new", 0x3ECC},
                      {"displayPID_new", 0x124B}};
  for (const std::string e : {"L", "R"}) {
    d["hmdWarpParam" + e] = "1,0.25,0,0";
    d["lensScreenCenter" + e] = e == "L" ? "0.5,0.5,-1,0" : "0.5,0.5,1,0";
    d["scaleIn" + e] = "1,1,1,1";
    d["chromaticAberration" + e] = "0,0,0,0";
    d["projectionRaw" + e] = "-1,1,-1,1";
  }
  return nlohmann::json{{"driver_orvelhmd", d}};
}

// The panel pixel by pixel against the CPU reference: lens, then time warp from the identity
// render pose to `head`, then the eye's pattern. Pixels within a pixel of a change in the
// prediction (pattern edges, the frame's border) are not compared.
void ExpectAsPredicted(const std::vector<uint8_t>& px, const float head[12]) {
  ASSERT_EQ(px.size(), size_t(kPanelW) * kPanelH * 4);
  const float ident[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  const test::Mat4d m = test::WarpMatrix(head, ident, kEye, kEye, 1, 1);
  test::Lens lens;
  lens.k[1] = 0.25;
  auto predict = [&](int eye, double u, double v) -> int {  // 0..255, or -1 outside the frame
    double du, dv, su, sv;
    test::DistortSample(lens, 1, u, v, &du, &dv);
    if (du < 0 || du > 1 || dv < 0 || dv > 1) return -1;
    if (!test::WarpSample(m, du, dv, &su, &sv)) return -1;
    const uint32_t x = std::min<uint32_t>(uint32_t(su * kEye), kEye - 1);
    const uint32_t y = std::min<uint32_t>(uint32_t(sv * kEye), kEye - 1);
    return vrhost::DirectModeClient::Pattern(eye, x, y, kEye, kEye);
  };
  int compared = 0, wrong = 0, black = 0;
  for (int eye = 0; eye < 2; ++eye) {
    for (uint32_t y = 0; y < kPanelH; ++y) {
      for (uint32_t x = 0; x < 128; ++x) {
        const double u = (x + 0.5) / 128, v = (y + 0.5) / 128, d = 1.0 / 128;
        const int c = predict(eye, u, v);
        bool steady = true;
        for (double ox : {-d, d})
          for (double oy : {-d, d}) steady = steady && predict(eye, u + ox, v + oy) == c;
        if (!steady) continue;
        const uint8_t* p = &px[(size_t(y) * kPanelW + eye * 128 + x) * 4];
        const double want = c < 0 ? 0.0 : c / 255.0;
        ++compared;
        if (c < 0) ++black;
        if (std::fabs(Linear(p[1]) - want) > 0.1 || p[3] != 255) ++wrong;
      }
    }
  }
  std::printf("compared %d of %u panel pixels (%d outside the frame), %d differ\n", compared,
              kPanelW * kPanelH, black, wrong);
  EXPECT_GT(compared, int(kPanelW * kPanelH) / 2);
  EXPECT_GT(black, 0);
  EXPECT_EQ(wrong, 0);
}

// The head turned by 10 degrees about +y (to the left).
void YawTen(float head[12]) {
  const double a = 10.0 * M_PI / 180.0;
  const float v[12] = {float(std::cos(a)),  0, float(std::sin(a)), 0, 0, 1, 0, 0,
                       float(-std::sin(a)), 0, float(std::cos(a)), 0};
  std::copy(v, v + 12, head);
}

class DirectModeClientTest : public ::testing::Test {
 protected:
  void SetUp() override { gfx::TestPanel::Get().Enable(gfx::TestPanel::VBlankMode::kStepped); }
  void TearDown() override {
    client_.Close();
    host_.DeactivateDevices();
    ServerDriver().Cleanup();
    gfx::TestPanel::Get().Disable();
  }
  void Settings() {
    std::string error;
    ASSERT_TRUE(host_.Settings().LoadText(PanelSettings().dump(), &error)) << error;
  }

  test::ServerBus server_;
  vrhost::VrHost host_;
  vrhost::DirectModeClient client_;
};

TEST_F(DirectModeClientTest, PresentedFrameIsDistortedAndWarpedAsPredicted) {
  ASSERT_TRUE(server_.Create());
  float head[12];
  YawTen(head);
  server_.Locked([&](sShmOpenVRDriver& r) {
    r.runState = kRunStateMirror;
    r.displayMode = 1;
    r.driverWatchdog = 5.0001f;
    std::copy(head, head + 12, r.headPose);
  });
  Settings();
  ASSERT_EQ(ServerDriver().Init(&host_), vr::VRInitError_None);
  host_.ActivateDevices();
  const auto devices = host_.Devices();
  ASSERT_FALSE(devices.empty());
  ASSERT_EQ(devices[0].deviceClass, vr::TrackedDeviceClass_HMD);
  ASSERT_EQ(devices[0].activateResult, vr::VRInitError_None);

  std::string error;
  ASSERT_TRUE(client_.Open(devices[0].driver, 42, &error)) << error;
  EXPECT_EQ(client_.Width(), kEye);
  EXPECT_EQ(client_.ProjectionRaw(1)[1], 1.0f);
  vr::HmdMatrix34_t renderPose{};
  for (int i = 0; i < 3; ++i) renderPose.m[i][i] = 1.0f;
  ASSERT_TRUE(client_.PresentFrame(renderPose, &error));  // initialises the display
  ASSERT_TRUE(client_.PresentFrame(renderPose, &error));

  gfx::TestPanel& panel = gfx::TestPanel::Get();
  const uint64_t start = panel.ScanoutCount();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (panel.ScanoutCount() < start + 2 && std::chrono::steady_clock::now() < deadline) {
    panel.StepVBlank();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(panel.ScanoutCount(), start + 2);

  std::vector<uint8_t> px;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(panel.LastScanout(&px, &w, &h));
  ASSERT_EQ(w, kPanelW);
  ASSERT_EQ(h, kPanelH);
  ExpectAsPredicted(px, head);

  // The PNG a person would look at holds the same pixels.
  const std::string path = orvel::test::MakeTempSubdir("panel") + "/panel.png";
  ASSERT_TRUE(vrhost::WritePanelPng(path, &error)) << error;
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  gfx::RgbaImage image;
  ASSERT_TRUE(gfx::DecodePng(bytes.data(), bytes.size(), &image, &error)) << error;
  std::vector<uint8_t> now;
  ASSERT_TRUE(panel.LastScanout(&now, &w, &h));
  EXPECT_EQ(image.width, kPanelW);
  EXPECT_TRUE(image.pixels == now);
}

// orvel-vrhost as a process, running the built plug-in against a bus this test holds: on
// SIGUSR2 it writes the panel, which shows its frame distorted and time-warped as predicted.
TEST_F(DirectModeClientTest, OrvelVrhostWritesThePanelItPresented) {
  ASSERT_TRUE(server_.Create());
  float head[12];
  YawTen(head);
  server_.Locked([&](sShmOpenVRDriver& r) {
    r.runState = kRunStateMirror;
    r.displayMode = 1;
    r.driverWatchdog = 5.0001f;
    std::copy(head, head + 12, r.headPose);
  });
  const std::string dir = orvel::test::MakeTempSubdir("vrhost");
  std::ofstream(dir + "/defaults.json") << PanelSettings().dump();
  orvel::test::PeerProcess host;
  ASSERT_TRUE(host.Start(orvel::test::BuildBinDir() + "/orvel-vrhost",
                         {"--driver", orvel::test::BuildLibDir() + "/driver_orvelhmd.so",
                          "--defaults", dir + "/defaults.json", "--settings", dir + "/none.json",
                          "--direct-mode", "--panel-png", dir + "/panel.png"}));
  std::string line;
  bool open = false;
  while (!open && host.ReadLine(line)) open = line.rfind("direct mode: 512 x 512 per eye", 0) == 0;
  ASSERT_TRUE(open) << line;
  // Frames are presented at the host's pace; ask for the panel until one has been scanned out.
  bool written = false;
  for (int attempt = 0; attempt < 100 && !written; ++attempt) {
    ASSERT_TRUE(host.Signal(SIGUSR2));
    while (host.ReadLine(line)) {
      if (line.rfind("panel written to ", 0) == 0) written = true;
      if (line.rfind("panel ", 0) == 0) break;
    }
  }
  ASSERT_TRUE(written);
  std::ifstream in(dir + "/panel.png", std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  gfx::RgbaImage image;
  std::string error;
  ASSERT_TRUE(gfx::DecodePng(bytes.data(), bytes.size(), &image, &error)) << error;
  ASSERT_EQ(image.width, kPanelW);
  ASSERT_EQ(image.height, kPanelH);
  ExpectAsPredicted(image.pixels, head);
  ASSERT_TRUE(host.Signal(SIGTERM));
  host.ReadAll();
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
}  // namespace orvel::driver
