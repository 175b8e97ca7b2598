// The receiver and controller update through the whole chain: the update thread opens the
// controller system (the real tracking service, started by the bridge, inside the test's own
// namespaces), which talks to the simulated receiver and its two controllers; the headset's MCU is
// simulated on a pty. The controllers press X and A when the update asks for them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/zc_controller.h"
#include "controller/zc_controller_exports.h"
#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/fake_sysfs.h"
#include "sim/firmware_set.h"
#include "sim/radio_receiver.h"
#include "sim/sim_device.h"
#include "sim/sim_mcu.h"
#include "tests/common/test_env.h"
#include "tests/manager/fake_controller_manager.h"
#include "tests/manager/fake_service.h"
#include "tests/upgrade/chain_clock.h"
#include "tests/upgrade/prompted_presses.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_cli_exports.h"
#include "upgrade/orvelhmd_connect_prog.h"
#include "upgrade/orvelhmd_upgrade.h"
#include "upgrade/orvelhmd_upgrade_devices.h"
#include "upgrade/orvelhmd_zc_upgrade.h"

namespace {

namespace fs = std::filesystem;
using namespace orvel::upgrade;
using orvel::test::WaitFor;

std::mutex gLinesMutex;
std::vector<std::string> gLines;
void Capture(const char* text, uint64_t size) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  gLines.emplace_back(text, size);
}
int CountLogged(const std::string& what) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  int n = 0;
  for (const auto& l : gLines) n += l.find(what) != std::string::npos;
  return n;
}

// The chain's time, noting the progress at every sleep.
class ChainClock final : public orvel::test::ControllerChainClock {
 public:
  // The progress values seen at the sleeps (each milestone is followed by one), in order.
  std::vector<int> Progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }

 private:
  void OnSleep() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int p = GetUpgradeProgress();
    if (progress_.empty() || progress_.back() != p) progress_.push_back(p);
  }
  std::mutex mutex_;
  std::vector<int> progress_;
};

// The headset side: the MCU's restarts are awaited on real time (the simulated MCU is back after
// a fifth of a second); nothing else of the headset is used by the controller update.
class McuOnlyDevices final : public FirmwareDevices {
 public:
  explicit McuOnlyDevices(orvel::sim::McuSimDevice& mcu) : mcu_(mcu) {}
  void CloseRuntimeMonitor() override {}
  bool WaitMCURestart() override {
    WaitFor([&] { return mcu_.Resetting(); }, 500);  // a restart just asked for
    return WaitFor([&] { return !mcu_.Resetting() && olCommander_Scan(); }, 15000);
  }
  bool HMDSystemReset() override { return false; }
  bool EnterMcuLoader() override { return false; }
  bool UpgradeCheckHmd(const FirmwareManifest&) override { return false; }
  int ImageSize(HmdPart, const std::wstring&) override { return -1; }
  bool Program(HmdPart) override { return false; }

 private:
  orvel::sim::McuSimDevice& mcu_;
};

class ZCUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    const std::string work = orvel::test::MakeTempSubdir("work");
    fs::current_path(work);
    fs::create_directories("hmd_firmwares");
    orvel::test::PutEngineCalibration(work);  // the service starts its engine from here
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(orvel::test::MakeTempSubdir("sysfs"));
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
    context_ = std::make_unique<orvel::sim::SimContext>(
        orvel::sim::SimContext{orvel::test::MakeTempSubdir("sim"), *sysfs_});
    setenv("ORVEL_SIM_DIR", context_->dir.c_str(), 1);
    mcu_.resetDownMs = 200;
    std::string error;
    ASSERT_TRUE(mcu_.Start(*context_, &error)) << error;
    radio_ = std::make_unique<orvel::sim::SimRadioReceiver>(*sysfs_);
    ASSERT_TRUE(radio_->Plug(&error)) << error;
    SetFirmwareDevices(&devices_);
    RegisterDebugCallback(&Capture);
    {
      std::lock_guard<std::mutex> lock(gLinesMutex);
      gLines.clear();
    }
    SetUpgradeProgress(-1);
  }
  void TearDown() override {
    stopPresser_ = true;
    if (presser_.joinable()) presser_.join();
    olUpgradeThreadSafe();
    olSHM_ZCHTClose();
    RegisterDebugCallback(nullptr);
    if (HasFailure()) {
      std::lock_guard<std::mutex> lock(gLinesMutex);
      for (const auto& l : gLines) std::printf("%s\n", l.c_str());
      // The tracking service's own account of its start and stop.
      const char* state = std::getenv("XDG_STATE_HOME");
      std::ifstream serviceLog(std::string(state ? state : "") + "/ctrl_mrg_service.log");
      std::printf("--- tracking service log ---\n%s\n",
                  std::string(std::istreambuf_iterator<char>(serviceLog), {}).c_str());
    }
    SetFirmwareDevices(nullptr);
    radio_.reset();
    mcu_.Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
    unsetenv("ORVEL_SIM_DIR");
    fs::current_path(old_);
  }

  // Images of every part, newer than the simulated ones, and their manifest.
  void WriteFirmware() {
    std::string error;
    ASSERT_TRUE(orvel::sim::WriteFirmwareSet("hmd_firmwares", firmware_, &error)) << error;
  }

  // The user: X on the left controller once the update asks for it, then A on the right one.
  void PressButtonsWhenPrompted() {
    presser_ = std::thread([this] {
      orvel::test::PromptedPresses user;
      while (!stopPresser_ && !user.Done()) {
        user.See(GetUpgradeProgress(), radio_->Model());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  static bool WaitEnd() {
    return WaitFor([] { return IsUpgradeIdle(GetUpgradeProgress()); }, 20000);
  }

  fs::path old_;
  ChainClock clock_;
  orvel::platform::ScopedClock scoped_{clock_};
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  std::unique_ptr<orvel::sim::SimContext> context_;
  orvel::sim::McuSimDevice mcu_;
  std::unique_ptr<orvel::sim::SimRadioReceiver> radio_;
  McuOnlyDevices devices_{mcu_};
  orvel::sim::FirmwareSet firmware_ = orvel::sim::FirmwareSet::Newer();
  std::thread presser_;
  std::atomic<bool> stopPresser_{false};
};

TEST_F(ZCUpdateTest, ReceiverAndBothControllersUpdatedAndVerified) {
  WriteFirmware();
  PressButtonsWhenPrompted();
  ASSERT_EQ(olUpgradeStart(1), 1);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(GetUpgradeProgress(), 101);
  olUpgradeThreadSafe();
  EXPECT_EQ(olSHM_ZCHT_GetInstance(), nullptr);  // the controller system is closed again
  std::vector<int> seen = clock_.Progress();
  seen.push_back(GetUpgradeProgress());
  // Milestones in order; the step bands reach their upper bounds.
  for (int milestone : {1, 4, 10, 29, 30, 59, 60, 95, 101}) {
    SCOPED_TRACE(milestone);
    EXPECT_NE(std::find(seen.begin(), seen.end(), milestone), seen.end());
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(CountLogged("FirmwareUpdate is succeeded."), 3);
  EXPECT_EQ(CountLogged("Pressed X while 5 frames"), 1);
  EXPECT_EQ(CountLogged("Pressed A while 5 frames"), 1);
  // Every part reads its target now: the check marks nothing.
  for (const char* key : {"RF_VER", "LCT_VER", "RCT_VER"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(GetZCPartUpdateNeeded(key));
    VersionTriple installed, target;
    GetZCPartVersion(key, installed, target);
    EXPECT_EQ(installed.major, 6);
  }
}

// Only the right controller is behind: the receiver's and left controller's steps pass without
// writing or prompting, and the progress jumps to their ends before the A prompt.
TEST_F(ZCUpdateTest, OnlyTheRightControllerNewer) {
  firmware_.receiver = {1, 0, 0};  // older than what the receiver reports
  firmware_.left = {1, 0, 0};
  WriteFirmware();
  PressButtonsWhenPrompted();
  ASSERT_EQ(olUpgradeStart(1), 1);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(GetUpgradeProgress(), 101);
  std::vector<int> seen = clock_.Progress();
  const auto at29 = std::find(seen.begin(), seen.end(), 29);
  ASSERT_NE(at29, seen.end());
  // Straight from the start of the writing to the ends of the first two steps, then the prompt.
  EXPECT_EQ(*(at29 - 1), 10);
  ASSERT_GE(seen.end() - at29, 3);
  EXPECT_EQ(*(at29 + 1), 59);
  EXPECT_EQ(*(at29 + 2), 60);
  EXPECT_EQ(CountLogged("Starting update state"), 1);
  EXPECT_EQ(CountLogged("Waiting for the X button"), 0);
  EXPECT_EQ(CountLogged("Pressed A while 5 frames"), 1);
}

TEST_F(ZCUpdateTest, CheckFromTheServerSetsTheNotificationBits) {
  WriteFirmware();
  ZCController* bridge = nullptr;
  ASSERT_TRUE(WaitFor([&] { return olSHM_ZCHTOpen() == 1; }, 20000));
  bridge = olSHM_ZCHT_GetInstance();
  ASSERT_TRUE(WaitFor([] { return olSHM_ZCHTDiagCheckConnect(1) && olSHM_ZCHTDiagCheckConnect(2); },
                      20000));
  EXPECT_FALSE(olUpgradeZCCtrlCheck(nullptr));
  ASSERT_TRUE(olUpgradeZCCtrlCheck(bridge));
  sShmOpenVRDriver record{};
  ASSERT_TRUE(olUpgradeNotificationRefresh(&record));
  EXPECT_EQ(record.upgradeNotification & 0x0E, 0x0E);
  VersionTriple installed, target;
  GetZCPartVersion("RF_VER", installed, target);
  EXPECT_GT(installed.major, 0);
  EXPECT_EQ(record.versionBlock.rfVersion[0], installed.major);
  EXPECT_EQ(target.major, 6);

  // The simulated parts run the versions of the current set: with its images nothing is marked.
  const orvel::sim::FirmwareSet current = orvel::sim::FirmwareSet::Current();
  const std::pair<const char*, std::array<uint8_t, 3>> running[] = {
      {"RF_VER", current.receiver}, {"LCT_VER", current.left}, {"RCT_VER", current.right}};
  for (const auto& [key, version] : running) {
    SCOPED_TRACE(key);
    GetZCPartVersion(key, installed, target);
    EXPECT_EQ((std::array<int32_t, 3>{installed.major, installed.minor, installed.patch}),
              (std::array<int32_t, 3>{version[0], version[1], version[2]}));
  }
  firmware_ = current;
  WriteFirmware();
  ASSERT_TRUE(olUpgradeZCCtrlCheck(bridge));
  for (const char* key : {"RF_VER", "LCT_VER", "RCT_VER"}) EXPECT_FALSE(GetZCPartUpdateNeeded(key));

  // A manifest without a controller's version: a clear error, nothing more.
  firmware_.omit = {"LCT_VER"};
  WriteFirmware();
  EXPECT_FALSE(olUpgradeZCCtrlCheck(bridge));
  EXPECT_EQ(CountLogged("GetVersionInfomation File Error!"), 1);
  // A version number beyond an int.
  firmware_.omit.clear();
  firmware_.changes = {{"LCT_VER", "99999999999.0.0"}};
  WriteFirmware();
  EXPECT_FALSE(olUpgradeZCCtrlCheck(bridge));
  EXPECT_EQ(CountLogged("GetVersionInfomation File Error!"), 2);
}

TEST_F(ZCUpdateTest, StartWhileTheServersBridgeIsOpenFails) {
  WriteFirmware();
  ASSERT_TRUE(WaitFor([&] { return olSHM_ZCHTOpen() == 1; }, 20000));
  ASSERT_EQ(olUpgradeStart(1), 1);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(GetUpgradeProgress(), -1);
  EXPECT_EQ(CountLogged("failed to start ZCController."), 1);
}

// The update's own bridge cannot reach the service (the service's bridge could): the update
// fails before anything is written instead of reading 0.0.0 everywhere and reporting success.
std::atomic<int> gManagerAsks{0};
TEST_F(ZCUpdateTest, DeadLocalBridgeFailsWithoutWriting) {
  WriteFirmware();
  ZCController_SetManagerFactory([](const char* name) -> ZC::ControllerManager* {
    return gManagerAsks++ == 0 ? zc_get_controler_manager(name) : nullptr;
  });
  ASSERT_EQ(olUpgradeStart(1), 1);
  ASSERT_TRUE(WaitEnd());
  ZCController_SetManagerFactory(nullptr);
  EXPECT_EQ(GetUpgradeProgress(), -1);
  EXPECT_EQ(CountLogged("the controller bridge cannot reach the tracking service"), 1);
  EXPECT_NE(olSHM_ZCHT_GetInstance(), nullptr);  // left for the server to close
  EXPECT_EQ(CountLogged("Starting update state"), 0);
}

// The runtime's monitor is asked to close (this namespace's only "vrmonitor" is the test's own).
TEST(RuntimeMonitor, ClosedBeforeTheUpdate) {
  const std::string dir = orvel::test::MakeTempSubdir("monitor");
  fs::copy_file("/bin/sleep", dir + "/vrmonitor");
  orvel::platform::StartOptions o;
  o.path = dir + "/vrmonitor";
  o.args = {"30"};
  const pid_t pid = orvel::platform::StartProcess(o);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(
      WaitFor([] { return !orvel::platform::FindProcessesByName("vrmonitor").empty(); }, 10000));
  GetFirmwareDevices().CloseRuntimeMonitor();
  EXPECT_TRUE(orvel::platform::WaitForExit(pid, 10000));
}

// The button prompt on the test clock: only the named button of its own controller counts, and
// nobody pressing ends the wait after 600 s.
TEST(ZCButtonWait, TimeoutAndInvalidButton) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  const int64_t t0 = clock.NowMs();
  EXPECT_FALSE(WaitPressControllerButton("X"));  // no controller system at all
  EXPECT_GE(clock.NowMs() - t0, 600 * 1000);
  EXPECT_LT(clock.NowMs() - t0, 601 * 1000);
  EXPECT_FALSE(WaitPressControllerButton("B"));
}

// A service that never reports the end of an update, and a path outside the firmware folder.
TEST(ZCProgrammer, RefusesForeignPathsAndNoBridge) {
  ZCController idle;  // never initialised: no manager behind it
  EXPECT_EQ(olProgrammerZCCtrl_forThread(L"./hmd_firmwares/../x_1234.bin", 0, &idle), 0);
  EXPECT_EQ(olProgrammerZCCtrl_forThread(L"/tmp/FP_rx_1234.bin", 0, &idle), 0);
  EXPECT_EQ(olProgrammerZCCtrl_forThread(L"./hmd_firmwares/FP_rx_1234.bin", 0, &idle), 0);
  EXPECT_EQ(olProgrammerZCCtrl_forThread(L"./hmd_firmwares/FP_rx_1234.bin", 3, &idle), 0);
  // The command-line OV580 entry takes only firmware images too.
  EXPECT_EQ(olProgrammerOV580_for_CLI(0, 0, L"/etc/passwd"), 0);
  EXPECT_EQ(olProgrammerOV580_for_CLI(0, 0, nullptr), 0);
}

// A service that accepts an update and never reports its end: the wait gives up after its bound,
// asks the service to stop and reports failure.
orvel::test::FakeControllerManager* gFake = nullptr;
TEST(ZCProgrammer, UpdateThatNeverEndsIsStopped) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  orvel::test::FakeControllerManager fake;
  gFake = &fake;
  orvel::test::FakeShare service;  // a service runs all the while: only its events stay away
  ASSERT_TRUE(service.ok());
  ZCController_SetManagerFactory([](const char*) -> ZC::ControllerManager* { return gFake; });
  {
    ZCController bridge;
    ASSERT_TRUE(bridge.Initialize(0, 0, true));
    fake.actions.clear();
    const int64_t t0 = clock.NowMs();
    EXPECT_EQ(olProgrammerZCCtrl_forThread(L"./hmd_firmwares/FP_rx_1234.bin", 0, &bridge), 0);
    EXPECT_GE(clock.NowMs() - t0, kZCUpdateEndWaitMs);
    ASSERT_EQ(fake.actions.size(), 2u);
    EXPECT_NE(fake.actions[0].find("\"start\""), std::string::npos);
    EXPECT_NE(fake.actions[1].find("\"stop\""), std::string::npos);
    EXPECT_NE(g_ZCFwUpdateState.load(), ZC_FW_RUNNING);
  }
  ZCController_SetManagerFactory(nullptr);
  g_ZCFwUpdateState.store(ZC_FW_IDLE);
}

// The service goes away after it accepted the update: the wait ends at the next looks, without
// the bound and without a stop that nobody would answer.
TEST(ZCProgrammer, UpdateWhoseServiceWentEndsAtOnce) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  orvel::test::FakeControllerManager fake;
  gFake = &fake;
  orvel::test::FakeShare service;
  ASSERT_TRUE(service.ok());
  ZCController_SetManagerFactory([](const char*) -> ZC::ControllerManager* { return gFake; });
  {
    ZCController bridge;
    ASSERT_TRUE(bridge.Initialize(0, 0, true));
    fake.actions.clear();
    service.ReleaseLock();
    const int64_t t0 = clock.NowMs();
    EXPECT_EQ(olProgrammerZCCtrl_forThread(L"./hmd_firmwares/FP_rx_1234.bin", 0, &bridge), 0);
    EXPECT_LT(clock.NowMs() - t0, 1000);
    ASSERT_EQ(fake.actions.size(), 1u);
    EXPECT_NE(fake.actions[0].find("\"start\""), std::string::npos);
    EXPECT_EQ(g_ZCFwUpdateState.load(), ZC_FW_FAILED);
  }
  ZCController_SetManagerFactory(nullptr);
  g_ZCFwUpdateState.store(ZC_FW_IDLE);
}

}  // namespace
