// Update start and the update threads: test modes, refusals, and a headset update against
// devices that play the programmers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "tests/common/test_env.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/orvelhmd_upgrade.h"
#include "upgrade/orvelhmd_upgrade_devices.h"

namespace fs = std::filesystem;
using namespace orvel::upgrade;

namespace {

// A test clock that notes the progress at every sleep (sleeps return at once).
class RecordingClock final : public orvel::platform::Clock {
 public:
  int64_t NowNs() const override { return inner_.NowNs(); }
  int64_t WallNowNs() const override { return inner_.WallNowNs(); }
  // Runs on the update thread while a test may read the list, hence the lock. Each entry pairs the
  // progress at the moment of the sleep with its length in whole milliseconds, so a sleep below 1
  // ms is noted as 0.
  void SleepNs(int64_t ns) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back({GetUpgradeProgress(), int(ns / 1000000)});
    inner_.SleepNs(ns);
  }
  // Returns a copy made under the lock, so the caller can walk it while the update thread goes on
  // adding entries.
  std::vector<std::pair<int, int>> Sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  orvel::platform::TestClock inner_;
  std::mutex mutex_;
  std::vector<std::pair<int, int>> sleeps_;
};

std::vector<std::string> gLines;
// The update thread logs through Capture while the test thread searches the lines, so both take
// this mutex.
std::mutex gLinesMutex;
void Capture(const char* text, uint64_t size) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  gLines.emplace_back(text, size);
}
// SetUp does not clear the lines, so this looks through what all tests in this process have logged
// so far. A check that a text is absent therefore covers the earlier tests too.
bool Logged(const std::string& what) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  for (const auto& l : gLines)
    if (l.find(what) != std::string::npos) return true;
  return false;
}

class UpgradeThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The manifest and images are opened by paths relative to the working directory, so each test
    // gets an empty directory of its own.
    fs::current_path(orvel::test::MakeTempSubdir("work"));
    fs::create_directories("hmd_firmwares");
    RegisterDebugCallback(&Capture);
  }
  void TearDown() override {
    // Joined first, because a running update still uses the devices, the log callback, the
    // progress and the working directory that the next lines take away.
    olUpgradeThreadSafe();
    SetFirmwareDevices(nullptr);
    RegisterDebugCallback(nullptr);
    SetUpgradeProgress(-1);
    // The marks are process-wide and outlive the fixture; one left set would make a later test
    // update that part.
    for (const char* k : {"STE_VER", "RGB_VER", "MCU_VER", "USBMUX_VER"})
      SetHmdPartUpdateNeeded(k, false);
    fs::current_path(old_);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next call reads it.
  void Manifest(const std::string& json) { std::ofstream("hmd_firmwares/version.json") << json; }
  RecordingClock clock_;
  // Declared after clock_, so it is destroyed first and the clock is no longer installed when
  // clock_ goes away.
  orvel::platform::ScopedClock scoped_{clock_};
  fs::path old_;
};

// Keeps the braced pairs inside the parentheses of a call; bare braces would be split at their
// commas by the EXPECT_EQ macro.
std::vector<std::pair<int, int>> Expect(std::initializer_list<std::pair<int, int>> s) { return s; }

TEST_F(UpgradeThreadTest, TestModesRunTheirExactSequences) {
  Manifest(R"({"mode":"TestOK"})");
  // The capture spans start and join, because the line is printed during the run.
  testing::internal::CaptureStdout();
  ASSERT_EQ(olUpgradeStart(0), 1);
  olUpgradeThreadSafe();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "* Test OK Mode\n");
  EXPECT_EQ(GetUpgradeProgress(), 101);
  // One second at 1, then half a second at each ten up to 90: 5.5 s of test time that pass at
  // once. The final 101 is missing because no sleep follows it.
  EXPECT_EQ(clock_.Sleeps(), Expect({{1, 1000},
                                     {10, 500},
                                     {20, 500},
                                     {30, 500},
                                     {40, 500},
                                     {50, 500},
                                     {60, 500},
                                     {70, 500},
                                     {80, 500},
                                     {90, 500}}));

  // A fresh clock starts with an empty list, so the sleeps of the first run do not mix with those
  // of the second.
  RecordingClock second;
  orvel::platform::ScopedClock scoped(second);
  Manifest(R"({"mode":"TestNG"})");
  ASSERT_EQ(olUpgradeStart(0), 1);  // 101 is idle
  olUpgradeThreadSafe();
  EXPECT_EQ(GetUpgradeProgress(), -1);
  // The failing mode takes the same steps but stops after 50 and ends at -1.
  EXPECT_EQ(second.Sleeps(),
            Expect({{1, 1000}, {10, 500}, {20, 500}, {30, 500}, {40, 500}, {50, 500}}));
}

