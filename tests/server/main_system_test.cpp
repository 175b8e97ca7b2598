// The headset open in-process: the opener against simulated devices of this process (a table of
// what is present), and the open-retry wait with an injected clock.
#include "lumoralinkserver/main_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lumoralinkserver/request_loop.h"
#include "lumoralinkserver/server_log.h"
#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "sim/camera_device.h"
#include "sim/fake_sysfs.h"
#include "sim/hid_device.h"
#include "sim/sim_mcu.h"
#include "tests/common/private_pulse.h"
#include "tests/common/test_env.h"
#include "upgrade/orvelhmd_connect_prog.h"
#include "upgrade/orvelhmd_upgrade_devices.h"

namespace fs = std::filesystem;
using orvel::bus::AtomicLoad;
using orvel::bus::AtomicOr;
using orvel::bus::AtomicStore;

namespace {

// The "all present" case needs the real version check to accept this manifest, so a key that check
// starts to require, or a version it stops accepting, has to be changed here too.
constexpr const char* kFullManifest =
    R"({"MCU_VER":"2","STE_VER":"2","RGB_VER":"2","DisplayController_VER":"2",)"
    R"("CODEC_VER_FORE":"2","CODEC_VER_BACK":"2","FPGA_B1_VER":"2","FPGA_B2_VER":"2",)"
    R"("USBMUX_VER":"2"})";

// Loader and writer scans as the case says; the version check as built.
class ScanDevices final : public orvel::upgrade::FirmwareDevices {
 public:
  // OpenerFollowsWhatIsPresent sets both before each open. Left false, they report neither a
  // loader nor a writer, which is what the retry tests run with.
  bool dfu = false, writer = false;
  void CloseRuntimeMonitor() override {}
  bool WaitMCURestart() override { return false; }
  bool HMDSystemReset() override { return false; }
  bool EnterMcuLoader() override { return false; }
  // The namespace qualification is needed: an unqualified call would find this member again and
  // recurse without end.
  bool UpgradeCheckHmd(const orvel::upgrade::FirmwareManifest& m) override {
    return orvel::upgrade::UpgradeCheckHmd(m);
  }
  int ImageSize(orvel::upgrade::HmdPart, const std::wstring&) override { return -1; }
  bool Program(orvel::upgrade::HmdPart) override { return false; }
  bool ScanDfuLoader() override { return dfu; }
  bool ScanFpgaWriter() override { return writer; }
  bool ScanUsbMuxWriter() override { return false; }
};

// Sleeps return at once; `onSleep` runs first on the sleeping thread.
class HookClock final : public orvel::platform::Clock {
 public:
  // Both readings come from the inner test clock, so time does not pass by itself while a test
  // computes.
  int64_t NowNs() const override { return inner_.NowNs(); }
  int64_t WallNowNs() const override { return inner_.WallNowNs(); }
  void SleepNs(int64_t ns) override {
    {
      // Hooks run one at a time even if several threads sleep, so the counters they capture can be
      // plain ints. A hook must not sleep on this clock itself, as the mutex is not recursive.
      std::lock_guard<std::mutex> lock(mutex_);
      if (onSleep) onSleep(ns);
    }
    inner_.SleepNs(ns);
  }
  // Assigned without the mutex, so set it before launch_main_system starts and clear it after the
  // call has returned.
  std::function<void(int64_t)> onSleep;

