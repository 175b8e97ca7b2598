// The built plug-in, loaded with dlopen and driven through the vrhost library as the tracking
// runtime would drive it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/bus/peer_process.h"
#include "tests/common/test_env.h"
#include "tests/driver/driver_test_util.h"
#include "vrhost/driver_loader.h"
#include "vrhost/vr_host.h"

namespace orvel::driver {
namespace {

using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

vr::VREvent_t Event(uint32_t type) {
  vr::VREvent_t e{};
  e.eventType = type;
  return e;
}

int CountLines(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

class DriverPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(loader_.Load(orvel::test::BuildLibDir() + "/driver_orvelhmd.so", &error)) << error;
    provider_ = loader_.Provider(nullptr);
    watchdog_ = loader_.Watchdog(nullptr);
    ASSERT_NE(provider_, nullptr);
    ASSERT_NE(watchdog_, nullptr);
  }

  orvel::vrhost::VrHost host_;  // outlives the loaded driver
  orvel::vrhost::DriverLoader loader_;
  vr::IServerTrackedDeviceProvider* provider_ = nullptr;
  vr::IVRWatchdogProvider* watchdog_ = nullptr;
};

TEST_F(DriverPluginTest, FactoryNames) {
  struct Case {
    const char* name;
    bool found;
    int rcAfter;
  };
  const Case cases[] = {
      {"IServerTrackedDeviceProvider_004", true, -7},
      {"IVRWatchdogProvider_001", true, -7},
      {"IServerTrackedDeviceProvider_003", false, vr::VRInitError_Init_InterfaceNotFound},
      {"", false, vr::VRInitError_Init_InterfaceNotFound},
      {nullptr, false, vr::VRInitError_Init_InterfaceNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    int rc = -7;
    EXPECT_EQ(loader_.Create(c.name, &rc) != nullptr, c.found);
    EXPECT_EQ(rc, c.rcAfter);
  }
  EXPECT_EQ(loader_.Create("IVRSomething_001", nullptr), nullptr);
  EXPECT_EQ(loader_.Create(vr::IServerTrackedDeviceProvider_Version, nullptr),
            static_cast<void*>(provider_));
}

// Each host interface the provider needs, withheld in turn: 105, nothing announced, and the
// missing one named in the log when the log itself is there.
TEST_F(DriverPluginTest, MissingHostInterfaceFailsInit) {
  for (const char* version :
       {vr::IVRServerDriverHost_Version, vr::IVRSettings_Version, vr::IVRProperties_Version,
        vr::IVRDriverLog_Version, vr::IVRDriverManager_Version, vr::IVRResources_Version}) {
    SCOPED_TRACE(version);
    orvel::vrhost::VrHost host;
    host.Withhold(version);
    EXPECT_EQ(provider_->Init(&host), vr::VRInitError_Init_InterfaceNotFound);
    EXPECT_TRUE(host.Devices().empty());
    const auto lines = host.LogLines();
    if (std::string(version) == vr::IVRDriverLog_Version) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(version), std::string::npos);
    }
    provider_->Cleanup();
  }
  for (const char* version : {vr::IVRWatchdogHost_Version, vr::IVRDriverLog_Version}) {
    SCOPED_TRACE(version);
    orvel::vrhost::VrHost host;
    host.Withhold(version);
    EXPECT_EQ(watchdog_->Init(&host), vr::VRInitError_Init_InterfaceNotFound);
    watchdog_->Cleanup();
  }
}

// No headset server: 108 without any wait, nothing announced; Cleanup afterwards is clean.
TEST_F(DriverPluginTest, NoBusFailsWith108) {
  EXPECT_EQ(provider_->Init(&host_), vr::VRInitError_Init_HmdNotFound);
  EXPECT_TRUE(host_.Devices().empty());
  provider_->RunFrame();
  provider_->Cleanup();
}

// A host that unloads the driver after a 108 without Cleanup: the shared-memory thread that Init
// started (with its colour-copy thread) is joined on unload instead of running on in unmapped code.
TEST_F(DriverPluginTest, UnloadAfter108WithoutCleanupJoinsThread) {
  const int before = ThreadCount();
  EXPECT_EQ(provider_->Init(&host_), vr::VRInitError_Init_HmdNotFound);
  // (A sanitizer runtime may start its own helper thread with the first thread of the process.)
  const int during = ThreadCount();
  EXPECT_GT(during, before);
  loader_.Unload();
  EXPECT_EQ(ThreadCount(), during - 2);
}

// A host that unloads the driver while its controllers run (no Deactivate, no Cleanup): their
// update threads are stopped before the bus and the code go away.
TEST_F(DriverPluginTest, UnloadWithActiveControllersJoinsTheirThreads) {
  orvel::test::PeerProcess server;
  ASSERT_TRUE(server.Start(orvel::test::TestProgram("bus_peer"), {"create"}));
  std::string line;
  ASSERT_TRUE(server.ReadLine(line));
  ASSERT_EQ(line, "created");
  test::ServerBus bus;
  ASSERT_TRUE(bus.Bus().Initialize(false));
  bus.Locked([](sShmOpenVRDriver& r) {
    r.runState = kRunStateSteamVR;
    r.driverWatchdog = 5.0001f;
    r.displayMode = 1;
  });
  const int before = ThreadCount();
  ASSERT_EQ(provider_->Init(&host_), vr::VRInitError_None);
  host_.ActivateDevices();
  EXPECT_TRUE(orvel::test::WaitFor(
      [&] { return host_.Pose(1).count > 0 && host_.Pose(2).count > 0; }, 10000));
  EXPECT_GE(ThreadCount(), before + 3);  // shared-memory thread and two update threads
  loader_.Unload();
  EXPECT_LE(ThreadCount(), before + 1);  // (a sanitizer runtime may keep a helper thread)
  bus.Bus().Close();
  server.CloseInput();
  EXPECT_EQ(server.Wait(), 0);
}

