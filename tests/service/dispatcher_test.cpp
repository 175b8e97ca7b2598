// The command dispatcher over real loopback TCP, with the service talking to the simulated radio
// receiver: every request type, its exact reply, events, and malformed input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/controller_service.h"
#include "sim/radio_receiver.h"
#include "tests/common/test_env.h"
#include "tests/service/tcp_client.h"

namespace tamo {
namespace {

using Json = nlohmann::json;
using orvel::test::WaitFor;
using test::TcpClient;

// Runs the controller service in the test process against a simulated receiver and drives it
// through a TCP client. Each test gets its own simulator, service and connection. Requests go out
// through Ask, which checks command and id and hands back the body text, while Event picks
// unsolicited packets from the same connection. The tests compare what the client receives with
// the service's status block and with the simulated receiver's model, which they read directly.
// Work that the service does in the background is awaited with WaitFor, not assumed finished.
class Dispatcher : public ::testing::Test {
 protected:
  // Order matters: the sysfs root, the plugged receiver and the calibration folder must all be in
  // place before the service initializes. The final wait, up to 20 s, means test bodies begin with
  // data already flowing. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    root_ = orvel::test::MakeTempSubdir("sysfs");
    setenv("ORVEL_SYSFS_ROOT", root_.c_str(), 1);
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(root_);
    receiver_ = std::make_unique<orvel::sim::SimRadioReceiver>(*sysfs_);
    ASSERT_TRUE(receiver_->Plug());
    // The engine starts from the calibration in the working folder.
    const std::string cwd = orvel::test::MakeTempSubdir("cwd");
    orvel::test::PutEngineCalibration(cwd);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    service_ = std::make_unique<ControllerService>(ControllerService::Options{0, true, true});
    ASSERT_TRUE(service_->Initialize());
    client_ = std::make_unique<TcpClient>("127.0.0.1", service_->Port());
    ASSERT_TRUE(client_->Connected());
    ASSERT_TRUE(WaitFor([&] { return service_->Protocol().DataFlowStarted(); }, 20000));
  }
  // Takes things down in the reverse order of their use: the client goes before the service, and
  // the service before the receiver it talks to. Resetting a pointer that SetUp did not reach is
  // harmless.
  void TearDown() override {
    client_.reset();
    service_.reset();
    receiver_.reset();
    unsetenv("ORVEL_SYSFS_ROOT");
  }
  // Sends one request under a fresh id, the first being 101, and waits for its reply. The reply
  // carries only the low 16 bits of the command, so 0x10005 comes back as 5. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value; a lost reply becomes a text
  // that matches no expected body.
  std::string Ask(uint32_t command, const std::string& body) {
    auto reply = client_->Request(command, ++id_, body);
    if (!reply) return "<no reply>";
    EXPECT_EQ(reply->command, command & 0xFFFF);
    EXPECT_EQ(reply->requestId, id_);
    return reply->body;
  }
  // The next event with this command, skipping others.
  std::optional<Json> Event(uint32_t command, int timeoutMs = 10000) {
    // The timeout applies to each read, so unrelated packets prolong the total wait. Packets
    // skipped here are discarded and cannot be found by a later call.
    for (;;) {
      auto p = client_->Read(timeoutMs);
      if (!p) return std::nullopt;
      if (p->command == command) return Json::parse(p->body);
    }
  }

