// The controller bridge over the real chain: the bridge starts the real tracking service (with
// the simulated radio receiver), pairs, reads controller data and status, receives the pairing
// events and ends the service; and firmware-update events from a scripted service.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "controller/zc_controller.h"
#include "controller/zc_controller_exports.h"
#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "tests/manager/fake_service.h"
#include "tests/manager/service_fixture.h"

namespace {

using orvel::test::WaitFor;

std::mutex gLogMutex;
std::vector<std::string> gLog;
void CaptureLog(const char* text, uint64_t size) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog.emplace_back(text, size);
}
int CountLogged(const std::string& needle) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  int n = 0;
  for (auto& l : gLog) n += l.find(needle) != std::string::npos;
  return n;
}
bool Logged(const std::string& needle) { return CountLogged(needle) > 0; }

std::mutex gProgressMutex;
std::vector<int> gProgress;
void Progress(int percent, std::wstring) {
  std::lock_guard<std::mutex> lock(gProgressMutex);
  gProgress.push_back(percent);
}

// Starts the bridge by `start`. The bridge gives a starting service 5 s to hold its share and
// listen; a sanitizer build on a loaded machine can take longer. A start that failed only that
// way (it took the whole wait, and attaching was never tried) is a slow machine, not a fault, and
// is tried again; any other failure counts at once.
bool StartBridge(const std::function<bool()>& start) {
  auto attachFailures = [] {
    return CountLogged("controller_manager->Initialize failed") +
           CountLogged("failed to get controller manager");
  };
  for (int attempt = 1;; ++attempt) {
    const int failuresBefore = attachFailures();
    const auto t0 = std::chrono::steady_clock::now();
    if (start()) return true;
    const bool slowStart = std::chrono::steady_clock::now() - t0 >= std::chrono::seconds(5) &&
                           attachFailures() == failuresBefore;
    if (!slowStart || attempt == 3) return false;
    std::printf("the service was not ready within the bridge's wait; trying again\n");
  }
}

class ZCChainTest : public orvel::test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    RegisterDebugCallback(&CaptureLog);
  }
  void TearDown() override {
    olSHM_ZCHTClose();
    RegisterDebugCallback(nullptr);
    ServiceFixture::TearDown();
  }
};

TEST_F(ZCChainTest, BridgeStartsPairsReadsAndEndsTheService) {
  {
    // An open that fails (no manager to be had) leaves no bridge behind, so the next open is not
    // refused. Its waits run on the test clock.
    orvel::platform::TestClock clock;
    orvel::platform::ScopedClock scoped(clock);
    ZCController_SetManagerFactory([](const char*) -> ZC::ControllerManager* { return nullptr; });
    EXPECT_EQ(olSHM_ZCHTOpen(), 0);
    ZCController_SetManagerFactory(nullptr);
    EXPECT_EQ(olSHM_ZCHT_GetInstance(), nullptr);
  }
  // A stale service of this user holds the port; opening the controller system replaces it.
  ASSERT_TRUE(StartService());
  const pid_t stale = servicePid_;

  ASSERT_TRUE(StartBridge([] { return olSHM_ZCHTOpen() == 1; }));
  EXPECT_EQ(olSHM_ZCHTOpen(), 0);  // one bridge at a time
  EXPECT_FALSE(orvel::platform::IsRunning(stale));
  servicePid_ = 0;
  ZCController* bridge = olSHM_ZCHT_GetInstance();
  ASSERT_NE(bridge, nullptr);
  const pid_t service = bridge->ServicePid();
  ASSERT_GT(service, 0);
  EXPECT_TRUE(bridge->IsProcessRunning());
  EXPECT_TRUE(Logged("ZC_API Action result: "));  // the camera parameters were answered
  // Initialising a ready bridge again starts no second service.
  EXPECT_TRUE(bridge->Initialize(0, 0, false));
  EXPECT_EQ(bridge->ServicePid(), service);

  EXPECT_EQ(olSHM_ZCHTAction(0), 1);  // pair start
  ASSERT_TRUE(WaitFor(
      [] { return olSHM_ZCHTDiagCheckConnect(1) == 1 && olSHM_ZCHTDiagCheckConnect(2) == 1; },
      20000));
  EXPECT_TRUE(WaitFor(
      [] { return olSHM_ZCHTDiagCheckPair(1) == 1 && olSHM_ZCHTDiagCheckPair(2) == 1; }, 20000));
  EXPECT_TRUE(WaitFor([] { return Logged("\"type\":\"pair_controller\""); }, 20000));
  EXPECT_TRUE(WaitFor([] { return Logged("device_state_changed"); }, 20000));
  // Only the two controllers have a connection or pairing to report; other actions do nothing.
  for (int index : {0, 3}) {
    EXPECT_EQ(olSHM_ZCHTDiagCheckConnect(index), 0) << index;
    EXPECT_EQ(olSHM_ZCHTDiagCheckPair(index), 0) << index;
  }
  EXPECT_EQ(olSHM_ZCHTAction(4), 1);

  const ZCHeadTrackingStatus& left = bridge->GetHandControllerStatus(ZC_DEVICE_LEFT);
  EXPECT_EQ(left.deviceIndex, 1);
  EXPECT_GT(left.battery, 0);
  bridge->GetHandControllerData(ZC_DEVICE_RIGHT);
  EXPECT_TRUE(bridge->Action(ZC_ACTION_RF_VERSION));
  int32_t version[3];
  bridge->GetVersion(ZC_DEVICE_RECEIVER, version);
  EXPECT_NE(version[0] + version[1] + version[2], 0);

  // Close pauses, asks the service to end and waits: the process is gone afterwards.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(olSHM_ZCHTClose(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(11));
  EXPECT_FALSE(orvel::platform::IsRunning(service));
  EXPECT_EQ(olSHM_ZCHT_GetInstance(), nullptr);
  EXPECT_EQ(olSHM_ZCHTDiagCheckConnect(1), 0);
}

