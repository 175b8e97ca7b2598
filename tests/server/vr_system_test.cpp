// The VR system thread pass by pass on the real bus with an injected clock: modes driven by the
// driver stand-in (a second process), the controller system on a scripted controller manager,
// service liveness, the display check on a fake sysfs tree, thermal limits, settings, height
// calibration and the room-setup handling.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <Eigen/Geometry>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "controller/zc_controller.h"
#include "lumoralinkserver/bridge_holder.h"
#include "lumoralinkserver/button_controller.h"
#include "lumoralinkserver/head_threads.h"
#include "lumoralinkserver/hmd_display_config.h"
#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/tracking_reset.h"
#include "lumoralinkserver/vr_system_thread.h"
#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "shm_accessor_api.h"
#include "shm_accessor_api_c.h"
#include "sim/fake_edid.h"
#include "sim/fake_sysfs.h"
#include "tests/bus/peer_process.h"
#include "tests/common/test_env.h"
#include "tests/manager/fake_controller_manager.h"

namespace fs = std::filesystem;
using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;
using orvel::server::BridgeHandle;
using orvel::server::GetBridgeHolder;

namespace {

orvel::test::FakeControllerManager* gManager = nullptr;
ZC::ControllerManager* ManagerFactory(const char*) { return gManager; }

std::mutex gParamMutex;
std::vector<std::pair<int, int>> gParams;
bool RecordParam(int param, int value) {
  std::lock_guard<std::mutex> lock(gParamMutex);
  gParams.emplace_back(param, value);
  return true;
}

class NoButtons final : public orvel::server::ButtonDevices {
 public:
  float GetVolume() override { return 0.5f; }
  void SetVolume(float) override {}
  bool IsRgbStreaming() override { return false; }
  bool SetRgbStreaming(bool) override { return true; }
  void PlayButtonSound(int) override {}
};

class CountingStore final : public orvel::server::PropertyStore {
 public:
  int Read(char*, int) override { return 0; }
  int Write(const char*, int) override {
    ++writes;
    return 1;
  }
  std::atomic<int> writes{0};
};

// Streams, service liveness and the controller system as the test scripts them; the display
// check and the head pose as built.
class TestLinks final : public orvel::server::VRSystemLinks {
 public:
  int GetBacklightLevel() override { return backlight; }
  void SetStereoStreaming(bool on) override {
    stereo = on;
    // A stop signal arriving while the mode switch sleeps.
    if (stopDuringSwitch) AtomicStore(stopDuringSwitch->runState, uint8_t(kRunStateStopped));
  }
  void StopColourStream() override { ++colourStops; }
  bool ColourStreaming() override { return colour; }
  BridgeHandle OpenControllerSystem() override {
    if (!openWorks) return nullptr;
    ++opens;
    BridgeHandle bridge(new ZCController, [this](ZCController* b) {
      ++closes;
      delete b;
    });
    if (!bridge->Initialize(0, 0, true)) return nullptr;
    return bridge;
  }
  bool IsProcessRunning(ZCController&) override { return running; }

