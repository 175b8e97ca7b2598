// Headset version check against devices that play the version queries, the notification byte and
// the version block of the driver record, and the loader and writer checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "sim/fake_sysfs.h"
#include "sim/sim_mcu.h"
#include "tests/common/test_env.h"
#include "tests/upgrade/mcu_sim_fixture.h"
#include "upgrade/orvelhmd_connect_prog.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/orvelhmd_upgrade.h"
#include "upgrade/orvelhmd_upgrade_devices.h"

namespace fs = std::filesystem;
using namespace orvel::upgrade;

namespace {

std::vector<std::string> gLines;
std::mutex gLinesMutex;
void Capture(const char* text, uint64_t size) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  gLines.emplace_back(text, size);
}
// Counts lines, not occurrences, over all tests run so far in this process. A new test that logs
// one of the counted texts earlier would shift the exact counts expected below.
int CountLogged(const std::string& what) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  int n = 0;
  for (const auto& l : gLines) n += l.find(what) != std::string::npos;
  return n;
}

// Plays the programmers' version queries: installed versions per part, targets parsed from the
// manifest text as a programmer does.
class VersionDevices final : public FirmwareDevices {
 public:
  void CloseRuntimeMonitor() override {}
  bool WaitMCURestart() override { return false; }
  bool HMDSystemReset() override { return false; }
  bool EnterMcuLoader() override { return false; }
  bool UpgradeCheckHmd(const FirmwareManifest& m) override {
    // The qualified name calls the free function, which is the check under test and queries this
    // object for versions. Unqualified, the name would find this member and call itself without
    // end.
    return orvel::upgrade::UpgradeCheckHmd(m);
  }
  int ImageSize(HmdPart, const std::wstring&) override { return -1; }
  bool Program(HmdPart) override { return false; }
  uint64_t PartVersion(HmdPart part, const std::wstring& target) override {
    ++queries;
    // A part fails as soon as it has an entry in `failing`, whatever the entry's value. The base
    // class then supplies the failure pair, INT_MAX installed and INT_MIN as target.
    if (failing.count(part)) return FirmwareDevices::PartVersion(part, target);
    // std::stoi throws when the target does not fit an int; the test with a too large target
    // relies on this to stop the walk.
    return MakeVersionPair(installed[part], std::stoi(target));
  }
  std::array<int32_t, 4> CodecVersion(const std::wstring& fore, const std::wstring& back) override {
    ++queries;
    // Order matters: both installed halves first, then both targets.
    return {codecFore, codecBack, std::stoi(fore), std::stoi(back)};
  }
  bool ScanDfuLoader() override { return dfu; }
  bool ScanFpgaWriter() override { return fpgaWriter; }
  bool ScanUsbMuxWriter() override { return usbMuxWriter; }

  std::map<HmdPart, int32_t> installed;
  std::map<HmdPart, bool> failing;
  int32_t codecFore = 3, codecBack = 8;
  bool dfu = false, fpgaWriter = false, usbMuxWriter = false;
  int queries = 0;
};

// Matches kParts index by index, so both lists must change together. The codec is left out because
// its version has two halves and a test of its own.
constexpr const char* kPartKeys[] = {
    "MCU_VER",     "STE_VER",     "RGB_VER",   "DisplayController_VER",
    "FPGA_B1_VER", "FPGA_B2_VER", "USBMUX_VER"};
constexpr HmdPart kParts[] = {
    HmdPart::kMCU,     HmdPart::kSTE,     HmdPart::kRGB,   HmdPart::kDisplayController,
    HmdPart::kFPGA_B1, HmdPart::kFPGA_B2, HmdPart::kUSBMUX};

// A pair holds the installed version in the low 32 bits and the target in the high 32: 9 installed
// with target 10 is 0x0000000A00000009. The cast through uint32_t keeps the bits of negative
// values such as INT_MIN.
int32_t Low(uint64_t pair) { return int32_t(uint32_t(pair)); }
int32_t High(uint64_t pair) { return int32_t(uint32_t(pair >> 32)); }
// Reads by byte offset instead of by field, so a moved field shows up as a wrong value. Copying
// the bytes avoids alignment and aliasing trouble.
int32_t At(const sShmOpenVRDriver& r, size_t offset) {
  int32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&r) + offset, sizeof(v));
  return v;
}

class VersionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(orvel::test::MakeTempSubdir("work"));
    fs::create_directories("hmd_firmwares");
    RegisterDebugCallback(&Capture);
    SetFirmwareDevices(&dev_);
    std::memset(&record_, 0, sizeof(record_));
    // 10 equals the target of FullManifest(10), so no part is outdated until a test changes its
    // version.
    for (HmdPart p : kParts) dev_.installed[p] = 10;
    root_ = orvel::test::MakeTempSubdir("sysfs");
    // The tree starts without a command port, so a test that needs the check to get past the port
    // scan calls AddCommandPort first.
    setenv("ORVEL_SYSFS_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    SetFirmwareDevices(nullptr);
    RegisterDebugCallback(nullptr);
    unsetenv("ORVEL_SYSFS_ROOT");
    if (ptyMaster_ >= 0) close(ptyMaster_);
    // The marks are process-wide and would carry over into the next test.
    for (const char* k : {"MCU_VER", "STE_VER", "RGB_VER", "DisplayController_VER", "CODEC_VER",
                          "FPGA_B1_VER", "FPGA_B2_VER", "USBMUX_VER"})
      SetHmdPartUpdateNeeded(k, false);
    fs::current_path(old_);
  }
  // A command port on a pseudo-terminal that nobody answers (the scan only opens it).
  void AddCommandPort() {
    // The other end can be opened only after grantpt and unlockpt, so they come before the node is
    // added. The master stays open until TearDown to keep the port usable.
    ptyMaster_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(ptyMaster_, 0);
    ASSERT_EQ(grantpt(ptyMaster_), 0);
    ASSERT_EQ(unlockpt(ptyMaster_), 0);
    orvel::sim::FakeSysfs sysfs(root_);
    sysfs.AddNode("tty", "ttyACM0", ptsname(ptyMaster_), 0x7C3A, 0x9FED);
  }
  void Manifest(const std::string& json) { std::ofstream("hmd_firmwares/version.json") << json; }
  // Gives each part the same target as a quoted string, such as "MCU_VER":"10", while the codec
  // stays at 3 and 8. A test below replaces part of this text literally, so its spacing matters.
  static std::string FullManifest(int target) {
    std::string t = "\"" + std::to_string(target) + "\"";
    return R"({"MCU_VER":)" + t + R"(,"STE_VER":)" + t + R"(,"RGB_VER":)" + t +
           R"(,"DisplayController_VER":)" + t + R"(,"CODEC_VER_FORE":"3","CODEC_VER_BACK":"8",)" +
           R"("FPGA_B1_VER":)" + t + R"(,"FPGA_B2_VER":)" + t + R"(,"USBMUX_VER":)" + t + "}";
  }

  orvel::test::SimClock clock_;  // test time; a silent serial line passes at once
  orvel::platform::ScopedClock scoped_{clock_};
  VersionDevices dev_;
  sShmOpenVRDriver record_;
  std::string root_;
  int ptyMaster_ = -1;
  fs::path old_;
};

TEST_F(VersionCheckTest, EachPartOlderEqualNewerOrFailing) {
  AddCommandPort();
  struct Case {
    const char* name;
    int32_t installed;
    bool fails;
    bool marked;
  };
  // An installed version below the target marks a part; equal or newer does not. The failure pair
  // reads as newer, since INT_MAX is not below INT_MIN, so a failed query offers no update.
  const Case cases[] = {{"older", 9, false, true},
                        {"equal", 10, false, false},
                        {"newer", 11, false, false},
                        {"failure pair", 0, true, false}};
  Manifest(FullManifest(10));
  for (size_t i = 0; i < std::size(kParts); ++i) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kPartKeys[i]) + " " + c.name);
      // Resets all parts, so just the one under test differs from its target.
      for (HmdPart p : kParts) dev_.installed[p] = 10;
      dev_.failing.clear();
      dev_.installed[kParts[i]] = c.installed;
      if (c.fails) dev_.failing[kParts[i]] = true;
      ASSERT_EQ(olUpgradeCheck(), 1);
      for (size_t j = 0; j < std::size(kParts); ++j) {
        bool self = j == i;
        // The other parts must stay unmarked. The "equal" case follows "older" on the same part,
        // so it also shows that a new check takes an old mark off.
        EXPECT_EQ(GetHmdPartUpdateNeeded(kPartKeys[j]), self && c.marked) << kPartKeys[j];
      }
      uint64_t pair = GetHmdPartVersion(kPartKeys[i]);
      EXPECT_EQ(Low(pair), c.fails ? INT_MAX : c.installed);
      EXPECT_EQ(High(pair), c.fails ? INT_MIN : 10);
      olUpgradeNotificationRefresh(&record_);
      EXPECT_EQ(record_.upgradeNotification, c.marked ? 0x01 : 0x00);
    }
  }
}