 private:
  orvel::platform::TestClock inner_;
  std::mutex mutex_;
};

// Fixture that gives each test its own working directory, log file, zeroed driver record and empty
// device tree. SetUp hands pointers to its members to process-wide setters, and TearDown takes
// them back before those members are destroyed.
class MainSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The manifest is looked up as ./hmd_firmwares/version.json, relative to the working
    // directory, so the test moves into a private one and TearDown returns to old_.
    fs::current_path(orvel::test::MakeTempSubdir("work"));
    fs::create_directories("hmd_firmwares");
    logPath_ = fs::current_path().string() + "/server.log";
    orvel::server::SetServerLogMutex(&logMutex_);
    orvel::server::SetServerLogFilePath(logPath_);
    olSetLogMutex(&logMutex_);
    olSetLogFilePath(L"");
    std::memset(&record_, 0, sizeof(record_));
    record_.runState = kRunStateStopped;
    NewSysfs();
    orvel::upgrade::SetFirmwareDevices(&scans_);
  }
  void TearDown() override {
    // The devices go first, while the sysfs tree they were started with still exists.
    devices_.clear();
    orvel::upgrade::SetFirmwareDevices(nullptr);
    olSetLogMutex(nullptr);
    orvel::server::SetServerLogMutex(nullptr);
    orvel::server::SetServerLogFilePath("");
    // This flag is process-wide and some cases end with it at 1; a later test in the same process
    // would then start as if a headset had been reported.
    orvel::server::hmdPresent = 0;
    unsetenv("ORVEL_SYSFS_ROOT");
    fs::current_path(old_);
  }
  // A fresh device tree with nothing in it.
  void NewSysfs() {
    // Devices were started with a reference to the current tree, so they are destroyed before
    // sysfs_ is replaced below.
    devices_.clear();
    simDir_ = orvel::test::MakeTempSubdir("sim");
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(simDir_ + "/sysfs");
    // The last argument overwrites an earlier value, which matters because the table test builds a
    // new tree for each case.
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
  }
  // Starts the device in the current tree and keeps it until the next NewSysfs or TearDown. On a
  // failed start the assertion leaves only this function: the device is dropped and the calling
  // test runs on, already marked as failed.
  void Add(std::unique_ptr<orvel::sim::SimDevice> device) {
    orvel::sim::SimContext context{simDir_, *sysfs_};
    std::string error;
    ASSERT_TRUE(device->Start(context, &error)) << error;
    devices_.push_back(std::move(device));
  }
  std::string Log() {
    std::ifstream f(logPath_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Counts occurrences, not lines, so a message logged twice on one line counts as two.
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  HookClock clock_;
  std::mutex logMutex_;
  std::string logPath_;
  fs::path old_;
  std::string simDir_;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  // Declared after sysfs_, so that the devices are also destroyed before it when the fixture
  // itself goes.
  std::vector<std::unique_ptr<orvel::sim::SimDevice>> devices_;
  ScanDevices scans_;
  alignas(8) sShmOpenVRDriver record_;
};

// Calls the opener directly, once per row, so no retry loop hides the result of a single attempt.
// The private PulseAudio server stays up for all rows, since a successful open includes the audio
// controller.
TEST_F(MainSystemTest, OpenerFollowsWhatIsPresent) {
  if (!orvel::test::PrivatePulse::Installed()) GTEST_SKIP() << "pulseaudio not installed";
  orvel::test::PrivatePulse pulse;
  ASSERT_TRUE(pulse.Start());

  struct Case {
    const char* name;
    // The rows fill these by position: the "DFU loader" row sets only manifest and dfu. Adding or
    // moving a field means changing each row.
    bool hid, mcu, stereo, colour, manifest, dfu, writer;
    bool opened;
    // Substrings that must appear in the log; their order is not checked. Those in absent must not
    // appear, so the bare "WARNING" there rules out a warning of whatever wording.
    std::vector<const char*> lines;
    std::vector<const char*> absent;
    bool resetBit;  // bit 4 of upgradeNotification afterwards (the byte starts at 0x0F)
    bool present;   // hmdPresent afterwards (starts at 0)
  };
  // clang-format off
  const Case cases[] = {
      {"all present", true, true, true, true, true, false, false, true,
       {"[INFO]HMD HID opened.", "[INFO]Stereo camera opened.", "[INFO]RGB camera opened.",
        "[INFO]Command SerialPort opened.", "[INFO]Audio Controller opened."},
       {"WARNING", "[ERROR]"}, false, false},
      // The cameras open without their devices (a device is looked for when its stream starts),
      // so a missing colour camera does not stop the run.
      {"colour camera missing", true, true, true, false, true, false, false, true,
       {"[INFO]RGB camera opened.", "[INFO]Audio Controller opened."}, {}, false, false},
      // Refused at the firmware check, with the reason.
      {"manifest missing", true, true, true, true, false, false, false, false,
       {"[INFO]HMD HID opened.",
        "[ERROR]Cannot open the headset: no firmware manifest at ./hmd_firmwares/version.json"},
       {"Stereo camera opened."}, false, false},
      {"HID missing", false, true, true, true, true, false, false, false,
       {"[ERROR]Cannot HMD open.", "[INFO]olCommanderOpen found."},
       {"HID opened.", "DFU found.", "Writer found."}, false, false},
      {"HID missing, nothing at all", false, false, false, false, true, false, false, false,
       {"[ERROR]Cannot HMD open."}, {"found."}, false, false},
      {"DFU loader", false, false, false, false, true, true, false, false,
       {"[ERROR]Cannot HMD open.", "[INFO]DFU found."}, {"olCommanderOpen"}, true, true},
      {"writer firmware", false, true, false, false, true, false, true, false,
       {"[INFO]olCommanderOpen found.", "[INFO]Writer found."}, {"DFU"}, true, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSysfs();
    if (c.hid) {
      orvel::sim::SimHidDevice::Options o;
      o.rateHz = 0;
      Add(std::make_unique<orvel::sim::SimHidDevice>(o));
    }
    if (c.mcu) Add(std::make_unique<orvel::sim::McuSimDevice>());
    if (c.stereo)
      Add(std::make_unique<orvel::sim::SimCameraDevice>(orvel::sim::SimCameraDevice::Options{}));
    if (c.colour) {
      orvel::sim::SimCameraDevice::Options o;
      o.kind = orvel::sim::SimCameraDevice::Kind::kColour;
      Add(std::make_unique<orvel::sim::SimCameraDevice>(o));
    }
    // The directory is shared by all rows, so the file is rewritten or removed each time. The
    // temporary stream closes at the end of its statement, which puts the text on disk before the
    // opener reads it.
    if (c.manifest)
      std::ofstream("hmd_firmwares/version.json") << kFullManifest;
    else
      fs::remove("hmd_firmwares/version.json");
    scans_.dfu = c.dfu;
    scans_.writer = c.writer;
    // Starting with the low four bits set tells the outcomes apart: a scan that finds a loader or
    // writer gives 0x1F, and one that finds nothing gives 0x00.
    record_.upgradeNotification = 0x0F;
    orvel::server::hmdPresent = 0;
    // Emptied so that lines from the previous row can neither satisfy nor break this row's checks.
    std::ofstream(logPath_, std::ios::trunc).close();

    EXPECT_EQ(orvel::server::main_system_opener(&record_), c.opened);
    // Runs after refused opens too, so the closer has to cope with a partly opened system. The log
    // is read afterwards, so the absent list covers what the closer writes as well.
    orvel::server::main_system_closer();
    std::string log = Log();
    for (const char* line : c.lines)
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    for (const char* line : c.absent)
      EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    uint8_t notification = record_.upgradeNotification;
    EXPECT_EQ((notification & 0x10) != 0, c.resetBit);
    // A reset scan that finds nothing clears the whole byte; one that finds a loader sets bit 4.
    if (!c.hid) {
      EXPECT_EQ(notification & 0x0F, c.resetBit ? 0x0F : 0);
    }
    EXPECT_EQ(orvel::server::hmdPresent.load(), c.present);
  }
}

// No device is added, so the open fails and launch_main_system stays in its 100 ms waits until the
// row's event makes it return.
TEST_F(MainSystemTest, RetryWaitStaysQuietAndObeysRequests) {
  orvel::platform::ScopedClock scoped(clock_);
  struct Case {
    const char* name;
    int sleepsBeforeEvent;
    std::function<void(sShmOpenVRDriver&)> event;
    uint8_t requestAfter;
  };
  const Case cases[] = {
      {"update request", 30,
       [](sShmOpenVRDriver& r) { AtomicStore(r.request, uint8_t(kRequestHmdUpgrade)); },
       kRequestHmdUpgrade},
      {"exit request", 30,
       [](sShmOpenVRDriver& r) { AtomicStore(r.request, uint8_t(kRequestExit)); }, kRequestExit},
      {"reset needed", 30,
       [](sShmOpenVRDriver& r) { AtomicOr(r.upgradeNotification, uint8_t(0x10)); }, kRequestRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row leaves its request or bit 4 behind, and either would end this row's wait
    // early.
    record_.request = kRequestRun;
    record_.upgradeNotification = 0;
    std::ofstream(logPath_, std::ios::trunc).close();
    int waits = 0, waitsAfterEvent = 0;
    clock_.onSleep = [&](int64_t ns) {
      // Only the 100 ms retry waits are counted; sleeps of other lengths pass through uncounted.
      if (ns != 100'000'000) return;
      // The event lands inside the 30th wait, about 3 s in on the test clock, so the loop must
      // notice it when that wait returns. A 31st wait would make waitsAfterEvent 1.
      if (++waits == c.sleepsBeforeEvent) c.event(record_);
      if (waits > c.sleepsBeforeEvent) ++waitsAfterEvent;
    };
    orvel::server::launch_main_system(&record_);
    // The hook refers to locals of this iteration, while clock_ outlives them.
    clock_.onSleep = nullptr;
    EXPECT_EQ(waits, c.sleepsBeforeEvent);  // left before the next 100 ms wait
    EXPECT_EQ(waitsAfterEvent, 0);
    // The request must still be in the record on return, not consumed by the wait; in the reset
    // row it stays kRequestRun.
    EXPECT_EQ(record_.request, c.requestAfter);
    std::string log = Log();
    // One attempt at the start, then quiet: no device change set hmdPresent.
    EXPECT_EQ(Count(log, "[ERROR]Cannot HMD open."), 1) << log;
    EXPECT_EQ(Count(log, "[ERROR]Lumoralink Server Discard."), 1) << log;
  }
}

TEST_F(MainSystemTest, DeviceChangeRetriesTheOpen) {
  orvel::platform::ScopedClock scoped(clock_);
  record_.request = kRequestRun;
  int waits = 0;
  clock_.onSleep = [&](int64_t ns) {
    if (ns != 100'000'000) return;
    ++waits;
    // Retries follow waits 10, 11, 12 and 13. Wait 14 brings the exit request before a fifth one,
    // which gives 1 + 4 attempts in the log. Without that request the loop would not end.
    if (waits == 10) orvel::server::hmdPresent = 1;  // a device change reports the headset
    if (waits == 10 + 4) AtomicStore(record_.request, uint8_t(kRequestExit));
  };
  orvel::server::launch_main_system(&record_);
  clock_.onSleep = nullptr;
  std::string log = Log();
  // The first attempt, then one per 100 ms once the headset is reported.
  EXPECT_EQ(Count(log, "[ERROR]Cannot HMD open."), 1 + 4) << log;
  EXPECT_EQ(Count(log, "[ERROR]Lumoralink Server Discard."), 1 + 4) << log;
}

}  // namespace