  int backlight = 3;
  bool stereo = false, colour = false, openWorks = true;
  std::atomic<bool> running{true};
  int colourStops = 0, opens = 0;
  std::atomic<int> closes{0};
  sShmOpenVRDriver* stopDuringSwitch = nullptr;
};

class VRSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(orvel::test::MakeTempSubdir("work"));
    logPath_ = fs::current_path().string() + "/server.log";
    orvel::server::SetServerLogMutex(&logMutex_);
    orvel::server::SetServerLogFilePath(logPath_);
    olSetLogMutex(&logMutex_);
    olSetLogFilePath(L"");
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(orvel::test::MakeTempSubdir("sysfs"));
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
    panel_ = sysfs_->AddHeadsetPanel();
    ASSERT_EQ(olSHMReaderOpen(true), 1);
    bus_ = olSHMReader_GetInstance();
    record_ = bus_->ByteToOpenVRDriverDataPtr(bus_->GetData(eShmVrDriver));
    zc_ = bus_->ByteToZCSystemDataPtr(bus_->GetData(eShmZcSystem));
    gManager = &manager_;
    ZCController_SetManagerFactory(&ManagerFactory);
    orvel::server::SetButtonDevices(&buttons_);
    orvel::server::SetPropertyStore(&store_);
    orvel::server::SetDisplayParamCommand(&RecordParam);
    orvel::server::SetDisplayRecord(record_);
    orvel::server::SetVRSystemLinks(&links_);
    orvel::server::SetHmdSettings(orvel::server::HmdSettings{});
    orvel::server::ResetButtonState();
    orvel::server::pendingAlert.store(-1);
    orvel::server::heightOffset.store(0.0f);
    orvel::server::heightClampEnabled.store(0);
    orvel::server::slamResetRequest.store(0);
    // The companion's values equal the settings: nothing to save at the first pass.
    record_->luminance = 3;
    record_->userHeight = 170;
    record_->chapPlayAreaSize = 170;
    record_->chapNumPolygon = 100;
    record_->runState = kRunStateInitialised;
    {
      std::lock_guard<std::mutex> lock(gParamMutex);
      gParams.clear();
    }
  }
  void TearDown() override {
    system_.reset();
    GetBridgeHolder().Take();
    ASSERT_TRUE(
        orvel::test::WaitFor([] { return orvel::server::ctrlCheckRunning.load() == 0; }, 10000));
    orvel::server::ctrlCheckPending.store(0);
    orvel::server::SetVRSystemLinks(nullptr);
    orvel::server::SetDisplayRecord(nullptr);
    orvel::server::SetDisplayParamCommand(nullptr);
    orvel::server::SetPropertyStore(nullptr);
    orvel::server::SetButtonDevices(nullptr);
    ZCController_SetManagerFactory(nullptr);
    gManager = nullptr;
    olSHMReaderClose();
    olSetLogMutex(nullptr);
    orvel::server::SetServerLogMutex(nullptr);
    orvel::server::SetServerLogFilePath("");
    unsetenv("ORVEL_SYSFS_ROOT");
    fs::current_path(old_);
  }

  void Start() {
    system_ = std::make_unique<orvel::server::VRSystem>(record_, bus_);
    ASSERT_TRUE(system_->Start());
    ASSERT_EQ(AtomicLoad(record_->runState), kRunStateMirror);
  }
  // Passes `dtMs` apart; with `alive` the driver signals before each.
  void Passes(int n, int64_t dtMs = 5, bool alive = false) {
    for (int i = 0; i < n; ++i) {
      if (alive) AtomicStore(record_->driverAlive, uint8_t(1));
      clock_.AdvanceMs(dtMs);
      system_->Pass();
    }
  }
  void EnterSteamVR() {
    AtomicStore(record_->driverAlive, uint8_t(1));
    Passes(1);
    ASSERT_EQ(AtomicLoad(record_->runState), kRunStateSteamVR);
    // A controller check started by the entry sleeps on the same test clock: let it end first.
    ASSERT_TRUE(
        orvel::test::WaitFor([] { return orvel::server::ctrlCheckRunning.load() == 0; }, 10000));
    Passes(1, 5, true);  // the pass after the entry's sleep
  }
  std::string Log() {
    std::ifstream f(logPath_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  int Count(const std::string& what) {
    const std::string text = Log();
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  orvel::platform::TestClock clock_;
  orvel::platform::ScopedClock scoped_{clock_};
  std::mutex logMutex_;
  std::string logPath_, panel_;
  fs::path old_;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  SharedHMDDataBus* bus_ = nullptr;
  sShmOpenVRDriver* record_ = nullptr;
  sShmZCCtrlSystem* zc_ = nullptr;
  orvel::test::FakeControllerManager manager_;
  NoButtons buttons_;
  CountingStore store_;
  TestLinks links_;
  std::unique_ptr<orvel::server::VRSystem> system_;
};

// The driver stand-in's liveness byte, written under the bus mutex from another process: one
// signal enters SteamVR mode, a new one restarts the countdown, 2 s of silence bring mirror mode
// back; a long pass counts as 0.1 s.
TEST_F(VRSystemTest, ModesFollowTheDriverStandIn) {
  orvel::test::PeerProcess driver;
  ASSERT_TRUE(driver.Start(orvel::test::TestProgram("bus_peer"), {"driver"}));
  auto command = [&](const std::string& text) {
    std::string line;
    return driver.WriteLine(text) && driver.ReadLine(line, 30000) && line == "ok";
  };
  Start();
  Passes(3);
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateMirror);

  ASSERT_TRUE(command("once"));
  Passes(1);
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateSteamVR);
  EXPECT_EQ(AtomicLoad(record_->displayMode), 1);
  EXPECT_TRUE(links_.stereo);
  EXPECT_EQ(links_.opens, 1);
  EXPECT_TRUE(GetBridgeHolder().Get());
  EXPECT_EQ(orvel::server::slamResetRequest.load(), 1);
  EXPECT_FLOAT_EQ(system_->Countdown(), 2.0f);

  Passes(1, 300);  // the entry slept 1 s more: both passes take 0.1 only
  EXPECT_NEAR(system_->Countdown(), 1.9f, 1e-5);
  Passes(1, 300);
  EXPECT_NEAR(system_->Countdown(), 1.8f, 1e-5);

  ASSERT_TRUE(command("once"));
  ASSERT_TRUE(orvel::test::WaitFor([&] { return AtomicLoad(record_->driverAlive) == 1; }, 10000));
  Passes(1);
  EXPECT_FLOAT_EQ(system_->Countdown(), 2.0f);

  Passes(390);  // 1.95 s
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateSteamVR);
  Passes(11);
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateMirror);
  EXPECT_EQ(AtomicLoad(record_->displayMode), 0);
  EXPECT_FALSE(links_.stereo);
  EXPECT_EQ(links_.colourStops, 1);
  EXPECT_FALSE(GetBridgeHolder().Get());
  EXPECT_EQ(links_.closes.load(), 1);
  EXPECT_EQ(Count("Enter SteamVR Mode."), 1);
  EXPECT_EQ(Count("Enter Mirror Mode."), 1);

  // A steadily live driver keeps SteamVR mode.
  ASSERT_TRUE(command("alive"));
  ASSERT_TRUE(orvel::test::WaitFor(
      [&] {
        Passes(1);
        return AtomicLoad(record_->runState) == kRunStateSteamVR;
      },
      10000));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(orvel::test::WaitFor([&] { return AtomicLoad(record_->driverAlive) == 1; }, 10000));
    Passes(1, 100);
  }
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateSteamVR);
  ASSERT_TRUE(command("quiet"));
  driver.CloseInput();
  EXPECT_EQ(driver.Wait(), 0);
  system_->End();
  EXPECT_EQ(links_.closes.load(), 2);
  EXPECT_EQ(Count("Finished VR System."), 1);
}