TEST_F(ZCChainTest, AServiceThatEndsByItselfIsReportedWithItsExitCode) {
  ZCController bridge;
  ASSERT_TRUE(StartBridge([&] { return bridge.Initialize(0, 0, false); }));
  const pid_t service = bridge.ServicePid();
  ASSERT_GT(service, 0);
  EXPECT_TRUE(bridge.IsProcessRunning());
  ASSERT_EQ(kill(service, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return !bridge.IsProcessRunning(); }, 20000));
  // Asked again, the bridge still knows how its service ended.
  EXPECT_FALSE(bridge.IsProcessRunning());
  EXPECT_EQ(CountLogged("Process has exited with code 137"), 2);
  EXPECT_EQ(CountLogged("Failed to get exit code"), 0);
  bridge.Close();
  EXPECT_EQ(bridge.ServicePid(), 0);
}

// A dial to the service's port while nothing listens there may be handed that very port and join
// itself; closed the orderly way, it would hold the port in TIME_WAIT for a minute and the
// starting service could not listen. Here every such dial is handed it: the local port range of
// the test's own network is the service's port and the next one.
TEST_F(ZCChainTest, ServiceStartsThoughADialWouldBeHandedItsPort) {
  if (!std::getenv("ORVEL_OWN_NETWORK_NAMESPACE")) GTEST_SKIP() << "needs a network of its own";
  {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "36888 36889\n";
    range.flush();
    if (!range) GTEST_SKIP() << "the local port range cannot be set here";
  }
  {
    // The setting takes: a dial joins itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(36888);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
    EXPECT_TRUE(orvel::platform::ConnectedToItself(fd));
    orvel::platform::CloseAtOnce(fd);
  }
  ZCController bridge;
  ASSERT_TRUE(StartBridge([&] { return bridge.Initialize(0, 0, false); })) << ServiceLogTail();
  EXPECT_TRUE(bridge.IsProcessRunning());
  EXPECT_EQ(CountLogged("ended during start-up"), 0);
  bridge.Close();
}

// Close does not end the service while it runs a firmware update: it waits for the update (here
// one that fails at its image and then returns the receiver to its data stream) to end.
TEST_F(ZCChainTest, CloseWaitsForTheServicesFirmwareUpdate) {
  ASSERT_TRUE(StartBridge([] { return olSHM_ZCHTOpen() == 1; }));
  ZCController* bridge = olSHM_ZCHT_GetInstance();
  ASSERT_NE(bridge, nullptr);
  const pid_t service = bridge->ServicePid();
  ASSERT_TRUE(
      bridge->InitStartFirmwareUpdate(L"hmd_firmwares/ControllerApp_1234.bin", ZC_DEVICE_LEFT));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(olSHM_ZCHTClose(), 1);
  EXPECT_TRUE(Logged("runs a firmware update: waiting for it to end"));
  // The update's end (its return to the data stream takes 5 s) came before the service was asked
  // to end.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(g_ZCFwUpdateState.load(), ZC_FW_FAILED);
  EXPECT_FALSE(orvel::platform::IsRunning(service));
}

TEST_F(ZCChainTest, FirmwareUpdateEventsFromAScriptedService) {
  orvel::test::FakeShare share;
  ASSERT_TRUE(share.ok());
  orvel::test::FakeService peer(
      36888, [](const orvel::test::ReceivedPacket& p) -> std::optional<std::string> {
        auto doc = nlohmann::json::parse(p.body, nullptr, false);
        if (doc.is_object() && doc.value("type", "") == "update_firmware" &&
            doc.value("command", "") == "start")
          return std::string(R"({"action_result":"success","code":0,"type":"update_firmware"})");
        return std::string(R"({"action_result":"ok","code":0})");
      });
  ASSERT_TRUE(peer.Listening());
  ZCController bridge;
  ASSERT_TRUE(bridge.Initialize(0, 0, true));
  ZCController::SetFWLDProgCallBack(&Progress);
  ASSERT_TRUE(bridge.InitStartFirmwareUpdate(L"/tmp/fw/left.bin", ZC_DEVICE_LEFT));
  ASSERT_TRUE(bridge.IsRunningFirmwareUpdate());
  auto last = peer.Received().back();
  EXPECT_EQ(
      last.body,
      R"({"type":"update_firmware","command":"start","device_type":1,"path":"/tmp/fw/left.bin"})");

  for (double p : {0.1, 0.5, 1.0}) {
    peer.SendPacket(257, 0,
                    nlohmann::json{{"type", "update_firmware"},
                                   {"state", p < 1 ? "updating" : "over"},
                                   {"result", p < 1 ? "" : "success"},
                                   {"percent", p}}
                        .dump());
  }
  ASSERT_TRUE(WaitFor([] { return g_ZCFwUpdateState.load() == ZC_FW_SUCCEEDED; }, 15000));
  {
    std::lock_guard<std::mutex> lock(gProgressMutex);
    EXPECT_EQ(gProgress, (std::vector<int>{10, 50, 100}));
  }
  EXPECT_TRUE(bridge.IsSucceededFirmwareUpdate());
  bridge.Close();
  ZCController::SetFWLDProgCallBack(nullptr);
}

}  // namespace
