// Controller manager library against a scripted service on 127.0.0.1 and its share.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "grip_manager/client_manager.h"
#include "grip_manager/controller_manager.h"
#include "grip_manager/local_socket_client.h"
#include "grip_manager/tamo_controller_client.h"
#include "platform/clock.h"
#include "service_common/async_logger.h"
#include "tests/common/test_env.h"
#include "tests/manager/fake_service.h"

namespace {

using orvel::test::FakeService;
using orvel::test::FakeShare;
using orvel::test::ReceivedPacket;
using orvel::test::WaitFor;

constexpr uint64_t kDemoId = 0xF867933C4CAB76FDull;

// A bare listener on 127.0.0.1 whose accepted connections the test controls directly.
class BareListener {
 public:
  explicit BareListener(int port) : fd_(orvel::test::ListenOnLoopback(port, 8)) {}
  ~BareListener() {
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // A connection waiting to be accepted (or -1 after `timeoutMs`).
  int Accept(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }

 private:
  int fd_ = -1;
  std::vector<int> accepted_;
};

TEST(ManagerSocket, StopReturnsWhileTheServiceHoldsTheConnectionSilently) {
  orvel::test::ReservedPort reserved;
  const int port = reserved.port();
  BareListener listener(port);
  ASSERT_TRUE(listener.ok());
  tamo::LocalSocketClient client("127.0.0.1", port, [](const char*, unsigned long long) {});
  client.EnableReceive(true);
  ASSERT_GE(listener.Accept(15000), 0);
  ASSERT_TRUE(WaitFor([&] { return client.IsConnected(); }, 15000));
  // The receive thread is blocked in a receive that the silent peer never satisfies.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto stopped = std::async(std::launch::async, [&] { client.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(client.IsConnected());
}

TEST(ManagerSocket, SendingToAClosedPeerMarksTheLinkDownWithoutKillingTheHost) {
  orvel::test::ReservedPort reserved;
  const int port = reserved.port();
  BareListener listener(port);
  ASSERT_TRUE(listener.ok());
  // Reception stays off, so only the sends can find out that the peer has gone.
  tamo::LocalSocketClient client("127.0.0.1", port, [](const char*, unsigned long long) {});
  const int first = listener.Accept(15000);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(WaitFor([&] { return client.IsConnected(); }, 15000));
  ::close(first);
  // Sends into the closed connection fail (a broken pipe, not a signal); the link is marked down
  // and the receive thread connects again.
  const std::vector<char> packet = tamo::BuildPacket(5, 1, "{}", 2);
  int again = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        client.Send(packet.data(), static_cast<int>(packet.size()));
        again = listener.Accept(10);
        return again >= 0;
      },
      10000));
  ASSERT_TRUE(WaitFor([&] { return client.IsConnected(); }, 15000));
  client.Stop();
}

TEST(ManagerInitialize, NeedsALiveServiceShareThenSucceedsOnce) {
  orvel::test::ReservedPort nobody;
  tamo::ClientManager::Instance().SetServicePort(nobody.port());
  ZC::ControllerManager* m = zc_get_controler_manager("controller_demo");
  EXPECT_FALSE(m->Initialize(nullptr, 0, 0, ""));  // nothing there

  {
    // A share left behind by a service that is gone: nobody holds its lock.
    FakeShare stale;
    ASSERT_TRUE(stale.ok());
    stale.ReleaseLock();
    EXPECT_FALSE(m->Initialize(nullptr, 0, 0, ""));
  }
  FakeShare share;
  ASSERT_TRUE(share.ok());
  EXPECT_TRUE(m->Initialize(nullptr, 0, 0, ""));
  share.ReleaseLock();
  EXPECT_TRUE(m->Initialize(nullptr, 0, 0, ""));  // once initialised, always true
}

class ManagerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(share_.ok());
    tamo::ClientManager::Instance().SetServicePort(port_);
    manager_ = zc_get_controler_manager("controller_demo");
    ASSERT_TRUE(manager_->Initialize(
        [this](ZC::ControllerEvent e, const char* data, int len) {
          std::lock_guard<std::mutex> lock(eventsMutex_);
          events_.push_back({e, std::string(data, len)});
        },
        0, 0, ""));
  }
  bool WaitConnected(FakeService& service, int accepted = 1) {
    // Both ends: the client drops what it is asked to send until its side of the link is up.
    return WaitFor(
        [&] {
          return service.Accepted() >= accepted && service.Connected() &&
                 tamo::ClientManager::Instance().IsConnected();
        },
        15000);
  }
  std::vector<std::pair<int, std::string>> Events() {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    return events_;
  }

  orvel::test::ReservedPort reserved_;
  const int port_ = reserved_.port();
  FakeShare share_;
  ZC::ControllerManager* manager_ = nullptr;
  std::mutex eventsMutex_;
  std::vector<std::pair<int, std::string>> events_;
};

TEST_F(ManagerLinkTest, EveryActionTypeRoundTripsWithTheCallersText) {
  FakeService service(port_, orvel::test::EchoReply);
  ASSERT_TRUE(service.Listening());
  ASSERT_TRUE(WaitConnected(service));
  const std::pair<const char*, int> types[] = {{"sdk_version", 1},
                                               {"device_info", 2},
                                               {"pair_controller", 3},
                                               {"update_firmware", 4},
                                               {"pause", 5},
                                               {"resume", 6},
                                               {"start_offline_test", 8},
                                               {"stop_offline_test", 9},
                                               {"query_pair_state", 10},
                                               {"camera_parameter", 11},
                                               {"save_offline_data", 12},
                                               {"end_save_offline_data", 13},
                                               {"start_imu_lost_analyze", 14},
                                               {"stop_imu_lost_analyze", 15},
                                               {"test_start_camera_data", 16},
                                               {"test_stop_camera_data", 17},
                                               {"enable_debug_log", 18},
                                               {"disable_debug_log", 19},
                                               {"read_vdd_voltage", 20}};
  for (const auto& [type, number] : types) {
    // Member order and spacing of the caller's text travel unchanged.
    std::string text = std::string("{ \"type\": \"") + type + "\", \"a\": 1 }";
    EXPECT_EQ(manager_->Action(text), "{\"action_result\":\"success\",\"code\":0,\"command\":" +
                                          std::to_string(number) + "}");
    auto last = service.Received().back();
    EXPECT_EQ(last.command, number);
    EXPECT_EQ(last.requestId, kDemoId);
    EXPECT_EQ(last.body, text);
  }
}

TEST_F(ManagerLinkTest, HapticsArePostedWithoutWaiting) {
  FakeService service(port_);  // answers nothing
  ASSERT_TRUE(WaitConnected(service));
  const std::string text = R"({"type":"haptic_with_args","device_type":2})";
  EXPECT_EQ(manager_->Action(text), "{}");
  EXPECT_TRUE(manager_->HapticWithArgs(1, 0.25f, 160.0f, 0.5f));
  ASSERT_TRUE(WaitFor([&] { return service.ReceivedCount() == 2; }, 10000));
  auto got = service.Received();
  EXPECT_EQ(got[0].command, 7);
  EXPECT_EQ(got[0].body, text);
  EXPECT_EQ(got[1].command, 7);
  EXPECT_EQ(
      got[1].body,
      R"({"amplitude":0.5,"device_type":1,"duration":0.25,"frequency":160.0,"type":"vibration"})");
}

TEST_F(ManagerLinkTest, SilentServiceGivesTheTimeoutReplyAfterTheDeadline) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  FakeService service(port_);
  ASSERT_TRUE(WaitConnected(service));
  auto pending = std::async(std::launch::async, [&] {
    return manager_->Action(std::string(R"({"type":"read_vdd_voltage"})"));
  });
  ASSERT_TRUE(WaitFor([&] { return service.ReceivedCount() == 1; }, 10000));
  clock.Advance(3'700'000'000);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.Advance(100'000'000);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get(),
            R"({"action_result":"command timeout","code":-1,"command":"","type":"unknown"})");
}

