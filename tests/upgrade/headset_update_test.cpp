// The headset update and the reset update against the whole simulated headset (the MCU with its
// loader and writer firmwares, the display controller and codec behind it, both camera bridges),
// with the images and manifest of the firmware generator, on the test clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "sim/camera_device.h"
#include "sim/fake_sysfs.h"
#include "sim/firmware_set.h"
#include "sim/sim_headset.h"
#include "tests/bus/peer_process.h"
#include "tests/common/test_env.h"
#include "tests/upgrade/mcu_sim_fixture.h"
#include "upgrade/fw_hex_image.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/orvelhmd_upgrade.h"
#include "upgrade/orvelhmd_upgrade_devices.h"

namespace {

namespace upgrade = orvel::upgrade;
using orvel::sim::FirmwareSet;
using orvel::test::Logged;
using Bytes = std::vector<uint8_t>;
using Mode = orvel::sim::McuLoaderModel::Mode;

constexpr const char* kHmdKeys[] = {
    "MCU_VER",   "STE_VER",     "RGB_VER",     "DisplayController_VER",
    "CODEC_VER", "FPGA_B1_VER", "FPGA_B2_VER", "USBMUX_VER"};

class HeadsetUpdateTest : public orvel::test::McuSimTest {
 protected:
  bool StartDevices(std::string* error) override {
    if (!headset_.Start(*context_, error)) return false;
    clock_.device_ = &headset_.McuDevice();
    return true;
  }
  void StopDevices() override {
    clock_.device_ = nullptr;
    headset_.Stop();
  }
  void SetUp() override {
    McuSimTest::SetUp();
    upgrade::SetFirmwareDevices(nullptr);
    upgrade::SetUpgradeProgress(-1);
    // At every sleep: the progress is noted, then the case's fault may arm itself.
    clock_.hook_ = [this](int64_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      const int p = GetUpgradeProgress();
      if (progress_.empty() || progress_.back() != p) progress_.push_back(p);
      if (trigger_) trigger_();
    };
  }
  void TearDown() override {
    olUpgradeThreadSafe();
    clock_.hook_ = nullptr;
    upgrade::SetUpgradeProgress(-1);
    for (const char* key : kHmdKeys) upgrade::SetHmdPartUpdateNeeded(key, false);
    McuSimTest::TearDown();
  }