// Entering SteamVR mode without a controller system, or with its service dead more than ten
// passes in a row, ends the run once (no loop of retries); a running pass resets the count.
TEST_F(VRSystemTest, ControllerSystemFailuresEndTheRun) {
  Start();
  links_.openWorks = false;
  AtomicStore(record_->driverAlive, uint8_t(1));
  clock_.AdvanceMs(5);
  EXPECT_FALSE(system_->Pass());
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateStopped);
  EXPECT_EQ(Count("[ERROR]Failed to start ZCController."), 1);

  AtomicStore(record_->runState, uint8_t(kRunStateInitialised));
  Start();
  links_.openWorks = true;
  links_.running = false;
  EnterSteamVR();  // the first dead result
  Passes(4);
  links_.running = true;
  Passes(1);
  EXPECT_EQ(system_->ServiceFailures(), 0);
  links_.running = false;
  Passes(10, 5, true);
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateSteamVR);
  Passes(1, 5, true);
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateStopped);
  EXPECT_EQ(Count("[ERROR]dead lumoralinkhcsvc.exe."), 1);
}

// The panel's connector unplugged: the check at the 601st pass ends the run. Both identities of
// the panel count as present.
TEST_F(VRSystemTest, DisplayCheckEvery601Passes) {
  Start();
  sysfs_->UnplugConnector(panel_);
  Passes(600);
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateMirror);
  Passes(1);
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateStopped);
  EXPECT_EQ(Count("[ERROR]An error has occurred with DisplayPort."), 1);

  EXPECT_FALSE(orvel::server::IsHmdDisplayActive());
  sysfs_->AddDrmConnector(1, "DP-2", true,
                          orvel::sim::MakeEdid("TCL", 980, {{14850, 1920, 280, 1080, 45}}, "P"));
  EXPECT_TRUE(orvel::server::IsHmdDisplayActive());
}