  std::string root_;
  // Declared before receiver_, which is built on it, so that it is also destroyed after it.
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  std::unique_ptr<orvel::sim::SimRadioReceiver> receiver_;
  std::unique_ptr<ControllerService> service_;
  std::unique_ptr<TcpClient> client_;
  uint64_t id_ = 100;
};

TEST_F(Dispatcher, EveryRequestGetsItsReply) {
  auto* status = service_->Status();
  // Replies are compared as exact text, including key order and spelling. Two refusals differ:
  // device type 7 is a usable number but an invalid type, while the string "1" is not converted
  // and counts as missing. The rows share one service and run in order, so a state set by one row
  // is still there for the next.
  struct Case {
    uint32_t command;
    const char* body;
    const char* reply;
  } cases[] = {
      {1, "{}",
       R"({"action_result":"success","code":0,"type":"sdk_version","version_name":"V1.0.28"})"},
      {2, R"({"device_type":7})",
       R"({"action_result":"Invalid device type","code":-1,"type":"device_info"})"},
      {2, R"({"device_type":"1"})",
       R"({"action_result":"Missing parameter","code":-1,"type":"device_info"})"},
      // Numbers outside the member's range are missing, not converted.
      {2, R"({"device_type":1e19})",
       R"({"action_result":"Missing parameter","code":-1,"type":"device_info"})"},
      {2, R"({"device_type":18446744073709551615})",
       R"({"action_result":"Missing parameter","code":-1,"type":"device_info"})"},
      {2, R"({"device_type":-1e300})",
       R"({"action_result":"Missing parameter","code":-1,"type":"device_info"})"},
      {3, R"({"command":"bogus"})",
       R"({"action_result":"Invalid command!","code":-1,"command":"bogus","type":"pair_controller"})"},
      {3, R"({})",
       R"({"action_result":"Invalid command!","code":-1,"command":"","type":"pair_controller"})"},
      {4, R"({"command":"stop"})",
       R"({"action_result":"success","code":0,"command":"stop","type":"update_firmware"})"},
      {4, R"({"command":"start","device_type":0,"path":"hmd_firmwares/ControllerApp_1234.bin"})",
       R"({"action_result":"start update failed","code":-1,"command":"start","type":"update_firmware"})"},
      {4, R"({"command":"start"})",
       R"({"action_result":"Missing parameter","code":-1,"type":"update_firmware"})"},
      {4, R"({"command":"halt"})",
       R"({"action_result":"nknown cmd","code":-1,"command":"halt","type":"update_firmware"})"},
      {5, "{}", R"({"action_result":"success","code":0,"type":"pause"})"},
      {6, "{}", R"({"action_result":"success","code":0,"type":"resume"})"},
      {8, "{}", R"({"action_result":"success","code":0,"type":"start_offline_test"})"},
      {9, "{}", R"({"action_result":"success","code":0,"type":"stop_offline_test"})"},
      {11, R"({"exposure":1})",
       R"({"action_result":"success","code":0,"type":"camera_parameter"})"},
      {12, "{}", R"({"action_result":"success","code":0,"type":"save_offline_data"})"},
      {13, "{}", R"({"action_result":"success","code":0,"type":"end_save_offline_data"})"},
      {14, "{}", R"({"action_result":"success","code":0,"type":"start_imu_lost_analyze"})"},
      {16, "{}", R"({"action_result":"success","code":0,"type":"test_start_camera_data"})"},
      {17, "{}", R"({"action_result":"success","code":0,"type":"test_stop_camera_data"})"},
      {16, "{}", R"({"action_result":"success","code":0,"type":"test_start_camera_data"})"},
      {18, "{}", R"({"action_result":"success","code":0,"type":"enable_debug_log"})"},
      {19, "{}", R"({"action_result":"success","code":0,"type":"disable_debug_log"})"},
      {20, "{}", R"({"action_result":"success","code":0,"type":"read_vdd_voltage"})"},
      {21, "{}", R"({"action_result":"invalid request","code":-1,"type":"unknown"})"},
      {0x10005, "{}", R"({"action_result":"success","code":0,"type":"pause"})"},
      {6, "not json", R"({"action_result":"Missing parameter","code":-1,"type":"resume"})"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed command and body identify
  // the row that failed.
  for (const auto& c : cases)
    EXPECT_EQ(Ask(c.command, c.body), c.reply) << c.command << " " << c.body;

  // Header only: no body.
  auto bare = BuildPacket(5, 9, nullptr, 0);
  // Command 5 succeeds with "{}" in the table, so an absent body is not the same as an empty
  // object.
  ASSERT_TRUE(client_->SendRaw(bare));
  auto r = client_->ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"action_result":"Missing parameter","code":-1,"type":"pause"})");

  // Status and flags the requests set.
  Ask(5, "{}");
  // Read without waiting, so the service has to store the flag before it sends the reply. The same
  // holds for the test control byte below.
  EXPECT_EQ(StatusLoad(status, &ServiceSystemInfo::paused), 1);
  Ask(6, "{}");
  EXPECT_EQ(StatusLoad(status, &ServiceSystemInfo::paused), 0);
  Ask(17, "{}");
  // Seeing 1 and then 0 shows that both commands write the byte, whatever value the table left in
  // it.
  EXPECT_EQ(service_->Share().GetPointer(kShareTypeTestControl)[0], 1);
  Ask(16, "{}");
  EXPECT_EQ(service_->Share().GetPointer(kShareTypeTestControl)[0], 0);

  // Haptics get no reply at all: the next packet is the reply to the following request.
  ASSERT_TRUE(
      client_->Send(7, 500, R"({"device_type":1,"duration":20,"frequency":160,"amplitude":0.5})"));
  ASSERT_TRUE(client_->Send(7, 501, R"({"device_type":1})"));  // incomplete: dropped
  // The largest float is about 3.4e38, so 1e39 fits a double but not the amplitude.
  ASSERT_TRUE(client_->Send(
      7, 503,
      R"({"device_type":1,"duration":20,"frequency":160,"amplitude":1e39})"));  // no float: dropped
  r = client_->Request(11, 502, "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requestId, 502u);
  // Request 500 is the only complete one. With no reply to wait for, its arrival has to be polled
  // for in the receiver's model.
  ASSERT_TRUE(WaitFor([&] { return receiver_->Model().CommandCount(0x1001) >= 1; }, 10000));

  // Loss analysis and device information carry the receiver's figures.
  Json loss = Json::parse(Ask(15, "{}"));
  EXPECT_EQ(loss["code"], 0);
  EXPECT_TRUE(loss["left_lost_rate"].is_number() && loss["right_lost_rate"].is_number());
  // Device information may arrive later than the data flow SetUp waited for, and the enable check
  // below needs it.
  ASSERT_TRUE(WaitFor([&] { return service_->Protocol().GetDeviceInfo(1).enable == 1; }, 20000));
  Json info = Json::parse(Ask(2, R"({"device_type":1})"));
  EXPECT_EQ(info["code"], 0);
  EXPECT_EQ(info["device_type"], 1);
  // The expected values come from the service's own record instead of literals, so the test does
  // not depend on the simulator's version and serial texts.
  const TvrDeviceInfo record = service_->Protocol().GetDeviceInfo(1);
  EXPECT_EQ(info["software_version"], std::string(record.software_version));
  EXPECT_EQ(info["hardware_version"], std::string(record.hardware_version));
  EXPECT_EQ(info["sn"], std::string(record.sn));
  EXPECT_EQ(info["device_id"], record.device_id);
  EXPECT_EQ(info["enable"], 1);
  // Bits above the low 16 do not change the request: 0x10002 is answered as command 2. Type 256 is
  // accepted, unlike 7 in the table.
  Json aux = Json::parse(Ask(0x10002, R"({"device_type":256})"));
  EXPECT_EQ(aux["code"], 0);
  EXPECT_EQ(aux["device_type"], 256);
}

TEST_F(Dispatcher, PairingReportsEachControllerOnceThenCompletion) {
  auto* status = service_->Status();
  EXPECT_EQ(Ask(3, R"({"command":"start"})"),
            R"({"action_result":"success","code":0,"command":"start","type":"pair_controller"})");
  int pairing = 0;
  bool complete = false;
  // Runs until a result other than "pairing" arrives. Such a result must equal the completion
  // text, so a failed pairing is reported and still ends the loop; silence ends the test through
  // the ASSERT.
  while (!complete) {
    auto e = Event(257, 10000);
    ASSERT_TRUE(e);
    if ((*e)["result"] == "pairing") {
      ++pairing;
      // Only the start of the text is compared, which leaves the device type open. dump() writes
      // keys in sorted order, so this checks the content and not the order in which the keys were
      // sent.
      EXPECT_EQ(e->dump().find(R"({"action_result":"success","device_type":)"), 0u);
    } else {
      EXPECT_EQ(e->dump(),
                R"({"left_state":1,"result":"complete","right_state":1,"type":"pair_controller"})");
      complete = true;
    }
  }
  EXPECT_EQ(pairing, 2);
  // No wait here: both paired bytes must be stored before the completion event goes out.
  EXPECT_EQ(StatusLoad(status, &ServiceSystemInfo::leftPaired), 1);
  EXPECT_EQ(StatusLoad(status, &ServiceSystemInfo::rightPaired), 1);
  Json pairState = Json::parse(Ask(10, "{}"));
  EXPECT_EQ(pairState["code"], 0);
  EXPECT_EQ(pairState["state"], 3);
  // is_pair is false although both controllers are paired, so it must not be read as "controllers
  // are paired"; state 3 says that.
  EXPECT_EQ(pairState["is_pair"], false);
  // Both commands are still accepted after pairing has completed by itself; only their replies are
  // checked.
  EXPECT_EQ(
      Ask(3, R"({"command":"complete"})"),
      R"({"action_result":"success","code":0,"command":"complete","type":"pair_controller"})");
  EXPECT_EQ(Ask(3, R"({"command":"clear"})"),
            R"({"action_result":"success","code":0,"command":"clear","type":"pair_controller"})");
}

TEST_F(Dispatcher, ControllerStateReachesClientsAndTheStatusBlock) {
  // The simulated controllers stream, so both connect and report their battery.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto* s = service_->Status();
        return StatusLoad(s, &ServiceSystemInfo::leftConnected) == 1 &&
               StatusLoad(s, &ServiceSystemInfo::rightConnected) == 1 &&
               StatusLoad(s, &ServiceSystemInfo::leftBattery) == 80;
      },
      20000));
  // Waiting for 80 first makes 55 a real change. Device 1 is the left controller, as the
  // leftCharging check below shows.
  receiver_->Model().SetBattery(1, 55, true);
  // Events from the other controller, or with the earlier battery level, can come first and are
  // passed over.
  for (;;) {
    auto e = Event(258, 10000);
    ASSERT_TRUE(e);
    if ((*e)["device_type"] == 1 && (*e)["battery"] == 55) {
      EXPECT_EQ((*e)["charging"], true);
      break;
    }
  }
  auto* s = service_->Status();
  EXPECT_EQ(StatusLoad(s, &ServiceSystemInfo::leftCharging), 1);
  // The port name may be filled in later than the controller state, so its first character is
  // polled before the whole path is compared.
  EXPECT_TRUE(WaitFor([&] { return s->portName[0] == '/'; }, 10000));
  EXPECT_EQ(std::string(s->portName), receiver_->DevicePath());
}