  void WriteFirmware(const FirmwareSet& set) {
    std::string error;
    ASSERT_TRUE(orvel::sim::WriteFirmwareSet("hmd_firmwares", set, &error)) << error;
  }
  // Runs one update of `type` to its end; the progress values seen on the way.
  std::vector<int> Run(int type) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      progress_.clear();
    }
    EXPECT_EQ(olUpgradeStart(type), 1);
    olUpgradeThreadSafe();
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.push_back(GetUpgradeProgress());
    return progress_;
  }
  // The image the manifest names for `prefix`.
  static Bytes Image(const std::string& prefix) {
    const std::wstring name = upgrade::MakeFirmwareFileName(
        (prefix + "_HEAD").c_str(), (prefix + "_VER").c_str(), (prefix + "_FOOT").c_str());
    std::ifstream in(std::string(name.begin(), name.end()), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // The bytes of a HEX image from its first address (no extended address records).
  static Bytes HexImage(const std::string& prefix) {
    const std::wstring name = upgrade::MakeFirmwareFileName(
        (prefix + "_HEAD").c_str(), (prefix + "_VER").c_str(), (prefix + "_FOOT").c_str());
    FWHexImage image;
    EXPECT_TRUE(image.Load(name));
    Bytes out;
    for (const auto& s : image.segments) {
      const uint8_t* from = s.data.get() + s.baseAddress;
      out.insert(out.end(), from, from + s.length);
    }
    return out;
  }
  Bytes PartFlash(bool codec, size_t n) {
    auto& m = headset_.Mcu();
    return m.WithLock([&] { return (codec ? m.partFlash.codec : m.partFlash.display).Read(0, n); });
  }
  Bytes MuxFlash(uint32_t at, size_t n) {
    auto& mux = headset_.UsbMuxWriter();
    return headset_.Mcu().WithLock(
        [&] { return Bytes(mux.flash.begin() + at, mux.flash.begin() + at + n); });
  }
  // Marks what the manifest has newer than the headset.
  static bool Check() {
    return upgrade::GetFirmwareDevices().UpgradeCheckHmd(
        upgrade::ReadFirmwareManifest(upgrade::kManifestPath));
  }
  static std::vector<std::string> Marked() {
    std::vector<std::string> out;
    for (const char* key : kHmdKeys)
      if (upgrade::GetHmdPartUpdateNeeded(key)) out.push_back(key);
    return out;
  }
  // The parts named by the phase lines, in order, each run of lines of one part once.
  static std::vector<std::string> PhaseParts() {
    std::vector<std::string> out;
    for (const auto& l : orvel::test::LinesWith("Update phase: ")) {
      const size_t at = l.find("Update phase: ") + 14;
      const std::string part = l.substr(at, l.find(' ', at) - at);
      if (out.empty() || out.back() != part) out.push_back(part);
    }
    return out;
  }

  orvel::sim::SimHeadset headset_;
  std::mutex mutex_;
  std::vector<int> progress_;
  std::function<void()> trigger_;  // set while no update runs
};

TEST_F(HeadsetUpdateTest, CurrentImagesNeedNothingNewerOnesRewriteEveryPart) {
  WriteFirmware(FirmwareSet::Current());
  ASSERT_TRUE(Check());
  EXPECT_EQ(Marked(), std::vector<std::string>{}) << "the current set is what the headset runs";

  WriteFirmware(FirmwareSet::Newer());
  orvel::test::ClearCapturedLines();
  const std::vector<int> seen = Run(0);
  EXPECT_EQ(seen.back(), 101);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 6), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  const auto writing =
      std::count_if(seen.begin(), seen.end(), [](int p) { return p >= 10 && p <= 94; });
  EXPECT_GE(writing, 20) << "the byte progress moves while the images are written";
  for (int p : {10, 94, 95, 96, 100})
    EXPECT_NE(std::find(seen.begin(), seen.end(), p), seen.end()) << p;
  // Each part's phases in the order of the writing; the MCU's loader installs each writer
  // firmware first and the normal firmware after it.
  EXPECT_EQ(PhaseParts(),
            (std::vector<std::string>{"STE", "RGB", "DisplayController", "CODEC", "MCU", "FPGA",
                                      "MCU", "FPGA", "MCU", "USBMUX", "MCU"}));
  EXPECT_EQ(orvel::test::LinesWith("FAILED"), std::vector<std::string>{});

  // Every flash holds its new image.
  EXPECT_EQ(headset_.StereoBridge().ReadFlash(0, Image("STE").size()), Image("STE"));
  EXPECT_EQ(headset_.ColourBridge().ReadFlash(0, Image("RGB").size()), Image("RGB"));
  EXPECT_EQ(PartFlash(false, Image("DisplayController").size()), Image("DisplayController"));
  EXPECT_EQ(PartFlash(true, Image("CODEC").size()), Image("CODEC"));
  EXPECT_EQ(headset_.Mcu().ReadFlash(orvel::sim::FpgaWriterModel::kB1Base, Image("FPGA_B1").size()),
            Image("FPGA_B1"));
  EXPECT_EQ(headset_.Mcu().ReadFlash(orvel::sim::FpgaWriterModel::kB2Base, Image("FPGA_B2").size()),
            Image("FPGA_B2"));
  const Bytes main = HexImage("USBMUX"), custom = HexImage("USBMUX_CUSTOM");
  EXPECT_EQ(MuxFlash(0, main.size()), main);
  EXPECT_EQ(MuxFlash(0x1E000, custom.size()), custom);
  EXPECT_EQ(headset_.Mcu().GetMode(), Mode::kApplication);
  EXPECT_EQ(headset_.Mcu().ApplicationVersion(), FirmwareSet::Newer().mcu);
  // The check after the last restart, which the update ran, found every part current.
  EXPECT_EQ(orvel::test::LinesWith("Version installed").size(), 2 * std::size(kHmdKeys));
  EXPECT_EQ(Marked(), std::vector<std::string>{});
}