struct ThermalCase {
  const char* name;
  std::vector<uint32_t> words;  // applied in turn from a cool start
  bool mirror, colour;
  std::vector<int> alerts;  // per word
  uint8_t flags;            // limitation bits at the end
  bool level4;
};

// Level changes read as crossings: a jump acts as the steps in between would.
TEST(ThermalChangeTest, AlertsAndLimitationBits) {
  const ThermalCase cases[] = {
      {"3->4 mirror", {3, 4}, true, false, {-1, 7}, 0x05, true},
      {"3->4 SteamVR", {3, 4}, false, false, {-1, 2}, 0x07, true},
      {"3->7 SteamVR", {3, 7}, false, false, {-1, 4}, 0x07, true},
      {"3->7 mirror", {3, 7}, true, false, {-1, 4}, 0x05, true},
      {"advance 4 with colour", {0x0300, 0x0400}, false, true, {-1, 1}, 0x00, false},
      {"advance 4 without colour", {0x0300, 0x0400}, false, false, {-1, -1}, 0x00, false},
      {"advance 7", {0x0600, 0x0700}, false, false, {-1, 3}, 0x00, false},
      {"advance 3->8", {0x0300, 0x0800}, false, false, {-1, 6}, 0x01, false},
      {"4->2", {4, 2}, false, false, {2, 5}, 0x04, false},
      {"4->3->2", {4, 3, 2}, false, false, {2, -1, 5}, 0x04, false},
      {"4->1", {4, 1}, false, false, {2, 5}, 0x00, false},
  };
  for (const ThermalCase& c : cases) {
    SCOPED_TRACE(c.name);
    orvel::server::ThermalMemory memory;
    uint8_t flags = 0;
    std::vector<int> alerts;
    for (uint32_t word : c.words)
      alerts.push_back(orvel::server::ApplyThermalChange(memory, word, c.mirror, c.colour, flags));
    EXPECT_EQ(alerts, c.alerts);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(memory.level4, c.level4);
    EXPECT_EQ(memory.word, c.words.back());
  }
}

// Through the thread: the alert reaches the main thread's slot and the bits the record; the
// luminance is held at the minimum while the level-4 flag is set; an out-of-range luminance from
// the companion is applied once, clamped, not on every pass.
TEST_F(VRSystemTest, ThermalAndLuminanceThroughThePasses) {
  Start();
  record_->thermalStatus = 3;
  Passes(1);
  record_->thermalStatus = 4;
  Passes(1);
  EXPECT_EQ(orvel::server::pendingAlert.load(), 7);
  EXPECT_EQ(AtomicLoad(record_->limitationFlags), 0x05);
  EXPECT_EQ(Count("[ERROR]TEMP WARNING Set luminance value to minimum."), 1);
  links_.backlight = 1;
  AtomicStore(record_->luminance, uint8_t(5));
  Passes(5);
  EXPECT_EQ(Count("TEMP WARNING"), 1);
  EXPECT_EQ(orvel::server::GetHmdSettings().luminance, 3);  // held while the flag is set
  record_->thermalStatus = 2;
  Passes(1);
  EXPECT_EQ(orvel::server::pendingAlert.load(), 5);
  EXPECT_EQ(AtomicLoad(record_->limitationFlags), 0x04);
  Passes(1);
  EXPECT_EQ(orvel::server::GetHmdSettings().luminance, 5);
  EXPECT_EQ(Count("[INFO]Luminance Data Save. Value is 5."), 1);

  const int writes = store_.writes.load();
  links_.backlight = 5;
  AtomicStore(record_->luminance, uint8_t(9));
  Passes(20);
  EXPECT_EQ(store_.writes.load(), writes);  // 9 reads as 5, the level the MCU has
}