// The receiver's pair state reaches the paired bytes; an invalid state leaves them as they are.
TEST_F(Dispatcher, PairStateMapsToThePairedBytes) {
  auto* s = service_->Status();
  auto paired = [&](int left, int right) {
    return WaitFor(
        [&] {
          return StatusLoad(s, &ServiceSystemInfo::leftPaired) == left &&
                 StatusLoad(s, &ServiceSystemInfo::rightPaired) == right;
        },
        15000);  // the receiver is asked on the keep-alive tick, which version queries can delay
  };
  // Bit 0 of the state stands for left and bit 1 for right: 2 gives left 0, right 1. Each row
  // after the first changes at least one byte from the row before, so a leftover value cannot
  // satisfy the wait. The last row leaves both at 1, so a reset to 0 by the invalid state would
  // show.
  const struct {
    uint8_t state;
    int left, right;
  } cases[] = {{1, 1, 0}, {2, 0, 1}, {0, 0, 0}, {3, 1, 1}};
  for (const auto& c : cases) {
    receiver_->Model().SetPairStatus(c.state);
    EXPECT_TRUE(paired(c.left, c.right)) << int(c.state);
  }
  receiver_->Model().SetPairStatus(0xFF);
  // First make sure the service has received the invalid state. That nothing changes afterwards
  // cannot be polled for, hence the fixed sleep before the bytes are read.
  ASSERT_TRUE(WaitFor([&] { return service_->Protocol().PairStatus() == 0xFF; }, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the status thread's next mapping
  EXPECT_EQ(StatusLoad(s, &ServiceSystemInfo::leftPaired), 1);
  EXPECT_EQ(StatusLoad(s, &ServiceSystemInfo::rightPaired), 1);
}

// Garbage, impossible lengths, cut and merged packets: every good request is still answered, in
// order, and a second client's bytes never mix into the first one's packets.
TEST_F(Dispatcher, MalformedStreamsNeverStallTheServer) {
  // Only the request ids are checked below, so a minimal body is enough.
  auto good = [](uint64_t id) {
    const std::string body = "{}";
    return BuildPacket(11, id, body.data(), body.size());
  };
  std::vector<char> stream = {'x', 'y', 'z', 'z', 'y'};
  auto shortLen = good(1);
  const uint32_t tiny = 3;
  // The length sits four bytes into the packet. A claimed 3 is too short for a packet, and
  // 0x7FFFFFFF, about 2 GiB, would leave a server that waits for all of it silent for good.
  std::memcpy(shortLen.data() + 4, &tiny, 4);
  auto hugeLen = good(2);
  const uint32_t huge = 0x7FFFFFFF;
  std::memcpy(hugeLen.data() + 4, &huge, 4);
  // A good packet follows each damaged one, so the server must find its place again twice. Packets
  // 11 and 12 also arrive back to back.
  for (const auto& part : {shortLen, good(10), hugeLen, good(11), good(12)})
    stream.insert(stream.end(), part.begin(), part.end());

  TcpClient other("127.0.0.1", service_->Port());
  ASSERT_TRUE(other.Connected());
  auto otherPacket = good(99);
  // Interleave: the other client sends half a packet between our chunks.
  ASSERT_TRUE(other.SendRaw({otherPacket.begin(), otherPacket.begin() + 10}));
  // Seven-byte steps ignore packet borders: the first chunk holds the five garbage bytes and two
  // bytes of the next packet. The min keeps the last chunk inside the stream.
  for (size_t i = 0; i < stream.size(); i += 7) {
    ASSERT_TRUE(client_->SendRaw(
        {stream.begin() + long(i), stream.begin() + long(std::min(i + 7, stream.size()))}));
  }
  ASSERT_TRUE(other.SendRaw({otherPacket.begin() + 10, otherPacket.end()}));
  // Ids 1 and 2 belong to the damaged packets and must not be answered, so the first reply has to
  // be 10.
  for (uint64_t want : {10u, 11u, 12u}) {
    auto r = client_->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->requestId, want);
  }
  // The half packet waited while the whole other stream was sent, so this reply shows that partial
  // input is kept per connection.
  auto r = other.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requestId, 99u);
}

}  // namespace
}  // namespace tamo
