// The service object in-process: the IMU gate, the camera-to-host offset filter, raw records and
// their events, heartbeats on the injectable clock, and the worker passes over client records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "service/controller_service.h"
#include "service_common/async_logger.h"
#include "tests/common/test_env.h"
#include "tests/service/tcp_client.h"

namespace tamo {
namespace {

using orvel::platform::ScopedClock;
using orvel::platform::TestClock;

std::string ServiceLog() {
  AsyncFileLogger::Instance().Flush(20000);
  std::ifstream in(std::string(getenv("XDG_STATE_HOME")) + "/ctrl_mrg_service.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine starts from the calibration in the working folder.
    const std::string cwd = orvel::test::MakeTempSubdir("cwd");
    orvel::test::PutEngineCalibration(cwd);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    service_ = std::make_unique<ControllerService>(ControllerService::Options{0, false, false});
    ASSERT_TRUE(service_->Initialize());
    status_ = service_->Status();
  }
  void TearDown() override { service_.reset(); }

  TestClock clock_;
  ScopedClock scoped_{clock_};
  std::unique_ptr<ControllerService> service_;
  ServiceSystemInfo* status_ = nullptr;
};

// One IMU sample through the gate; true when it was accepted (its heartbeat rose).
class ImuGateTest : public ServiceTest {
 protected:
  bool Accepted(uint8_t hand, uint64_t ts, bool offsetKnown = true) {
    clock_.AdvanceMs(4000);  // earlier heartbeats have fallen
    service_->StatusPass();
    if (offsetKnown) StatusStore(status_, &ServiceSystemInfo::receiverToHostNs, uint64_t(1));
    TvrHandImuRawData s{};
    s.hand = hand;
    s.timestampNs = ts;
    service_->OnImuSample(&s);
    service_->StatusPass();
    return StatusLoad(status_, &ServiceSystemInfo::leftImuAlive) +
               StatusLoad(status_, &ServiceSystemInfo::rightImuAlive) ==
           1;
  }
  ServiceTestControl* Control() {
    return reinterpret_cast<ServiceTestControl*>(
        service_->Share().GetPointer(kShareTypeTestControl));
  }
};

TEST_F(ImuGateTest, DropsWhatMustNotReachTheEngine) {
  EXPECT_FALSE(Accepted(1, 1000, /*offsetKnown=*/false));  // no receiver-to-host offset yet
  EXPECT_TRUE(Accepted(1, 1000));
  EXPECT_FALSE(Accepted(1, 1000));  // repeated time
  EXPECT_FALSE(Accepted(1, 999));   // older
  EXPECT_TRUE(Accepted(2, 1000));   // each hand has its own last time
  EXPECT_FALSE(Accepted(3, 5000));  // no such hand
  EXPECT_FALSE(Accepted(0, 5000));
  EXPECT_FALSE(Accepted(255, 5000));

  Control()->suspend = 1;
  EXPECT_FALSE(Accepted(1, 2000));
  Control()->suspend = 0;
  EXPECT_TRUE(Accepted(1, 2000));

  // The resync request costs exactly one sample and is cleared.
  Control()->resyncRequest = 1;
  EXPECT_FALSE(Accepted(1, 3000));
  EXPECT_EQ(Control()->resyncRequest, 0);
  EXPECT_TRUE(Accepted(1, 3000));
}

TEST_F(ImuGateTest, LargeGapsAreLoggedFirstAndThenEveryHundredth) {
  ASSERT_TRUE(Accepted(1, 1000));
  ASSERT_TRUE(Accepted(1, 1000 + 10000000));  // exactly 10 ms: no message
  EXPECT_EQ(Count(ServiceLog(), "left imu data ts diff too large"), 0u);
  uint64_t ts = 1000 + 10000000;
  for (int i = 0; i < 101; ++i) {
    ts += 10000001;
    ASSERT_TRUE(Accepted(1, ts));
  }
  const std::string log = ServiceLog();
  EXPECT_EQ(Count(log, "ctrl_svc info:left imu data ts diff too large: 10 ms"), 2u);  // 1st, 101st
}

TEST_F(ServiceTest, HeartbeatsRiseAndFallWithTheirDeadlines) {
  service_->StatusPass();
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::headPoseAlive), 0);
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::imageAlive), 0);

  auto* head = reinterpret_cast<ServiceHeadPose*>(service_->Share().GetPointer(kShareTypeHeadPose));
  head->timestampNs = 111;
  service_->HeadPosePass();
  service_->StatusPass();
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::headPoseAlive), 1);
  clock_.AdvanceMs(2999);
  service_->HeadPosePass();  // same time stamp: not taken again, the deadline stays
  service_->StatusPass();
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::headPoseAlive), 1);
  clock_.AdvanceMs(1);
  service_->StatusPass();
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::headPoseAlive), 0);

  // While the client suspends data, head poses stay unread.
  auto* control =
      reinterpret_cast<ServiceTestControl*>(service_->Share().GetPointer(kShareTypeTestControl));
  control->suspend = 1;
  head->timestampNs = 222;
  service_->HeadPosePass();
  service_->StatusPass();
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::headPoseAlive), 0);
  control->suspend = 0;
  service_->HeadPosePass();
  service_->StatusPass();
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::headPoseAlive), 1);

  // Images: the newest slot is ring counter mod 10.
  uint8_t* ring = service_->Share().GetPointer(kShareTypeImageInfo);
  EXPECT_EQ(service_->NewestImageSlot(), ImageSlotAt(ring, 0));
  ImageSlotAt(ring, 0)->ringCounter = 9;
  EXPECT_EQ(service_->NewestImageSlot(), ImageSlotAt(ring, 9));
  service_->ImagePass();  // slot 9 carries time 0: nothing new
  service_->StatusPass();
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::imageAlive), 0);
  ServiceImageSlot* slot = ImageSlotAt(ring, 9);
  slot->width = 1280;
  slot->height = 480;
  slot->exposureStartNs = 5000;
  service_->ImagePass();
  service_->StatusPass();
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::imageAlive), 1);
  clock_.AdvanceMs(3200);
  service_->StatusPass();
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::imageAlive), 0);
}