TEST_F(ManagerLinkTest, RepliesAreMatchedByClientIdAndRequestNumber) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  FakeService service(port_);
  ASSERT_TRUE(WaitConnected(service));

  // A pause request times out; its late reply arrives while nothing of that number waits.
  auto first = std::async(std::launch::async,
                          [&] { return manager_->Action(std::string(R"({"type":"pause"})")); });
  ASSERT_TRUE(WaitFor([&] { return service.ReceivedCount() == 1; }, 10000));
  clock.Advance(3'800'000'000);
  EXPECT_EQ(first.get(),
            R"({"action_result":"command timeout","code":-1,"command":"","type":"pause"})");
  service.SendPacket(5, kDemoId, R"({"late":1})");
  service.SendPacket(257, 0, "{}");  // once this event is in, the late reply has been handled
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 1; }, 10000));

  // A reply for another client id changes nothing; the next pause gets the right reply.
  auto second = std::async(std::launch::async,
                           [&] { return manager_->Action(std::string(R"({"type":"pause"})")); });
  ASSERT_TRUE(WaitFor([&] { return service.ReceivedCount() == 2; }, 10000));
  service.SendPacket(5, 12345, R"({"other":1})");
  service.SendPacket(5, kDemoId, R"({"answer":2})");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), R"({"answer":2})");

  // A late reply is taken by a new request with the same number (replies carry no other key).
  auto third = std::async(std::launch::async,
                          [&] { return manager_->Action(std::string(R"({"type":"pause"})")); });
  ASSERT_TRUE(WaitFor([&] { return service.ReceivedCount() == 3; }, 10000));
  service.SendPacket(5, kDemoId, R"({"stale":3})");
  EXPECT_EQ(third.get(), R"({"stale":3})");
}

TEST_F(ManagerLinkTest, EventsReachEveryClientWithACallbackOnce) {
  ZC::ControllerManager* second = zc_get_controler_manager("second");
  std::atomic<int> secondCalls{0};
  ASSERT_TRUE(second->Initialize(
      [&](ZC::ControllerEvent e, const char*, int len) {
        if (e == ZC::kEventActionResult && len == 19) ++secondCalls;
      },
      0, 0, ""));
  zc_get_controler_manager("no_callback");  // never initialised: no callback, no delivery

  FakeService service(port_);
  ASSERT_TRUE(WaitConnected(service));
  // The body travels without a terminator; garbage and a bad length are skipped.
  std::vector<uint8_t> noise = {0x18, 0x0b, 0x0d, 0x00, 0x05, 0x00, 0x00, 0x00, 1,  2,  3,  4,
                                5,    6,    7,    8,    9,    10,   11,   12,   13, 14, 15, 16};
  service.SendRaw(noise);
  service.SendPacket(257, 0,
                     R"({"type":"pair_ok"})"
                     "x");
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 1 && secondCalls == 1; }, 10000));
  EXPECT_EQ(Events()[0].first, 257);
  EXPECT_EQ(Events()[0].second, R"({"type":"pair_ok"}x)");
  service.SendPacket(258, 99, R"({"type":"device_state_changed"})");
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 2; }, 10000));
  EXPECT_EQ(Events()[1].first, 258);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_EQ(secondCalls.load(), 1);
}