TEST_F(UpgradeThreadTest, ModeIsCaseSensitiveAndMissingDevicesFail) {
  // No headset: an empty device tree.
  setenv("ORVEL_SYSFS_ROOT", orvel::test::MakeTempSubdir("sysfs").c_str(), 1);
  // In lower case this is not the test mode, so the real headset update runs and fails on the
  // empty device tree.
  Manifest(R"({"mode":"testok"})");
  ASSERT_EQ(olUpgradeStart(0), 1);
  olUpgradeThreadSafe();
  EXPECT_EQ(GetUpgradeProgress(), -1);
  // The first restart wait gives up after its 30 + 300 probes.
  auto sleeps = clock_.Sleeps();
  // Four sleeps lead up to the wait, then 330 probes of 2 s each follow at progress 4, which is
  // 660 s of test time.
  ASSERT_EQ(sleeps.size(), 4u + 330u);
  std::vector<std::pair<int, int>> first(sleeps.begin(), sleeps.begin() + 4);
  EXPECT_EQ(first, Expect({{1, 1000}, {2, 500}, {3, 3000}, {4, 3000}}));
  for (size_t i = 4; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], std::make_pair(4, 2000)) << i;
  EXPECT_TRUE(Logged("Timeout:2"));

  // The controller and reset updates end negative too, never with a reported success.
  for (int type : {1, 2}) {
    // Each start is accepted because the run before it ended at -1, an idle value.
    ASSERT_EQ(olUpgradeStart(type), 1);
    olUpgradeThreadSafe();
    EXPECT_EQ(GetUpgradeProgress(), -1) << type;
  }
  EXPECT_TRUE(Logged("DFU mode not found, timeout"));
  unsetenv("ORVEL_SYSFS_ROOT");
}

TEST_F(UpgradeThreadTest, StartIsRefusedWhileRunningOrWithoutManifest) {
  EXPECT_EQ(olUpgradeStart(0), 0);  // no manifest
  EXPECT_EQ(GetUpgradeProgress(), -1);
  Manifest("{");
  // The output is captured and dropped, so whatever a broken manifest prints does not reach the
  // test log.
  testing::internal::CaptureStdout();
  EXPECT_EQ(olUpgradeStart(0), 0);
  testing::internal::GetCapturedStdout();
  Manifest(R"({"mode":"TestOK"})");
  // The manifest is valid here, so the refusal comes from the type: 0, 1 and 2 are accepted
  // elsewhere in these tests, 3 is not.
  EXPECT_EQ(olUpgradeStart(3), 0);
  // Both ends of the running range are covered. A refused start must leave the value as it was,
  // since it belongs to the update in progress.
  for (int running : {0, 50, 100}) {
    SetUpgradeProgress(running);
    EXPECT_EQ(olUpgradeStart(0), 0);
    EXPECT_EQ(GetUpgradeProgress(), running);
  }
  SetUpgradeProgress(-1);
  EXPECT_EQ(olUpgradeThreadSafe(), 0);  // nothing to join
  // A finished thread that was never joined does not stop the next start.
  ASSERT_EQ(olUpgradeStart(0), 1);
  while (GetUpgradeProgress() != 101) std::this_thread::yield();
  ASSERT_EQ(olUpgradeStart(0), 1);
  olUpgradeThreadSafe();
  EXPECT_EQ(GetUpgradeProgress(), 101);
}