// Another process owns the bus: the driver announces its devices, keeps the server informed of
// its liveness, and pumps host events into the record.
TEST_F(DriverPluginTest, ServerInAnotherProcess) {
  orvel::test::PeerProcess server;
  ASSERT_TRUE(server.Start(orvel::test::TestProgram("bus_peer"), {"create"}));
  std::string line;
  ASSERT_TRUE(server.ReadLine(line));
  ASSERT_EQ(line, "created");
  test::ServerBus bus;  // a second opener, to play the server's writes
  ASSERT_TRUE(bus.Bus().Initialize(false));
  sShmOpenVRDriver* record = bus.Record();
  bus.Locked([](sShmOpenVRDriver& r) {
    r.runState = kRunStateMirror;
    r.driverWatchdog = 5.0001f;
    r.displayMode = 1;
  });

  ASSERT_EQ(provider_->Init(&host_), vr::VRInitError_None);
  auto devices = host_.Devices();
  ASSERT_EQ(devices.size(), 3u);
  const std::pair<const char*, vr::ETrackedDeviceClass> expected[] = {
      {"NO SERIAL241208", vr::TrackedDeviceClass_HMD},
      {"ORVEL_MPCONTROLLER_LEFT", vr::TrackedDeviceClass_Controller},
      {"ORVEL_MPCONTROLLER_RIGHT", vr::TrackedDeviceClass_Controller}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(devices[i].serial, expected[i].first);
    EXPECT_EQ(devices[i].deviceClass, expected[i].second);
  }
  host_.ActivateDevices();

  // The shared-memory thread marks the driver alive again after the server clears it.
  AtomicStore<uint8_t>(record->driverAlive, 0);
  EXPECT_TRUE(orvel::test::WaitFor([&] { return AtomicLoad(record->driverAlive) == 1; }, 10000));

  // runtimeLaunched waits for the first event, however many frames pass without one.
  for (int i = 0; i < 20; ++i) provider_->RunFrame();
  EXPECT_EQ(AtomicLoad(record->runtimeLaunched), 0);
  host_.PushEvent(Event(vr::VREvent_SteamVRSectionSettingChanged));
  host_.PushEvent(Event(vr::VREvent_None));
  provider_->RunFrame();
  EXPECT_EQ(AtomicLoad(record->runtimeLaunched), 1);
  EXPECT_EQ(host_.PendingEvents(), 0u);
  auto lines = host_.LogLines();
  EXPECT_EQ(CountLines(lines, "ORVEL_Lumora_R7 LOG: chap_is_steamvr_launched\n"), 1);
  EXPECT_EQ(CountLines(lines, "ORVEL_Lumora_R7 LOG: VREvent_SteamVRSectionSettingChanged\n"), 1);

  // Room setup finished: the whole byte becomes 1, whatever the server left in it.
  AtomicStore<uint8_t>(record->roomSetupFinished, 0xFE);
  host_.PushEvent(Event(vr::VREvent_ChaperoneRoomSetupFinished));
  provider_->RunFrame();
  EXPECT_EQ(AtomicLoad(record->roomSetupFinished), 1);
  lines = host_.LogLines();
  EXPECT_EQ(CountLines(lines, "ORVEL_Lumora_R7 LOG: VREvent_ChaperoneRoomSetupFinished\n"), 1);

  // A runtime on its way out: RunFrame asks, then takes no event and writes nothing.
  host_.SetExiting(true);
  AtomicStore<uint8_t>(record->roomSetupFinished, 0);
  host_.PushEvent(Event(vr::VREvent_ChaperoneRoomSetupFinished));
  const uint64_t polls = host_.PollCount(), asked = host_.IsExitingCount();
  provider_->RunFrame();
  EXPECT_EQ(host_.IsExitingCount(), asked + 1);
  EXPECT_EQ(host_.PollCount(), polls);
  EXPECT_EQ(host_.PendingEvents(), 1u);
  EXPECT_EQ(AtomicLoad(record->roomSetupFinished), 0);
  host_.SetExiting(false);
  provider_->RunFrame();
  EXPECT_EQ(host_.PendingEvents(), 0u);
  EXPECT_EQ(AtomicLoad(record->roomSetupFinished), 1);

  // An unknown factory name is logged once the log is there, cut to the log buffer.
  int rc = 0;
  EXPECT_EQ(loader_.Create(std::string(2000, 'n').c_str(), &rc), nullptr);
  EXPECT_EQ(rc, vr::VRInitError_Init_InterfaceNotFound);
  lines = host_.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().size(), 1023u);
  EXPECT_EQ(lines.back().rfind("ORVEL_Lumora_R7 LOG: HmdDriverFactory", 0), 0u);

  host_.DeactivateDevices();
  provider_->Cleanup();
  bus.Bus().Close();
  server.CloseInput();
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace orvel::driver