// A burst of 10,000 events while requests go back and forth: every event reaches the callback
// once and in order, every request gets its own reply, and the log holds every line of it in
// order. The service sends the events in runs of 500 and waits for each run to be delivered and
// the log queue to fall under half its size, so the logger's overflow rule never comes into play.
TEST_F(ManagerLinkTest, BurstOfEventsAndRepliesArriveInOrderAndAreLogged) {
  const std::string logPath = orvel::test::MakeTempSubdir("burst") + "/ctrl_mgr_client.log";
  auto& logger = tamo::AsyncFileLogger::Instance();
  ASSERT_TRUE(logger.Flush(10000));
  logger.SetFile(logPath);
  FakeService service(port_, orvel::test::EchoReply);
  ASSERT_TRUE(WaitConnected(service));

  constexpr int kEvents = 10000, kRun = 500, kRequests = 300;
  std::atomic<bool> sending{true};
  std::atomic<bool> paced{true};
  std::thread events([&] {
    for (int i = 0; i < kEvents && paced; ++i) {
      service.SendPacket(258, 0, "{\"n\":" + std::to_string(i) + "}");
      if ((i + 1) % kRun == 0) {
        paced = WaitFor(
            [&] {
              return Events().size() >= size_t(i + 1) &&
                     logger.QueuedCount() < tamo::AsyncFileLogger::kMaxQueued / 2;
            },
            30000);
      }
    }
    sending = false;
  });
  const char* types[] = {"pause", "resume", "query_pair_state"};
  const int numbers[] = {5, 6, 10};
  std::vector<int> asked;
  int wrong = 0;
  for (int r = 0; r < kRequests || sending; ++r) {
    const int k = r % 3;
    asked.push_back(numbers[k]);
    const std::string reply = manager_->Action(std::string("{\"type\":\"") + types[k] + "\"}");
    if (reply !=
        "{\"action_result\":\"success\",\"code\":0,\"command\":" + std::to_string(numbers[k]) + "}")
      ++wrong;
  }
  events.join();
  ASSERT_TRUE(paced);
  EXPECT_EQ(wrong, 0);

  ASSERT_TRUE(WaitFor([&] { return Events().size() >= size_t(kEvents); }, 30000));
  const auto got = Events();
  ASSERT_EQ(got.size(), size_t(kEvents));
  int outOfOrder = 0;
  for (int i = 0; i < kEvents; ++i)
    outOfOrder += got[i].first != 258 || got[i].second != "{\"n\":" + std::to_string(i) + "}";
  EXPECT_EQ(outOfOrder, 0);

  // The log: one event line per event in order, one result line per request in order.
  ASSERT_TRUE(logger.Flush(30000));
  std::ifstream in(logPath);
  std::vector<int> loggedEvents, loggedReplies;
  const std::string eventTag = "ctrl_mgr error:AddEvent event=258, data={\"n\":";
  const std::string replyTag =
      "cli_mgr debug:t_request result = {\"action_result\":\"success\",\"code\":0,\"command\":";
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 24) continue;
    const std::string text = line.substr(24);  // after the time prefix
    if (text.rfind(eventTag, 0) == 0)
      loggedEvents.push_back(std::stoi(text.substr(eventTag.size())));
    if (text.rfind(replyTag, 0) == 0)
      loggedReplies.push_back(std::stoi(text.substr(replyTag.size())));
  }
  ASSERT_EQ(loggedEvents.size(), size_t(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(loggedEvents[i], i);
  EXPECT_EQ(loggedReplies, asked);
}

TEST_F(ManagerLinkTest, ServiceRestartTimesOutThenReconnectsKeepingTheCallback) {
  auto service = std::make_unique<FakeService>(port_, orvel::test::EchoReply);
  ASSERT_TRUE(WaitConnected(*service));
  EXPECT_NE(manager_->Action(std::string(R"({"type":"resume"})")).find("success"),
            std::string::npos);

  service.reset();  // the service goes away
  orvel::platform::TestClock clock;
  {
    orvel::platform::ScopedClock scoped(clock);
    auto during = std::async(std::launch::async,
                             [&] { return manager_->Action(std::string(R"({"type":"pause"})")); });
    // The request may not have started yet: move time on until it gives up.
    ASSERT_TRUE(WaitFor(
        [&] {
          clock.Advance(3'800'000'000);
          return during.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
        },
        10000));
    EXPECT_NE(during.get().find("command timeout"), std::string::npos);
  }

  FakeService restarted(port_, orvel::test::EchoReply);
  ASSERT_TRUE(restarted.Listening());
  ASSERT_TRUE(WaitConnected(restarted));  // the library reconnects by itself
  EXPECT_NE(manager_->Action(std::string(R"({"type":"resume"})")).find("success"),
            std::string::npos);
  restarted.SendPacket(258, 0, "{}");
  EXPECT_TRUE(WaitFor([&] { return !Events().empty(); }, 10000));
}

}  // namespace