// A client that dies between the start and the end of a record write leaves the record's counter
// odd: no consistent copy can be made, so the record is not taken (and its data is not called
// alive) until a writer completes a write.
TEST_F(ServiceTest, RecordsCaughtMidWriteAreNotTaken) {
  auto* head = reinterpret_cast<ServiceHeadPose*>(service_->Share().GetPointer(kShareTypeHeadPose));
  uint8_t* ring = service_->Share().GetPointer(kShareTypeImageInfo);
  ServiceImageSlot* slot = ImageSlotAt(ring, 0);
  slot->width = 640;
  slot->height = 480;
  auto writeBoth = [&](uint64_t ts) {
    SeqWriteBegin(&head->seq);
    head->timestampNs = ts;
    SeqWriteBegin(&slot->seq);
    slot->exposureStartNs = ts;
  };
  auto endBoth = [&] {
    SeqWriteEnd(&head->seq);
    SeqWriteEnd(&slot->seq);
  };
  auto alive = [&] {
    service_->HeadPosePass();
    service_->ImagePass();
    service_->StatusPass();
    return std::make_pair(StatusLoad(status_, &ServiceSystemInfo::headPoseAlive),
                          StatusLoad(status_, &ServiceSystemInfo::imageAlive));
  };
  writeBoth(111);
  endBoth();
  EXPECT_EQ(alive(), std::make_pair(1, 1));
  clock_.AdvanceMs(3000);  // the heartbeats fall

  // The writer dies in the middle of its next write.
  writeBoth(222);
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(alive(), std::make_pair(0, 0)) << pass;

  // A writer comes back and completes a write: both are taken.
  endBoth();
  EXPECT_EQ(alive(), std::make_pair(1, 1));
}

