// The headset update as the companion application asks for it: this test process opens the data
// bus of a running headset server (a build whose long waits pass quickly), asks it for the update
// and watches the progress in the driver record. The simulated headset and receiver run in this
// process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "shm_accessor_api.h"
#include "sim/fake_sysfs.h"
#include "sim/firmware_set.h"
#include "sim/radio_receiver.h"
#include "sim/sim_headset.h"
#include "tests/bus/peer_process.h"
#include "tests/common/test_env.h"
#include "tests/upgrade/prompted_presses.h"

namespace {

namespace fs = std::filesystem;
using orvel::sim::FirmwareSet;
using orvel::test::WaitFor;

class BusUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    work_ = orvel::test::MakeTempSubdir("bus-work");
    fs::current_path(work_);
    orvel::test::PutEngineCalibration(work_);  // the service the bridge starts runs from here
    std::string error;
    ASSERT_TRUE(orvel::sim::WriteFirmwareSet("hmd_firmwares", FirmwareSet::Newer(), &error))
        << error;
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(orvel::test::MakeTempSubdir("bus-sysfs"));
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
    context_ = std::make_unique<orvel::sim::SimContext>(
        orvel::sim::SimContext{orvel::test::MakeTempSubdir("bus-sim"), *sysfs_});
    setenv("ORVEL_SIM_DIR", context_->dir.c_str(), 1);
    // The receiver first: the headset's thread writes the fake sysfs too once it runs.
    radio_ = std::make_unique<orvel::sim::SimRadioReceiver>(*sysfs_, "ttyACM3");
    ASSERT_TRUE(radio_->Plug(&error)) << error;
    // The MCU is back from a restart after 5 ms.
    headset_.Mcu().SetLoaderFaults({.restartDelayMs = 5});
    ASSERT_TRUE(headset_.Start(*context_, &error)) << error;
  }
  void TearDown() override {
    unsetenv("ORVEL_SCRIPTED_SERVICE");
    unsetenv("ORVEL_CHAIN_SKIP_UPDATE_WAITS");
    if (server_) {
      if (auto* record = Record()) orvel::bus::AtomicStore(record->request, uint8_t(kRequestExit));
      EXPECT_EQ(server_->Wait(60000), 0);
      stopReading_ = true;
      reader_.join();
    }
    olSHMReaderClose();
    if (HasFailure()) std::printf("%s\n", Log().c_str());
    radio_.reset();
    headset_.Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
    unsetenv("ORVEL_SIM_DIR");
    fs::current_path(old_);
  }
  sShmOpenVRDriver* Record() {
    SharedHMDDataBus* bus = olSHMReader_GetInstance();
    return bus ? bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver)) : nullptr;
  }
  // Asks for update `mode` and watches it through the bus until the server is back in its loop;
  // `during` runs at every look. The progress values seen, in order.
  std::vector<int> Update(int mode, const std::function<void(int)>& during = nullptr,
                          int limitSeconds = 400) {
    std::vector<int> seen;
    EXPECT_TRUE(olSetUpgradeMode(mode));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      const int p = olGetUpgradeProgress();
      if (seen.empty() || seen.back() != p) seen.push_back(p);
      if (during) during(p);
      if ((p < 0 || p > 100) && olSHMGetHMDRunMode() == kRequestRun) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seen;
  }
  // The test build of the server beside this test (and the tracking service beside it), in its
  // normal run.
  void StartServer(const std::string& binDir = orvel::test::BuildBinDir()) {
    server_ = std::make_unique<orvel::test::PeerProcess>();
    ASSERT_TRUE(server_->Start(binDir + "/lumoralinkserver", {}));
    reader_ = std::thread([this] {
      std::string line;
      while (!stopReading_)
        if (server_->ReadLine(line, 100)) {
          std::lock_guard<std::mutex> lock(logMutex_);
          log_ += line + "\n";
        }
    });
    ASSERT_TRUE(WaitFor([] { return olSHMReaderOpen(false) == 1; }, 30000));
    ASSERT_TRUE(WaitFor([] { return olSHMGetHMDRunStatus() == 10; }, 30000));
  }
  // The same server, copied into a bin folder of its own beside the scripted stand-in for the
  // tracking service, which its controller bridge then starts in `mode` (scripted_service.cpp).
  void StartServerWithScriptedService(const std::string& mode) {
    const std::string root = orvel::test::MakeTempSubdir("scripted"), bin = root + "/bin";
    fs::create_directories(bin);
    // Its libraries, where its run path (relative to its own folder) looks first.
    fs::create_directory_symlink(fs::canonical(orvel::test::BuildBinDir() + "/../../../../lib"),
                                 root + "/lib");
    fs::copy_file(orvel::test::BuildBinDir() + "/lumoralinkserver", bin + "/lumoralinkserver");
    fs::copy_file(orvel::test::BuildBinDir() + "/../scripted/lumoralinkhcsvc",
                  bin + "/lumoralinkhcsvc");
    setenv("ORVEL_SCRIPTED_SERVICE", mode.c_str(), 1);
    StartServer(bin);
  }
  // Lines of the server's output that contain `what`.
  int CountLogged(const std::string& what) {
    const std::string log = Log();
    int n = 0;
    for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }
  // After a failed controller update: it never showed success, the server has closed its
  // controller system (the stand-in service is gone) and is back in its normal run, and no
  // controller part is reported as waiting for an update.
  void ExpectRecovered(const std::vector<int>& seen) {
    EXPECT_EQ(seen.back(), -1) << ::testing::PrintToString(seen);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](int p) { return p > 100; }), 0)
        << ::testing::PrintToString(seen);
    EXPECT_TRUE(WaitFor([] { return olSHMGetHMDRunMode() == kRequestRun; }, 30000));
    EXPECT_TRUE(WaitFor(
        [&] { return Log().find("update_system_crtl finish.") != std::string::npos; }, 30000));
    EXPECT_TRUE(WaitFor(
        [] { return orvel::platform::FindProcessesByName("lumoralinkhcsvc").empty(); }, 30000));
    EXPECT_EQ(olGetUpgradeNotification() & 0x0E, 0);
  }

  // The server's output so far (its log lines go to standard output).
  std::string Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  fs::path old_;
  std::string work_;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  std::unique_ptr<orvel::sim::SimContext> context_;
  orvel::sim::SimHeadset headset_;
  std::unique_ptr<orvel::sim::SimRadioReceiver> radio_;
  std::unique_ptr<orvel::test::PeerProcess> server_;
  std::thread reader_;
  std::atomic<bool> stopReading_{false};
  std::mutex logMutex_;
  std::string log_;
};