TEST_F(VersionCheckTest, CodecIsMarkedWhenEitherHalfIsOlder) {
  AddCommandPort();
  Manifest(FullManifest(10));
  // The codec has a single mark but two versions. With 3 and 7 against 3 and 8 the front is
  // current and the back is behind, which is enough to mark it.
  for (auto [fore, back, marked] :
       {std::tuple{3, 7, true}, {2, 8, true}, {3, 8, false}, {4, 9, false}}) {
    dev_.codecFore = fore;
    dev_.codecBack = back;
    ASSERT_EQ(olUpgradeCheck(), 1);
    EXPECT_EQ(GetHmdPartUpdateNeeded("CODEC_VER"), marked) << fore << " " << back;
    EXPECT_EQ(Low(GetHmdPartVersion("CODEC_VER_FORE")), fore);
    EXPECT_EQ(Low(GetHmdPartVersion("CODEC_VER_BACK")), back);
  }
}

TEST_F(VersionCheckTest, NoCommandPortOrBadManifestFailsTheCheck) {
  Manifest(FullManifest(10));
  EXPECT_EQ(olUpgradeCheck(), 0);  // no command port
  EXPECT_EQ(CountLogged("Failed to open olCommander"), 1);
  // The port is looked for before the versions, so without it no programmer is queried.
  EXPECT_EQ(dev_.queries, 0);
  EXPECT_FALSE(olCommander_Scan());

  AddCommandPort();
  EXPECT_TRUE(olCommander_Scan());
  // A port left open by the first scan could spoil the second, hence the repeat.
  EXPECT_TRUE(olCommander_Scan());  // closed again after each scan

  fs::remove("hmd_firmwares/version.json");
  EXPECT_EQ(olUpgradeCheck(), 0);  // no manifest: no message
  EXPECT_EQ(CountLogged("GetVersionInfomation File Error!"), 0);

  // MCU_VER as a number counts as absent; a target too large for an int stops the walk.
  Manifest(R"({"MCU_VER":10,"STE_VER":"10"})");
  EXPECT_EQ(olUpgradeCheck(), 0);
  EXPECT_EQ(CountLogged("GetVersionInfomation File Error!"), 1);
  std::string tooLarge = FullManifest(10);
  // The replaced text is 18 characters long, quotes included, and must match what FullManifest(10)
  // writes.
  tooLarge.replace(tooLarge.find("\"FPGA_B1_VER\":\"10\""), 18, "\"FPGA_B1_VER\":\"99999999999\"");
  Manifest(tooLarge);
  // Both parts are outdated, 5 against 10, but stand on either side of FPGA_B1 in the walk. Which
  // of them gets marked shows where it stopped.
  dev_.installed[HmdPart::kMCU] = 5;
  dev_.installed[HmdPart::kUSBMUX] = 5;
  EXPECT_EQ(olUpgradeCheck(), 0);
  EXPECT_EQ(CountLogged("GetVersionInfomation File Error!"), 2);
  EXPECT_TRUE(GetHmdPartUpdateNeeded("MCU_VER"));      // done before the bad target
  EXPECT_FALSE(GetHmdPartUpdateNeeded("USBMUX_VER"));  // never reached
}