// Devices that play a headset whose STE and MCU parts are outdated.
class FakeDevices final : public FirmwareDevices {
 public:
  void CloseRuntimeMonitor() override { calls.push_back("monitor"); }
  bool WaitMCURestart() override {
    calls.push_back("wait");
    return true;
  }
  bool HMDSystemReset() override {
    calls.push_back("reset");
    return true;
  }
  bool EnterMcuLoader() override {
    calls.push_back("loader");
    return true;
  }
  // A written part reads its target afterwards, unless it is listed in `stale`.
  bool UpgradeCheckHmd(const FirmwareManifest&) override {
    // Before a write both parts read version 1 with target 2 and are marked. Once written, a part
    // reads 2 of 2 and its mark is taken off, while a stale one stays at 1 of 2.
    for (const char* key : outdated) {
      const bool stays = std::find(written.begin(), written.end(), key) == written.end() ||
                         std::find(stale.begin(), stale.end(), key) != stale.end();
      SetHmdPartUpdateNeeded(key, stays);
      SetHmdPartVersion(key, MakeVersionPair(stays ? 1 : 2, 2));
    }
    calls.push_back("check");
    return true;
  }
  int ImageSize(HmdPart part, const std::wstring& name) override {
    calls.push_back(std::string("size ") + HmdPartName(part));
    // An empty `unreadable` equals no part, so by default each image has 500 bytes.
    return part == unreadable ? -1 : 500;
  }
  bool Program(HmdPart part) override {
    calls.push_back(std::string("program ") + HmdPartName(part));
    // Reports the whole image at once. With two images the total is 1000, so progress goes to 52
    // after STE and to 94 after MCU.
    ByteProgressVolume2Progress(500, L"fake");
    if (part == HmdPart::kSTE) written.push_back("STE_VER");
    if (part == HmdPart::kMCU) written.push_back("MCU_VER");
    return programOk;
  }
  std::vector<std::string> calls;
  bool programOk = true;
  std::vector<const char*> outdated = {"STE_VER", "MCU_VER"};
  std::vector<std::string> written;
  std::vector<std::string> stale;
  std::optional<HmdPart> unreadable;
};

TEST_F(UpgradeThreadTest, HeadsetUpdateChecksSizesAndWritesMarkedParts) {
  std::ofstream("hmd_firmwares/ste_1.img") << "ste";
  std::ofstream("hmd_firmwares/mcu_2.hex") << "mcu";
  // The checksum is taken from the file itself, so the first runs pass the integrity check and a
  // later change of the file breaks it.
  uint32_t steCrc = FileCRC32(L"./hmd_firmwares/ste_1.img");
  char crc[16];
  std::snprintf(crc, sizeof(crc), "%08X", steCrc);
  // An image name is head, version and foot joined: "ste_" + "1" + ".img" is the file written
  // above.
  Manifest(std::string(R"({"mode":"normal","STE_HEAD":"ste_","STE_VER":"1","STE_FOOT":".img",)") +
           R"("STE_CRC32":")" + crc + R"(","MCU_HEAD":"mcu_","MCU_VER":"2","MCU_FOOT":".hex"})");
  FakeDevices dev;
  SetFirmwareDevices(&dev);
  ASSERT_EQ(olUpgradeStart(0), 1);
  olUpgradeThreadSafe();
  EXPECT_EQ(GetUpgradeProgress(), 101);
  // STE is programmed before the MCU is switched to its loader. The second check comes after the
  // restart, since it has to read the versions that are then running.
  const std::vector<std::string> calls = {
      "monitor",     "wait",   "reset",       "wait", "check", "size STE", "size MCU",
      "program STE", "loader", "program MCU", "wait", "reset", "wait",     "check"};
  EXPECT_EQ(dev.calls, calls);
  std::vector<int> seen;
  // Repeated values are folded into one. Progress is seen at sleeps alone, so values passed
  // without a sleep, such as 10 and the final 101, are not in the list.
  for (auto [p, ms] : clock_.Sleeps())
    if (seen.empty() || seen.back() != p) seen.push_back(p);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 52, 94, 95, 100}));

  // An image that reports its old version after the update fails the update and is named.
  dev.calls.clear();
  // With nothing written, the next check reports both parts as outdated again, so the same update
  // can run once more.
  dev.written.clear();
  dev.stale = {"MCU_VER"};
  ASSERT_EQ(olUpgradeStart(0), 1);
  olUpgradeThreadSafe();
  EXPECT_EQ(GetUpgradeProgress(), -1);
  EXPECT_TRUE(Logged("MCU_VER reads 1 after its update, target 2"));
  EXPECT_TRUE(Logged("MCU_VER has no MCU_CRC32: its image is written unchecked"));
  EXPECT_FALSE(Logged("STE_VER reads"));
  dev.stale.clear();

  // A damaged image stops the update before anything is written.
  std::ofstream("hmd_firmwares/ste_1.img") << "tampered";
  dev.calls.clear();
  dev.written.clear();
  ASSERT_EQ(olUpgradeStart(0), 1);
  olUpgradeThreadSafe();
  EXPECT_EQ(GetUpgradeProgress(), -1);
  EXPECT_TRUE(Logged("FW file integrity check failed. Aborting upgrade."));
  // A search from the end limited to position 0 matches a prefix, so this fails for a call that
  // starts with "program".
  for (const auto& c : dev.calls) EXPECT_EQ(c.rfind("program", 0), std::string::npos);
}