// Minutes in real time: the MCU's serial replies are read to their one-second silence, and the
// headset update reads every part's version twice.
TEST_F(BusUpdateTest, SlowHeadsetUpdateAskedForThroughTheBus) {
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // The headset: every part newer.
  bool unplugged = false;
  const std::vector<int> hmd = Update(0, [&](int p) {
    // Done: the headset's cable is pulled (with the receiver plugged into the headset), which
    // the server waits for after a headset update.
    if (p > 100 && !unplugged) {
      headset_.McuDevice().SetPlugged(false);
      radio_->Unplug();
      unplugged = true;
    }
  });
  ASSERT_TRUE(WaitFor([] { return olSHMGetHMDRunMode() == kRequestRun; }, 30000));
  EXPECT_TRUE(
      WaitFor([&] { return Log().find("update_system_hmd finish.") != std::string::npos; }, 30000));
  std::string log = Log();
  ASSERT_EQ(hmd.back(), 101) << ::testing::PrintToString(hmd);
  EXPECT_TRUE(std::is_sorted(hmd.begin(), hmd.end())) << ::testing::PrintToString(hmd);
  EXPECT_GE(std::count_if(hmd.begin(), hmd.end(), [](int p) { return p >= 10 && p <= 94; }), 5);
  const FirmwareSet newer = FirmwareSet::Newer();
  auto& mcu = headset_.Mcu();
  EXPECT_EQ(mcu.ApplicationVersion(), newer.mcu);
  EXPECT_EQ(mcu.WithLock([&] { return mcu.stereoCameraVersion; }), int(newer.stereo));
  EXPECT_EQ(mcu.WithLock([&] { return mcu.colourCameraVersion; }), int(newer.colour));
  for (const char* phase :
       {"Update phase: STE done", "Update phase: RGB done", "Update phase: DisplayController done",
        "Update phase: CODEC done", "Update phase: FPGA done", "Update phase: USBMUX done",
        "Update phase: MCU done", "update_system_hmd finish."})
    EXPECT_NE(log.find(phase), std::string::npos) << phase;
  EXPECT_EQ(log.find("FAILED"), std::string::npos);
  EXPECT_EQ(olGetUpgradeNotification(), 0);
}