TEST_F(ServiceTest, StatusLogLineEveryTenSeconds) {
  StatusStore(status_, &ServiceSystemInfo::leftConnected, uint8_t(1));
  StatusStore(status_, &ServiceSystemInfo::rightBattery, int32_t(60));
  StatusStore(status_, &ServiceSystemInfo::rightTrackStatus, int32_t(4));
  StatusStore(status_, &ServiceSystemInfo::imageAlive, int32_t(1));
  StatusStore(status_, &ServiceSystemInfo::cameraToHostNs, uint64_t(123456789012));
  StatusStore(status_, &ServiceSystemInfo::receiverToHostNs, uint64_t(42));
  std::strcpy(status_->portName, "/dev/ttyACM0");
  service_->StatusLogPass();
  clock_.AdvanceMs(9999);
  service_->StatusLogPass();
  clock_.AdvanceMs(1);
  service_->StatusLogPass();
  const std::string line =
      "ctrl_svc debug:system_state: left_ctrl={connect=1,charge=0,pair=0,battery=0} "
      "right_ctrl={connect=0,charge=0,pair=0,battery=60} imu={left=0,right=0} "
      "tracking={left=0,right=4} data={head=0,image=1} pause=0 have_img_ts=0 com=/dev/ttyACM0 "
      "ts_offset={bx_to_pc=123456789012,mcu_to_pc=42}\n";
  EXPECT_EQ(Count(ServiceLog(), line), 2u);
}

// Width and height come from the client: a size beyond the slot never becomes a view.
TEST_F(ServiceTest, ImageSizesBeyondTheSlotAreDropped) {
  uint8_t* ring = service_->Share().GetPointer(kShareTypeImageInfo);
  ServiceImageSlot* slot = ImageSlotAt(ring, 0);
  const uint32_t sizes[][2] = {{0xFFFFFFFF, 0xFFFFFFFF}, {4096, 4096}, {0, 480}, {2047993, 1}};
  uint64_t t = 1;
  for (const auto& s : sizes) {
    slot->width = s[0];
    slot->height = s[1];
    slot->exposureStartNs = t++;
    service_->ImagePass();
  }
  EXPECT_EQ(Count(ServiceLog(), "does not fit its slot"), 1u);  // throttled
}

// Exact figures of the camera-to-host offset filter.
TEST_F(ServiceTest, TimestampOffsetFilter) {
  auto camToHost = [&] { return StatusLoadU64Stable(status_, &ServiceSystemInfo::cameraToHostNs); };
  const uint64_t G = 1000000000;
  service_->OnTimestampOffset(5 * G, 1 * G, 100);
  EXPECT_EQ(camToHost(), 0u);  // no camera frame stamped yet
  StatusStore(status_, &ServiceSystemInfo::imageTimeValid, uint8_t(1));

  struct Step {
    uint64_t rx, cam, off, expected;
  } steps[] = {
      {5 * G, 1 * G, 100, 4 * G + 100},            // first: taken
      {5500000000, 1505000000, 100, 3995000100},   // 5 ms off: taken
      {5600000000, 3 * G, 100, 3995000100},        // camera jumps 1.5 s: ignored
      {6 * G, 2 * G, 100, 4 * G + 100},            // consistent again: taken
      {6100000000, 2080000000, 100, 4 * G + 100},  // 20 ms step: not taken...
      {6200000000, 2180000000, 100, 4020000100},   // ...but it is the new reference
      {6300000000, (uint64_t(1) << 40) | 2280000000, 100, 4020000100},  // only 33 bits count
      {6400000000, 2380000000, 0, 4020000100},                          // no receiver offset: stop
  };
  for (const auto& s : steps) {
    service_->OnTimestampOffset(s.rx, s.cam, s.off);
    EXPECT_EQ(camToHost(), s.expected) << s.rx;
  }
  EXPECT_EQ(StatusLoadU64Stable(status_, &ServiceSystemInfo::receiverToHostNs), 100u);

  // A resync request clears the filter: a far-away measurement is taken at once, here on the
  // time line of the client's camera time base.
  StatusStore(status_, &ServiceSystemInfo::cameraTimeBaseNs, uint64_t(8192000000));
  auto* control =
      reinterpret_cast<ServiceTestControl*>(service_->Share().GetPointer(kShareTypeTestControl));
  control->resyncRequest = 1;
  TvrHandImuRawData s{};
  s.hand = 1;
  s.timestampNs = 1;
  service_->OnImuSample(&s);
  service_->OnTimestampOffset(50 * G, 1808000000, 100);
  EXPECT_EQ(camToHost(), 40 * G + 100);
}