// One part fails in each case: the update ends at -1 with that part's failure and reports no
// success on the way; the reset update then brings the MCU's normal firmware back.
struct FailureCase {
  const char* name;
  const char* phasePart;  // the part whose phases end in "failed"
  const char* line;       // its programmer's error line
  // Sets the fault up, at once or as a trigger that the clock runs at every sleep.
  std::function<void(orvel::sim::SimHeadset&, std::function<void()>&)> fault;
};

class HeadsetPartFailure : public HeadsetUpdateTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HeadsetPartFailure, UpdateFailsOnThePartThenTheResetUpdateRecovers) {
  const FailureCase& c = GetParam();
  const FirmwareSet set = FirmwareSet::Newer();
  c.fault(headset_, trigger_);
  WriteFirmware(set);
  const std::vector<int> seen = Run(0);
  trigger_ = nullptr;
  EXPECT_EQ(seen.back(), -1);
  EXPECT_LT(*std::max_element(seen.begin(), seen.end() - 1), 95) << "the writing was reported done";
  EXPECT_TRUE(Logged(c.line)) << c.line;
  const auto phases = orvel::test::LinesWith(std::string("Update phase: ") + c.phasePart + " ");
  ASSERT_FALSE(phases.empty());
  EXPECT_NE(phases.back().find(" failed"), std::string::npos) << phases.back();