// Requests 1 to 5 map to their bridge actions and answer 1; any other request answers -1.
TEST_F(VRSystemTest, ControllerSystemRequests) {
  Start();
  EnterSteamVR();
  const struct {
    int32_t request, result;
    const char* json;  // the action sent, nullptr: none
  } cases[] = {
      {1, 1, R"({"command":"start","type":"pair_controller"})"},
      {2, 1, R"({"command":"complete","type":"pair_controller"})"},
      {3, 1, R"({"command":"clear","type":"pair_controller"})"},
      {4, 1, R"({"type":"resume"})"},
      {5, 1, R"({"type":"pause"})"},
      {6, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    manager_.actions.clear();
    AtomicStore(zc_->result, int32_t(0));
    AtomicStore(zc_->request, c.request);
    Passes(1, 5, true);
    EXPECT_EQ(AtomicLoad(zc_->result), c.result);
    EXPECT_EQ(AtomicLoad(zc_->request), 0);
    if (c.json) {
      ASSERT_EQ(manager_.actions.size(), 1u);
      EXPECT_EQ(nlohmann::json::parse(manager_.actions[0]), nlohmann::json::parse(c.json));
    } else {
      EXPECT_TRUE(manager_.actions.empty());
    }
  }
}

// The bridge's status and pose records in the driver record: status bytes, inputs, battery only
// while paired, the pose matrix against Eigen, velocities, time and state; without a bridge the
// fields are cleared once to identity poses.
TEST_F(VRSystemTest, ControllerDataReachTheDriverRecord) {
  std::memset(record_->leftControllerPose, 0x11, sizeof(record_->leftControllerPose));
  record_->controllerInput[6] = 99;
  Start();
  Passes(2);
  EXPECT_EQ(Count("Clear mapped controller data (first time only)"), 1);
  EXPECT_EQ(record_->controllerInput[6], 0);
  EXPECT_EQ(record_->leftControllerPose[0], 1.0f);
  EXPECT_EQ(record_->leftControllerPose[3], 0.0f);

  // System block: left connected, paired, battery 77; right connected, not paired, battery 50.
  const uint8_t left[7] = {1, 0, 1, 77, 0, 0, 0}, right[7] = {1, 1, 0, 50, 0, 0, 0};
  std::memcpy(manager_.statusBlock, left, 7);
  std::memcpy(manager_.statusBlock + 7, right, 7);
  for (int i = 0; i < 14; ++i) manager_.rawRecord[i] = uint8_t(0x40 + i);
  const Eigen::Quaternionf q = Eigen::Quaternionf(0.8f, 0.2f, -0.4f, 0.3f).normalized();
  const float position[3] = {0.1f, 1.2f, -0.3f}, quat[4] = {q.x(), q.y(), q.z(), q.w()};
  const float velocity[3] = {1, 2, 3}, angular[3] = {4, 5, 6};
  const uint64_t time = 123456789012ull;
  const int32_t state = 3;
  std::memcpy(manager_.poseRecord, &time, 8);
  std::memcpy(manager_.poseRecord + 12, position, 12);
  std::memcpy(manager_.poseRecord + 24, quat, 16);
  std::memcpy(manager_.poseRecord + 64, velocity, 12);
  std::memcpy(manager_.poseRecord + 76, angular, 12);
  std::memcpy(manager_.poseRecord + 88, &state, 4);
  EnterSteamVR();

  EXPECT_EQ(record_->connectedLeft, 1);
  EXPECT_EQ(record_->pairedRight, 0);
  EXPECT_EQ(record_->chargingRight, 1);
  const uint8_t* in = record_->controllerInput;
  // Raw input bytes 16 .. 27 of a status record are the raw record's bytes 1-8 and 10-13.
  EXPECT_EQ(in[0], 0x41);  // raw byte 16
  EXPECT_EQ(in[2], 0x43);  // raw byte 18
  EXPECT_EQ(in[6], 77);
  EXPECT_EQ(in[7], 0);  // not paired
  const uint8_t rest[8] = {0x45, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4C, 0x4D};
  EXPECT_EQ(std::memcmp(in + 8, rest, 8), 0);
  EXPECT_EQ(std::memcmp(in + 24, rest, 8), 0);

  const Eigen::Matrix3f R = Eigen::Quaternionf(q.w(), q.x(), -q.y(), -q.z()).toRotationMatrix();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(record_->leftControllerPose[4 * r + c], R(r, c), 1e-6);
    EXPECT_FLOAT_EQ(record_->leftControllerPose[4 * r + 3], position[r]);
    EXPECT_FLOAT_EQ(record_->rightControllerVelocity[r], velocity[r]);
    EXPECT_FLOAT_EQ(record_->leftControllerAngularVelocity[r], angular[r]);
  }
  EXPECT_EQ(record_->controllerPoseTime[0], time);
  EXPECT_EQ(record_->trackingStateRight, 3);
  EXPECT_EQ(Count("Left Ctrl State Changed : 0 → 3"), 1);
  EXPECT_EQ(Count("Right Ctrl State Changed: 0 → 3"), 1);
  Passes(1, 5, true);
  EXPECT_EQ(Count("Ctrl State Changed"), 2);

  // The head-data thread and the runtime library's state queries read the status bytes without
  // the bus mutex while the passes copy them, and a controller check asks the bridge for the
  // status the passes refresh.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      BridgeHandle bridge = orvel::server::ConnectedBridge(record_);
      if (bridge && bridge->GetHandControllerStatus(ZC_DEVICE_LEFT).connected == 1 &&
          olZCGetControllerState(12) == 77 && olZCGetControllerState(18) == 1)
        reads.fetch_add(1);
    }
  });
  Passes(20, 5, true);
  ASSERT_TRUE(orvel::test::WaitFor([&] { return reads.load() > 0; }, 10000));
  stop.store(true);
  reader.join();
}