TEST_F(ServiceTest, RawRecordsAndConnectionChangesRaiseStateEvents) {
  test::TcpClient client("127.0.0.1", service_->Port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Request(11, 1, "{}"));  // the connection is in the table now

  ZC::TvrHandDeviceRawData raw{};
  raw.hand = 1;
  raw.batteryCharging = 77;  // battery 77, not charging
  raw.state1[0] = 0x42;
  service_->OnDeviceRawData(&raw);
  auto e = client.Read();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->command, 258u);
  EXPECT_EQ(e->requestId, 0u);
  EXPECT_EQ(
      e->body,
      R"({"battery":77,"charging":false,"device_type":1,"state":false,"type":"device_state_changed"})");
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::leftBattery), 77);
  EXPECT_EQ(std::memcmp(service_->Share().GetPointer(kShareTypeLeftDeviceRawData), &raw, 14), 0);

  service_->OnDeviceRawData(&raw);  // no change: no event
  EXPECT_FALSE(client.Read(200));

  raw.hand = 2;
  raw.batteryCharging = 0x80 | 60;
  service_->OnDeviceRawData(&raw);
  e = client.Read();
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e->body,
      R"({"battery":60,"charging":true,"device_type":2,"state":false,"type":"device_state_changed"})");
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::rightCharging), 1);

  service_->OnConnectionState(ZC::kDeviceLeftController, true);
  e = client.Read();
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e->body,
      R"({"battery":77,"charging":false,"device_type":1,"state":true,"type":"device_state_changed"})");
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::leftConnected), 1);
  service_->OnConnectionState(ZC::kDeviceLeftController, true);  // unchanged
  service_->StatusPass();  // the status refresh never raises one either
  EXPECT_FALSE(client.Read(200));
  // The refresh set the cached state from the (silent) protocol; the controller's state as the
  // protocol reported it has not changed, so a repeated callback still raises nothing.
  service_->OnConnectionState(ZC::kDeviceLeftController, true);
  EXPECT_FALSE(client.Read(200));
  service_->OnConnectionState(ZC::kDeviceLeftController, false);
  e = client.Read();
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e->body,
      R"({"battery":77,"charging":false,"device_type":1,"state":false,"type":"device_state_changed"})");
}

// The offline test feeds a copy of the client's record: the shared record keeps its time stamp
// and is injected once.
TEST_F(ServiceTest, OfflineTestInjectsEachRecordOnce) {
  test::TcpClient client("127.0.0.1", service_->Port());
  ASSERT_TRUE(client.Request(8, 1, "{}"));
  EXPECT_TRUE(service_->OfflineTestActive());
  auto* shared =
      reinterpret_cast<TvrHandImuRawData*>(service_->Share().GetPointer(kShareTypeLeftImuRawData));
  shared->hand = 1;
  shared->timestampNs = 4242;
  StatusStore(status_, &ServiceSystemInfo::receiverToHostNs, uint64_t(1));
  service_->HeadPosePass();
  service_->HeadPosePass();
  service_->StatusPass();
  EXPECT_EQ(StatusLoad(status_, &ServiceSystemInfo::leftImuAlive), 1);
  const uint64_t stillThere = shared->timestampNs;
  EXPECT_EQ(stillThere, 4242u);
  ASSERT_TRUE(client.Request(9, 2, "{}"));
  EXPECT_FALSE(service_->OfflineTestActive());
}

}  // namespace
}  // namespace tamo
