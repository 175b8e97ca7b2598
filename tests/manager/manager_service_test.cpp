// The controller manager library against the real tracking service with the simulated radio
// receiver: a host process using only the library, every action, image timing, and a service
// that is killed and started again while a client is attached.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "grip_manager/controller_manager.h"
#include "platform/clock.h"
#include "platform/shared_memory.h"
#include "protocol/service_share.h"
#include "tests/manager/service_fixture.h"

namespace {

using orvel::test::WaitFor;

class ManagerServiceTest : public orvel::test::ServiceFixture {
 protected:
  int EventCount(const std::string& needle) {
    std::lock_guard<std::mutex> lock(log_->mutex);
    int n = 0;
    for (auto& e : log_->events) n += e.find(needle) != std::string::npos;
    return n;
  }
  bool Answers(ZC::ControllerManager* m) {
    return m->Action(std::string(R"({"type":"sdk_version"})")).find("command timeout") ==
           std::string::npos;
  }
  // The manager is never deleted and keeps its callback (and its receive thread) past the test,
  // so what the callback writes to must outlive the fixture.
  struct EventLog {
    std::mutex mutex;
    std::vector<std::string> events;
  };
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
};

TEST_F(ManagerServiceTest, HostProcessUsingOnlyTheLibraryPairsReadsAndSubmits) {
  ASSERT_TRUE(StartService());
  orvel::platform::StartOptions o;
  o.path = orvel::test::TestProgram("grip_host");
  pid_t host = orvel::platform::StartProcess(o);
  ASSERT_GT(host, 0);
  int status = -1;
  ASSERT_TRUE(orvel::platform::WaitForExit(host, 60000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(ManagerServiceTest, ActionsImagesAndAServiceRestart) {
  ASSERT_TRUE(StartService());
  ZC::ControllerManager* m = zc_get_controler_manager("controller_demo");
  ASSERT_TRUE(m->Initialize(
      [log = log_](ZC::ControllerEvent e, const char* d, int n) {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->events.push_back(std::to_string(e) + std::string(d, n));
      },
      0, 0, ""));
  ASSERT_TRUE(WaitFor([&] { return Answers(m); }, 20000));

  // Every request the service knows comes back answered (stops follow their starts).
  for (const char* type :
       {"sdk_version", "device_info", "query_pair_state", "camera_parameter", "pause", "resume",
        "start_offline_test", "stop_offline_test", "save_offline_data", "end_save_offline_data",
        "start_imu_lost_analyze", "stop_imu_lost_analyze", "test_stop_camera_data",
        "test_start_camera_data", "enable_debug_log", "disable_debug_log", "read_vdd_voltage",
        "update_firmware"}) {
    const std::string reply = m->Action(std::string("{\"type\":\"") + type + "\"}");
    EXPECT_EQ(reply.find("command timeout"), std::string::npos) << type << ": " << reply;
    EXPECT_NE(reply.find('{'), std::string::npos) << type;
  }
  EXPECT_EQ(m->Action(std::string(R"({"type":"haptic_with_args","device_type":1})")), "{}");

  // Pairing: the controllers come up and the service's events reach the callback.
  m->Action(std::string(R"({"type":"pair_controller","command":"start"})"));
  uint8_t info[139];
  ASSERT_TRUE(WaitFor(
      [&] {
        m->GetSystemInfo(info);
        return info[0] == 1 && info[7] == 1;
      },
      20000));
  ASSERT_TRUE(WaitFor([&] { return EventCount("25") > 0; }, 20000));

  // Frames stamped like the cameras' land in the ring at the host time of their time code.
  auto map =
      orvel::platform::SharedMemory::Map(tamo::kServiceShareName, tamo::kServiceShareTotalSize,
                                         orvel::platform::SharedMemory::Mode::kOpen);
  ASSERT_TRUE(map);
  auto* images = map->As<uint8_t>() + tamo::ShareOffset(tamo::kShareTypeImageInfo);
  std::vector<uint8_t> frame(1280 * 480, 0x11);
  uint64_t lastCounter = 0, submittedAt = 0;
  uint32_t fn = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        submittedAt = orvel::platform::MonotonicNowNs();
        const uint32_t code = uint32_t((submittedAt / 125000) & 0xFFFF);
        frame[613122] = uint8_t(code >> 8);
        frame[613123] = uint8_t(code & 0xFF);
        m->SubmitShortFrameImage(0, frame.data(), 0, 64, 1280, 480, ++fn);
        lastCounter = tamo::SharedLoad<uint64_t>(&tamo::ImageSlotAt(images, 0)->ringCounter);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        return lastCounter >= 3;
      },
      30000));
  tamo::ServiceImageSlot slot;
  memcpy(&slot, tamo::ImageSlotAt(images, int(lastCounter % 10)), sizeof(slot));
  EXPECT_EQ(slot.frameNumber, fn);
  EXPECT_EQ(slot.width, 1280u);
  EXPECT_EQ(slot.exposureNs, 64000u);
  // The service's time base comes from the radio link's clock sync, whose accuracy depends on
  // the machine's load; a wrong base (a missed wrap, a wrong unit) is off by seconds.
  EXPECT_LT(std::llabs(int64_t(slot.exposureStartNs) - int64_t(submittedAt)), 250'000'000);

  // The service dies: requests fail within their time-out, then the client comes back by itself
  // to the restarted service, on the same share and with its callback.
  KillService();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(m->Action(std::string(R"({"type":"pause"})")).find("command timeout"),
            std::string::npos);
  // One reply time-out (3.8 s), not a hang: the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(7000));
  ASSERT_TRUE(StartService()) << ServiceLogTail();
  ASSERT_TRUE(WaitFor([&] { return Answers(m); }, 30000)) << ServiceLogTail();
  const int before = EventCount("");
  m->Action(std::string(R"({"type":"pair_controller","command":"start"})"));
  EXPECT_TRUE(WaitFor(
      [&] {
        m->GetSystemInfo(info);
        return info[0] == 1 && info[7] == 1;
      },
      20000))
      << ServiceLogTail();
  EXPECT_TRUE(WaitFor([&] { return EventCount("") > before; }, 20000));
}

}  // namespace