// The receiver and both controllers, asked for with request 2: the server's update thread opens
// the controller system (the service beside the server) on the simulated receiver, whose
// controllers press X and A when the update asks for them.
TEST_F(BusUpdateTest, ControllerUpdateAskedForThroughTheBus) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  orvel::test::PromptedPresses user;
  const std::vector<int> seen = Update(
      1, [&](int p) { user.See(p, radio_->Model()); }, 90);
  // The server's lines reach this process through a pipe: its last one is awaited.
  EXPECT_TRUE(WaitFor([&] { return Log().find("update_system_crtl finish.") != std::string::npos; },
                      30000));
  const std::string log = Log();
  ASSERT_EQ(seen.back(), 101) << ::testing::PrintToString(seen);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
  for (const char* line :
       {"Controller System Start.", "Pressed X while 5 frames", "Pressed A while 5 frames"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  size_t written = 0;
  for (size_t at = 0; (at = log.find("FirmwareUpdate is succeeded.", at)) != std::string::npos;
       ++at)
    ++written;
  EXPECT_EQ(written, 3u);                                    // the receiver and both controllers
  EXPECT_EQ(log.find("[ERROR]Error\n"), std::string::npos);  // a failed restart
  EXPECT_EQ(olGetUpgradeNotification() & 0x0E, 0);
}

// A hung tracking service: its port accepts the bridge's connection and never answers. Every
// request runs into the controller manager's time-out once (the version query no longer asks a
// silent service a hundred times), and the update ends at -1 with its cause in one line instead of
// reporting success with nothing written.
TEST_F(BusUpdateTest, ControllerUpdateWithAHungServiceFails) {
  ASSERT_NO_FATAL_FAILURE(StartServerWithScriptedService("silent"));
  const auto start = std::chrono::steady_clock::now();
  const std::vector<int> seen = Update(1, nullptr, 180);
  std::printf("hung service: the update ended after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  ExpectRecovered(seen);
  EXPECT_EQ(CountLogged("Controller System Start."), 1);
  EXPECT_EQ(CountLogged("the tracking service reported no receiver version"), 1);
  EXPECT_EQ(CountLogged("Timeout for getting RF version."), 1);
  EXPECT_EQ(CountLogged("Starting update state"), 0);  // nothing was written
}

// A service that accepts the receiver's update and never reports its end: the bridge's wait
// outlasts a whole transfer (passed on the server's test clock), then asks the service to stop,
// and the update ends at -1 with one line.
TEST_F(BusUpdateTest, ControllerUpdateThatNeverEndsIsStopped) {
  setenv("ORVEL_CHAIN_SKIP_UPDATE_WAITS", "1", 1);
  ASSERT_NO_FATAL_FAILURE(StartServerWithScriptedService("endless"));
  const auto start = std::chrono::steady_clock::now();
  const std::vector<int> seen = Update(1, nullptr, 180);
  std::printf("endless update: it ended after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  ExpectRecovered(seen);
  EXPECT_EQ(CountLogged("Device 0: Starting update state is [success]"), 1);
  EXPECT_EQ(CountLogged("device 0: the firmware update did not end within 1200 s"), 1);
  EXPECT_EQ(CountLogged("Waiting for the"), 0);  // the controllers were not behind
}

// The service ends in the middle of the receiver's update: the wait ends as soon as the bridge
// sees it gone, not after the whole bound.
TEST_F(BusUpdateTest, ControllerUpdateWhoseServiceDiesFailsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServerWithScriptedService("dies"));
  const auto start = std::chrono::steady_clock::now();
  const std::vector<int> seen = Update(1, nullptr, 120);
  std::printf("service died: the update ended after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  ExpectRecovered(seen);
  EXPECT_EQ(CountLogged("Device 0: Starting update state is [success]"), 1);
  EXPECT_EQ(CountLogged("device 0: the tracking service ended during the firmware update"), 1);
  EXPECT_EQ(CountLogged("did not end within"), 0);
}

}  // namespace