// Haptic requests of the driver go to the bridge, the amplitude at least 0.01.
TEST_F(VRSystemTest, HapticRequestsReachTheBridge) {
  Start();
  EnterSteamVR();
  orvel::bus::PostHapticRequest(record_->hapticRequest[1], 0.1f, 200.0f, 0.0f);
  Passes(1, 5, true);
  EXPECT_EQ(manager_.haptics, std::vector<int>{2});
  EXPECT_EQ(record_->hapticRequest[1].pending, 0);
}

// Holding the left calibration button 1.9 s does nothing; 2.0 s gives one pulse, one line and
// the offset that makes the current head height read as the user height.
TEST_F(VRSystemTest, HeightCalibrationHold) {
  manager_.statusBlock[0] = 1;  // left connected
  Start();
  EnterSteamVR();
  manager_.rawRecord[1] = 0x80;  // raw byte 16, bit 7
  record_->headPose[7] = 1.80f;  // published: user height 1.70 + 0.10 tracked
  Passes(380, 5, true);
  manager_.rawRecord[1] = 0;
  Passes(1, 5, true);
  EXPECT_TRUE(manager_.haptics.empty());
  manager_.rawRecord[1] = 0x80;
  Passes(400, 5, true);
  EXPECT_EQ(manager_.haptics, std::vector<int>{1});
  EXPECT_NEAR(orvel::server::heightOffset.load(), -0.10f, 1e-5);
  EXPECT_EQ(orvel::server::heightClampEnabled.load(), 1);
  Passes(200, 5, true);
  EXPECT_EQ(manager_.haptics, std::vector<int>{1});
  EXPECT_EQ(Count("Height clamp enabled. upper_margin=0.15m, lower_margin=0.00m, max_y=1.85m"), 1);
}

// A room setup with a chaperone file that does not parse: one reset, one line, the bit cleared;
// later passes do not reset again.
TEST_F(VRSystemTest, RoomSetupWithABrokenChaperoneFileResetsOnce) {
  const std::string steam = orvel::test::MakeTempSubdir("steam");
  fs::create_directories(steam + "/config");
  std::ofstream(steam + "/config/chaperone_info.vrchap") << "{\"universes\": [";
  ASSERT_TRUE(orvel::platform::Registry::SetString("SOFTWARE\\Valve\\Steam", "SteamPath", steam));
  Start();
  AtomicStore(record_->roomSetupFinished, uint8_t(1));
  Passes(1);
  EXPECT_EQ(orvel::server::slamResetRequest.exchange(0), 1);
  Passes(10);
  EXPECT_EQ(orvel::server::slamResetRequest.load(), 0);
  EXPECT_EQ(AtomicLoad(record_->roomSetupFinished), 0);
  EXPECT_EQ(Count("VRCHAP file not updated"), 1);
}

