// Provider and watchdog of the driver's static core, with a clock that counts the start-up wait's
// sleeps exactly, against a bus created in this process.
#include <gtest/gtest.h>

#include <string>

#include "sources/driver_context.h"
#include "sources/driver_factory.h"
#include "sources/driver_log.h"
#include "sources/interface_cache.h"
#include "tests/common/test_env.h"
#include "tests/driver/driver_test_util.h"
#include "vrhost/vr_host.h"

namespace orvel::driver {
namespace {

using orvel::bus::AtomicStore;
using test::HookClock;
using test::LogCapture;
using test::ServerBus;

constexpr int64_t kSecond = 1'000'000'000;

class ProviderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    host_.DeactivateDevices();
    ServerDriver().Cleanup();
  }
  void ServerRunning(uint8_t displayMode) {
    ASSERT_TRUE(server_.Create());
    server_.Locked([&](sShmOpenVRDriver& r) {
      r.runState = kRunStateMirror;
      r.displayMode = displayMode;
      r.driverWatchdog = 5.0001f;
    });
  }

  HookClock clock_;
  orvel::platform::ScopedClock scoped_{clock_};
  ServerBus server_;
  orvel::vrhost::VrHost host_;
};

// The start-up wait: one pass a second while the display is not yet in direct mode, at most ten,
// and none at all without a bus.
TEST(ProviderStartupTest, StartupWaitPasses) {
  struct Case {
    const char* name;
    bool server;
    int64_t directModeAfterNs;  // < 0: never
    vr::EVRInitError result;
    size_t sleeps;
    size_t devices;
  };
  const Case cases[] = {
      {"direct mode at once", true, 0, vr::VRInitError_None, 0, 3},
      {"direct mode after 1.5 s", true, 1'500'000'000, vr::VRInitError_None, 2, 3},
      {"never direct mode", true, -1, vr::VRInitError_None, 10, 3},
      {"no bus", false, -1, vr::VRInitError_Init_HmdNotFound, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookClock clock;
    orvel::platform::ScopedClock scoped(clock);
    ServerBus server;
    if (c.server) {
      ASSERT_TRUE(server.Create());
      server.Locked([&](sShmOpenVRDriver& r) {
        r.runState = kRunStateMirror;
        r.displayMode = c.directModeAfterNs == 0 ? 1 : 0;
        r.driverWatchdog = 5.0001f;
      });
      const int64_t start = clock.NowNs();
      clock.SetHook([&server, &c, start](int64_t now) {
        if (c.directModeAfterNs > 0 && now - start >= c.directModeAfterNs)
          server.Locked([](sShmOpenVRDriver& r) { AtomicStore<uint8_t>(r.displayMode, 1); });
      });
    }
    orvel::vrhost::VrHost host;
    EXPECT_EQ(ServerDriver().Init(&host), c.result);
    EXPECT_EQ(clock.OwnerSleeps().size(), c.sleeps);
    for (int64_t ns : clock.OwnerSleeps()) EXPECT_EQ(ns, kSecond);
    EXPECT_EQ(host.Devices().size(), c.devices);
    ServerDriver().Cleanup();
  }
}

// Announced devices: the headset, then the left and right controllers, with their serials.
TEST_F(ProviderTest, AnnouncesHeadsetThenControllers) {
  ServerRunning(1);
  ASSERT_EQ(ServerDriver().Init(&host_), vr::VRInitError_None);
  auto devices = host_.Devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].serial, "NO SERIAL241208");
  EXPECT_EQ(devices[0].deviceClass, vr::TrackedDeviceClass_HMD);
  EXPECT_EQ(devices[1].serial, "ORVEL_MPCONTROLLER_LEFT");
  EXPECT_EQ(devices[1].deviceClass, vr::TrackedDeviceClass_Controller);
  EXPECT_EQ(devices[2].serial, "ORVEL_MPCONTROLLER_RIGHT");
  EXPECT_EQ(devices[2].deviceClass, vr::TrackedDeviceClass_Controller);
  host_.ActivateDevices();
  // No headset panel here (the test panel is not chosen): the headset's display core does not
  // come up and its activation fails; the controllers activate.
  devices = host_.Devices();
  EXPECT_EQ(devices[0].activateResult, vr::VRInitError_Compositor_Failed);
  EXPECT_EQ(devices[1].activateResult, vr::VRInitError_None);
  EXPECT_EQ(devices[2].activateResult, vr::VRInitError_None);
  EXPECT_TRUE(ServerDriver().Context()->Running());
}

// The watchdog's Init keeps the provider's cached interfaces; later first-use fetches still go
// through the provider's context.
TEST_F(ProviderTest, WatchdogInitKeepsProviderInterfaces) {
  ServerRunning(1);
  ASSERT_EQ(ServerDriver().Init(&host_), vr::VRInitError_None);
  orvel::vrhost::VrHost watchdogHost;
  ASSERT_EQ(WatchdogDriver().Init(&watchdogHost), vr::VRInitError_None);
  EXPECT_EQ(VRServerDriverHost(), static_cast<vr::IVRServerDriverHost*>(&host_));
  EXPECT_EQ(VRDriverInput(), static_cast<vr::IVRDriverInput*>(&host_));
  EXPECT_EQ(VRWatchdogHost(), static_cast<vr::IVRWatchdogHost*>(&watchdogHost));
  WatchdogDriver().Cleanup();
}

// Watchdog Cleanup returns once its sleeping thread has woken, and it never wakes the runtime.
TEST(WatchdogTest, CleanupJoinsSleepingThread) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  orvel::vrhost::VrHost host;
  ASSERT_EQ(WatchdogDriver().Init(&host), vr::VRInitError_None);
  EXPECT_TRUE(WatchdogDriver().ThreadRunning());
  ASSERT_TRUE(orvel::test::WaitFor([&] { return clock.SleepCount() >= 2; }, 10000));
  WatchdogDriver().Cleanup();
  EXPECT_FALSE(WatchdogDriver().ThreadRunning());
  EXPECT_EQ(host.WatchdogWakeUps(), 0u);
  EXPECT_EQ(LogSink(), nullptr);
}

TEST(DriverLogTest, CutsAt1023BytesAndIsSilentWithoutSink) {
  LogCapture capture;
  SetLogSinkIfEmpty(&capture);
  const std::string longText(2000, 'x');
  DriverLog("%s", longText.c_str());
  DriverLog("ORVEL_Lumora_R7 LOG: %d\n", 7);
  ClearLogSink();
  DriverLog("lost\n");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(1023, 'x'));
  EXPECT_EQ(lines[1], "ORVEL_Lumora_R7 LOG: 7\n");
}

}  // namespace
}  // namespace orvel::driver
