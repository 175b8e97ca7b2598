// Firmware update through the service: a client on loopback TCP asks for the update of the
// receiver and both controllers of the simulated receiver, follows its events to the end and
// reads the new versions through device_info.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/clock.h"
#include "protocol/firmware_update_messages.h"
#include "service/controller_service.h"
#include "sim/radio_receiver.h"
#include "tests/common/skip_long_waits_clock.h"
#include "tests/common/test_env.h"
#include "tests/service/tcp_client.h"

namespace tamo {
namespace {

using Json = nlohmann::json;
using orvel::test::WaitFor;
using test::TcpClient;

// Runs firmware updates end to end: a ControllerService works on a simulated receiver below a
// temporary sysfs root, and a TCP client in the same process gives the orders. SetUp plugs the
// receiver and enters a prepared working directory before the service starts, then waits until
// data flows. A test writes an image with PutImage, starts the update through Ask, collects events
// with FollowUpdate until the final one, and polls SoftwareVersion for the result. Replies and
// events share one connection, so the client must be read from one place at a time.
class ServiceUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORVEL_SYSFS_ROOT", root_.c_str(), 1);
    ASSERT_TRUE(receiver_.Plug());
    const std::string cwd = orvel::test::MakeTempSubdir("update_cwd");
    orvel::test::PutEngineCalibration(cwd);
    // The working directory belongs to the whole process, so the relative image paths sent to the
    // service resolve to the files that PutImage writes.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    ASSERT_EQ(mkdir("hmd_firmwares", 0755), 0);
    ControllerService::Options options;
    // Port 0 lets the system choose a free port; the client asks the service which one it got.
    options.port = 0;
    // The service gets only a pointer to the fixture's manager, so the manager must outlive it.
    options.updateManager = &manager_;
    service_ = std::make_unique<ControllerService>(options);
    ASSERT_TRUE(service_->Initialize());
    client_ = std::make_unique<TcpClient>("127.0.0.1", service_->Port());
    ASSERT_TRUE(client_->Connected());
    ASSERT_TRUE(WaitFor([&] { return service_->Protocol().DataFlowStarted(); }, 15000));
  }
  void TearDown() override {
    client_.reset();
    // The service goes before the manager is shut down, as it was given a pointer to it.
    service_.reset();
    manager_.Shutdown();
    unsetenv("ORVEL_SYSFS_ROOT");
  }

  std::string PutImage(const std::vector<uint8_t>& image, const char* stem) {
    char name[80];
    // The image's checksum goes into the name as four upper-case hex digits: a checksum of 0x0A3F
    // with stem FP_receiver gives hmd_firmwares/FP_receiver_0A3F.bin. The longest stem used here
    // needs 42 characters, well within the buffer.
    std::snprintf(name, sizeof name, "hmd_firmwares/%s_%04X.bin", stem,
                  unsigned(fwupdate::Crc16Kermit(image)));
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return name;
  }
  Json Ask(uint32_t command, const Json& body) {
    // A fresh id for each request lets the client match the answer to it. Without an answer in
    // time the result is a null Json.
    auto reply = client_->Request(command, ++id_, body.dump());
    if (!reply) return Json();
    return Json::parse(reply->body);
  }
  // Events of the update up to its final one.
  std::vector<Json> FollowUpdate() {
    std::vector<Json> events;
    for (;;) {
      // The 20 s limit applies to each packet, not to the whole update. On a timeout the events so
      // far are returned, and the caller notices that the last one reports no success.
      auto p = client_->Read(20000);
      if (!p) return events;
      if (p->command != 257) continue;
      events.push_back(Json::parse(p->body));
      if (events.back()["state"] == "over") return events;
    }
  }
  std::string SoftwareVersion(int device) {
    const Json reply = Ask(2, {{"device_type", device}});
    // An answer without the field gives an empty string, which matches no expected version, so a
    // polling caller tries again.
    return reply.value("software_version", std::string());
  }

  // Declaration order matters: members are built downwards and destroyed upwards, so the clock is
  // in place before the simulator and the service exist and stays until they are gone.
  orvel::test::SkipLongWaitsClock clock_;
  orvel::platform::ScopedClock scoped_{clock_};
  const std::string root_ = orvel::test::MakeTempSubdir("update_sysfs");
  orvel::sim::FakeSysfs sysfs_{root_};
  orvel::sim::SimRadioReceiver receiver_{sysfs_};
  FirmwareUpdateManager manager_;
  std::unique_ptr<ControllerService> service_;
  std::unique_ptr<TcpClient> client_;
  uint64_t id_ = 0;
};

TEST_F(ServiceUpdate, ReceiverAndBothControllersReportTheirNewVersions) {
  using orvel::sim::RadioReceiverModel;
  struct Target {
    int device;
    const char* stem;
    std::array<uint8_t, 3> version;
    const char* text;
  };
  const Target targets[] = {{0, "FP_receiver", {9, 1, 2}, "9.1.2"},
                            {1, "ControllerApp_left", {8, 3, 4}, "8.3.4"},
                            {2, "ControllerApp_right", {7, 5, 6}, "7.5.6"}};
  for (const Target& t : targets) {
    SCOPED_TRACE(t.device);
    // The previous round ends on its "over" event, which need not mean that the manager is idle
    // yet.
    ASSERT_TRUE(WaitFor([&] { return !manager_.IsUpdating(); }, 15000));
    const std::string path =
        PutImage(RadioReceiverModel::MakeFirmwareImage(t.version, 700), t.stem);
    const Json reply = Ask(4, {{"command", "start"}, {"device_type", t.device}, {"path", path}});
    EXPECT_EQ(reply["code"], 0) << reply.dump();
    // Stopping mid-update is refused, and the update goes on.
    const Json stop = Ask(4, {{"command", "stop"}});
    EXPECT_EQ(stop["code"], -1);
    EXPECT_EQ(stop["action_result"], "firmware update in progress");

    const std::vector<Json> events = FollowUpdate();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["state"], "start");
    EXPECT_EQ(events.back()["result"], "success") << events.back().dump();
    for (const Json& e : events) {
      EXPECT_EQ(e["type"], "update_firmware");
      EXPECT_EQ(e["device_type"], t.device);
    }
    // Polled, since the device may report its new version only some time after the final event.
    ASSERT_TRUE(WaitFor([&] { return SoftwareVersion(t.device) == t.text; }, 15000))
        << SoftwareVersion(t.device);
  }
  // Idle again: "stop" answers success.
  EXPECT_TRUE(WaitFor([&] { return !manager_.IsUpdating(); }, 15000));
  EXPECT_EQ(Ask(4, {{"command", "stop"}})["code"], 0);
}

}  // namespace
}  // namespace tamo