TEST_F(VersionCheckTest, NotificationByteAndVersionBlock) {
  AddCommandPort();
  Manifest(FullManifest(10));
  // Each part gets a different number, so two swapped slots in the block cannot go unnoticed. All
  // are below 10, which sets the headset bit.
  const int32_t installed[] = {1, 2, 3, 4, 5, 6, 7};  // MCU STE RGB DC FPGA_B1 FPGA_B2 USBMUX
  for (size_t i = 0; i < std::size(kParts); ++i) dev_.installed[kParts[i]] = installed[i];
  dev_.codecFore = 3;
  dev_.codecBack = 8;
  ASSERT_EQ(olUpgradeCheck(), 1);
  SetZCPartVersion("RF_VER", {1, 0, 3}, {1, 0, 4});
  SetZCPartVersion("LCT_VER", {2, 1, 0}, {2, 1, 0});
  SetZCPartVersion("RCT_VER", {2, 0, 9}, {2, 1, 0});
  // The marks are set by hand, as the headset check does not set them. LCT_VER is at its target
  // and stays unmarked.
  SetZCPartUpdateNeeded("RF_VER", true);
  SetZCPartUpdateNeeded("RCT_VER", true);

  olResetNotificationRefresh(&record_, true);
  EXPECT_EQ(record_.upgradeNotification, 0x10);
  EXPECT_TRUE(olUpgradeNotificationRefresh(&record_));
  // The byte is built anew from the marks: 0x01 for the headset, 0x02 and 0x08 for the two parts
  // marked above, together 0x0B. The 0x10 set before is not carried over.
  EXPECT_EQ(record_.upgradeNotification, 0x01 | 0x02 | 0x08);  // the reset bit is dropped
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record_);
  EXPECT_EQ(bytes[12], 0x0B);
  // Block order: MCU, RGB, STE, FPGA_B1, FPGA_B2, DisplayController, codec front, back, USBMUX.
  const std::pair<size_t, int32_t> golden[] = {
      {48, 1}, {52, 3}, {56, 2}, {60, 5}, {64, 6},  {68, 4},  {72, 3},  {76, 8},  {80, 7},
      {84, 1}, {88, 0}, {92, 3}, {96, 2}, {100, 1}, {104, 0}, {108, 2}, {112, 0}, {116, 9}};
  for (auto [offset, value] : golden) EXPECT_EQ(At(record_, offset), value) << offset;

  // Clears the controller side alone: its bits, its nine numbers and its marks go, while the
  // headset bit and versions remain.
  EXPECT_TRUE(olClearCtrlUpgradeNotification(&record_));
  EXPECT_EQ(record_.upgradeNotification, 0x01);
  for (size_t offset = 84; offset < 120; offset += 4) EXPECT_EQ(At(record_, offset), 0) << offset;
  EXPECT_EQ(At(record_, 48), 1);
  VersionTriple in, target;
  GetZCPartVersion("RF_VER", in, target);
  EXPECT_EQ(in.patch, 0);
  EXPECT_EQ(target.patch, 4);  // targets stay
  EXPECT_FALSE(GetZCPartUpdateNeeded("RCT_VER"));
}

TEST_F(VersionCheckTest, LoaderAndWriterChecks) {
  struct Case {
    bool dfu, fpga, usbMux;
    int dfuCheck, writerCheck;
  };
  // The loader check follows its own scan, while the writer check reports 1 when either of the two
  // writers is found.
  const Case cases[] = {{false, false, false, 0, 0},
                        {true, false, false, 1, 0},
                        {false, true, false, 0, 1},
                        {false, false, true, 0, 1}};
  for (const Case& c : cases) {
    dev_.dfu = c.dfu;
    dev_.fpgaWriter = c.fpga;
    dev_.usbMuxWriter = c.usbMux;
    EXPECT_EQ(olDFUCheck(), c.dfuCheck);
    EXPECT_EQ(olWriterCheck(), c.writerCheck);
  }
  // The built-in devices against a simulated MCU: no loader or writer is found, the MCU's own
  // version query fails, and the codec (installed 00010002+00030004) is newer than 3+8.
  SetFirmwareDevices(nullptr);
  EXPECT_EQ(olDFUCheck(), 0);
  EXPECT_EQ(olWriterCheck(), 0);
  // Uses the directory that ORVEL_SYSFS_ROOT names, so the built-in devices find the simulated MCU
  // there.
  orvel::sim::FakeSysfs sysfs(root_);
  orvel::sim::SimContext context{orvel::test::MakeTempSubdir("sim"), sysfs};
  orvel::sim::McuSimDevice mcu;
  std::string error;
  ASSERT_TRUE(mcu.Start(context, &error)) << error;
  Manifest(FullManifest(10));
  // A failed version query for one part does not fail the whole check: it still returns 1, and the
  // MCU shows INT_MAX and stays unmarked.
  EXPECT_EQ(olUpgradeCheck(), 1);
  EXPECT_EQ(Low(GetHmdPartVersion("MCU_VER")), INT_MAX);
  EXPECT_FALSE(GetHmdPartUpdateNeeded("MCU_VER"));
  EXPECT_FALSE(GetHmdPartUpdateNeeded("CODEC_VER"));
}

}  // namespace