  // The fault is gone; a pending restart of the MCU has come to its end.
  auto& mcu = headset_.Mcu();
  mcu.SetLoaderFaults({});
  headset_.StereoBridge().SetFaults({});
  headset_.ColourBridge().SetFaults({});
  clock_.SleepNs(120'000'000'000);
  orvel::test::ClearCapturedLines();
  const std::vector<int> reset = Run(2);
  EXPECT_EQ(reset.back(), 101);
  EXPECT_EQ(mcu.GetMode(), Mode::kApplication);
  EXPECT_EQ(mcu.RunningKind(), orvel::sim::McuImageHeader::kKindApplication);
  EXPECT_EQ(mcu.ApplicationVersion(), set.mcu);
}

using Headset = orvel::sim::SimHeadset;
using Trigger = std::function<void()>;

// The MCU's command port drops once `phase` has been logged `times` times (the line of a part
// being written): the programmer on it sees a hang-up.
Trigger DropPortAt(Headset& h, std::string phase, int times = 1) {
  return [&h, phase = "Update phase: " + phase, times, done = false]() mutable {
    if (done || int(orvel::test::LinesWith(phase).size()) < times) return;
    done = true;
    std::string error;
    EXPECT_TRUE(h.McuDevice().HangUpCommandPort(&error)) << error;
  };
}

const FailureCase kFailures[] = {
    {"StereoBridge", "STE", "OV580 STEREO Programmer FAILED",
     [](Headset& h, Trigger&) { h.StereoBridge().SetFaults({.failSets = 1 << 30}); }},
    {"ColourBridge", "RGB", "OV580 RGB Programmer FAILED",
     [](Headset& h, Trigger&) { h.ColourBridge().SetFaults({.failSets = 1 << 30}); }},
    {"DisplayController", "DisplayController", "DISP Programmer FAILED",
     [](Headset& h, Trigger& trigger) { trigger = DropPortAt(h, "DisplayController write"); }},
    {"Codec", "CODEC", "CODEC Programmer FAILED",
     [](Headset& h, Trigger& trigger) { trigger = DropPortAt(h, "CODEC write"); }},
    {"FpgaBank1", "FPGA", "FPGA B1 Programmer FAILED",
     [](Headset& h, Trigger& trigger) { trigger = DropPortAt(h, "FPGA write"); }},
    {"FpgaBank2", "FPGA", "FPGA B2 Programmer FAILED",
     [](Headset& h, Trigger& trigger) { trigger = DropPortAt(h, "FPGA write", 2); }},
    {"UsbMux", "USBMUX", "USBMUX CHIPErase Programmer FAILED",
     [](Headset& h, Trigger& trigger) { trigger = DropPortAt(h, "USBMUX erase"); }},
    {"Mcu", "MCU", "DFU Programmer FAILED",
     [](Headset& h, Trigger& trigger) {
       // After both FPGA banks and the multiplexer: their writers and the normal firmware, 3 times.
       trigger = [&h] {
         if (h.Mcu().ImagesInstalled() >= 6) h.Mcu().SetLoaderFaults({.failTransfers = 1 << 30});
       };
     }},
};

INSTANTIATE_TEST_SUITE_P(EachPart, HeadsetPartFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// orvel-fwupdate as an installed program runs it: a process of its own, on the real clock,
// against the stereo camera bridge that this test simulates.
TEST(FwupdateTool, WritesOnePartAsAProcessOfItsOwn) {
  namespace fs = std::filesystem;
  const fs::path old = fs::current_path();
  fs::current_path(orvel::test::MakeTempSubdir("tool"));
  orvel::sim::FakeSysfs sysfs(orvel::test::MakeTempSubdir("tool-sysfs"));
  setenv("ORVEL_SYSFS_ROOT", sysfs.Root().c_str(), 1);
  orvel::sim::SimContext context{orvel::test::MakeTempSubdir("tool-sim"), sysfs};
  orvel::sim::SimCameraDevice bridge({});
  std::string error;
  ASSERT_TRUE(bridge.Start(context, &error)) << error;
  ASSERT_TRUE(orvel::sim::WriteFirmwareSet("hmd_firmwares", FirmwareSet::Newer(), &error)) << error;
  std::ifstream in("hmd_firmwares/ste_" + std::to_string(FirmwareSet::Newer().stereo) + ".bin",
                   std::ios::binary);
  const Bytes image{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(image.empty());

  struct Case {
    const char* name;
    int failSets;
    int exitCode;
    std::vector<std::string> lines;  // in this order
  } cases[] = {
      {"written",
       0,
       0,
       {"Update phase: STE prepare", "Update phase: STE erase", "Update phase: STE write",
        "Update phase: STE done", "stereo written"}},
      {"refused by the bridge",
       1 << 30,
       1,
       {"Update phase: STE prepare", "Update phase: STE failed", "OV580 STEREO Programmer FAILED",
        "stereo not written"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge.ExtensionUnit().SetFaults({.failSets = c.failSets});
    orvel::test::PeerProcess tool;
    ASSERT_TRUE(tool.Start(orvel::test::BuildBinDir() + "/orvel-fwupdate", {"stereo"}));
    const std::string out = tool.ReadAll(60000);
    EXPECT_EQ(tool.Wait(60000), c.exitCode) << out;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " in\n" << out;
      if (found != std::string::npos) at = found;
    }
    if (c.exitCode == 0) {
      for (const char* p : {"progress 10\n", "progress 9"})
        EXPECT_NE(out.find(p), std::string::npos) << p;
    }
  }
  // The first run's image is in the bridge's flash; the refused one changed nothing.
  EXPECT_EQ(bridge.ExtensionUnit().ReadFlash(0, image.size()), image);
  bridge.Stop();
  unsetenv("ORVEL_SYSFS_ROOT");
  fs::current_path(old);
}

}  // namespace