TEST_F(UpgradeThreadTest, HeadsetWithNothingOutdatedStillRestartsTwice) {
  Manifest(R"({"mode":"normal"})");
  FakeDevices dev;
  // The fake then marks nothing at all, so this relies on the marks being off beforehand, as
  // TearDown leaves them.
  dev.outdated.clear();
  SetFirmwareDevices(&dev);
  ASSERT_EQ(olUpgradeStart(0), 1);
  olUpgradeThreadSafe();
  EXPECT_EQ(GetUpgradeProgress(), 101);
  // With no part marked, the sizes, the loader, the programming and the second check drop out, but
  // both resets and the waits around them remain.
  const std::vector<std::string> calls = {"monitor", "wait", "reset", "wait",
                                          "check",   "wait", "reset", "wait"};
  EXPECT_EQ(dev.calls, calls);
}

TEST_F(UpgradeThreadTest, SizeAndIntegrityFailuresNameTheirPart) {
  std::ofstream("hmd_firmwares/ste.img") << "ste";
  std::ofstream("hmd_firmwares/rgb.img") << "rgb";
  Manifest(R"({"mode":"normal","STE_HEAD":"ste","STE_VER":"","STE_FOOT":".img",)"
           R"("RGB_HEAD":"rgb","RGB_VER":"","RGB_FOOT":".img","USBMUX_HEAD":"mux","USBMUX_VER":"",)"
           R"("USBMUX_FOOT":".bin","USBMUX_CUSTOM_HEAD":"muxc","USBMUX_CUSTOM_VER":"",)"
           R"("USBMUX_CUSTOM_FOOT":".bin"})");
  FakeDevices dev;
  SetFirmwareDevices(&dev);
  // One mark covers two images, the standard and the custom one. In the second round the first
  // reads 500 bytes and the custom one fails, so the message has to name the right image.
  SetHmdPartUpdateNeeded("USBMUX_VER", true);
  for (HmdPart bad : {HmdPart::kUSBMUX, HmdPart::kUSBMUX_CUSTOM}) {
    dev.unreadable = bad;
    // A running value is set first, so the -1 below shows that the failed call itself ended the
    // update.
    SetUpgradeProgress(6);
    EXPECT_FALSE(CalcUpgradeHMDVolume());
    EXPECT_EQ(GetUpgradeProgress(), -1);
    EXPECT_TRUE(Logged(std::string("filesize error:") + HmdPartName(bad)));
  }
  // Taken off again so that the next part concerns STE and RGB alone.
  SetHmdPartUpdateNeeded("USBMUX_VER", false);

  // Both damaged images are reported before the update gives up, and no size is asked for.
  Manifest(R"({"mode":"normal","STE_HEAD":"ste","STE_VER":"","STE_FOOT":".img",)"
           R"("STE_CRC32":"0x1","RGB_HEAD":"rgb","RGB_VER":"","RGB_FOOT":".img",)"
           R"("RGB_CRC32":"2"})");
  SetHmdPartUpdateNeeded("STE_VER", true);
  SetHmdPartUpdateNeeded("RGB_VER", true);
  dev.calls.clear();
  // The expected sums are accepted with and without "0x" and logged with eight digits. STE fails
  // first, yet RGB is still checked, so one run names both files.
  EXPECT_FALSE(CalcUpgradeHMDVolume());
  EXPECT_TRUE(Logged("CRC32 mismatch [STE_CRC32]: expected=00000001"));
  EXPECT_TRUE(Logged("CRC32 mismatch [RGB_CRC32]: expected=00000002"));
  EXPECT_TRUE(dev.calls.empty());
}

}  // namespace