// A stop that arrives while the run switches modes is kept: the switch does not turn it back
// into a mode (the other threads have ended; the VR system thread would run on alone).
TEST_F(VRSystemTest, StopDuringAModeSwitchIsKept) {
  Start();
  links_.stopDuringSwitch = record_;
  AtomicStore(record_->driverAlive, uint8_t(1));
  EXPECT_FALSE(system_->Pass());
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateStopped);

  // Again from mirror mode (the run's end would have closed the bridge): now the stop comes
  // during the way back to mirror mode.
  GetBridgeHolder().Take();
  AtomicStore(record_->runState, uint8_t(kRunStateMirror));
  links_.stopDuringSwitch = nullptr;
  EnterSteamVR();
  links_.stopDuringSwitch = record_;
  Passes(500);  // silence: the switch to mirror mode, during which the stop comes
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateStopped);
  EXPECT_FALSE(GetBridgeHolder().Get());
}

// Mirror mode closes the bridge only when the last user lets go of it, and the run's end waits
// for a controller check task started by a connection change.
TEST_F(VRSystemTest, BridgeOutlivesItsLastUser) {
  Start();
  EnterSteamVR();
  manager_.statusBlock[0] = 1;  // left connects: a check task starts
  Passes(1, 5, true);
  BridgeHandle user = GetBridgeHolder().Get();
  Passes(500);  // silence: mirror mode
  EXPECT_EQ(AtomicLoad(record_->runState), kRunStateMirror);
  EXPECT_FALSE(GetBridgeHolder().Get());
  ASSERT_TRUE(
      orvel::test::WaitFor([] { return orvel::server::ctrlCheckRunning.load() == 0; }, 10000));
  EXPECT_EQ(links_.closes.load(), 0);
  user.reset();
  EXPECT_EQ(links_.closes.load(), 1);
  system_->End();
  EXPECT_EQ(orvel::server::ctrlCheckRunning.load(), 0);
  EXPECT_EQ(orvel::server::ctrlCheckPending.load(), 0);
}

// Readers (camera, head-data and check threads) take the bridge while the VR system thread
// replaces and ends it: no reader ever holds a closed bridge, and each bridge is closed once,
// after its last reader let go.
TEST(BridgeHolderTest, ReadersRacingReplacementsNeverHoldAClosedBridge) {
  constexpr int kBridges = 300;
  std::vector<ZCController> bridges(kBridges);
  std::vector<std::atomic<int>> closes(kBridges);
  std::atomic<bool> stop{false};
  std::atomic<int> closedSeen{0}, taken{0};
  auto reader = [&] {
    while (!stop.load()) {
      BridgeHandle bridge = GetBridgeHolder().Get();
      if (!bridge) continue;
      taken.fetch_add(1);
      if (closes[bridge.get() - bridges.data()].load() != 0) closedSeen.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  for (int i = 0; i < kBridges; ++i) {
    GetBridgeHolder().Set(BridgeHandle(&bridges[i], [&closes, &bridges](ZCController* b) {
      closes[b - bridges.data()].fetch_add(1);
    }));
    // Each bridge is taken by a reader before it is replaced or ended.
    const int before = taken.load();
    if (!orvel::test::WaitFor([&] { return taken.load() > before; }, 10000)) {
      ADD_FAILURE() << "no reader took bridge " << i;
      break;
    }
    if (i % 3 == 0) GetBridgeHolder().Take();
  }
  GetBridgeHolder().Take();
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(closedSeen.load(), 0);
  for (int i = 0; i < kBridges && !HasFailure(); ++i) EXPECT_EQ(closes[i].load(), 1) << i;
}

}  // namespace
