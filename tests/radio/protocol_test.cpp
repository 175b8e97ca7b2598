// The radio protocol's behaviour in-process: the test plays the receiver by answering each frame
// the protocol sends, and drives time through the injectable clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "service/radio/firmware_protocol.h"
#include "service_common/service_utils.h"
#include "tests/common/test_env.h"

namespace tamo {
namespace {

using orvel::platform::ScopedClock;
using orvel::platform::TestClock;
using Bytes = std::vector<uint8_t>;
using namespace radio;

void Put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes ImuFrame(uint8_t hand, uint64_t t, bool goodCheck = true) {
  Bytes p{hand};
  Put64(p, t);
  for (int i = 0; i < 15; ++i) p.push_back(uint8_t(i + 1));
  p.push_back(0);
  Bytes f = MakeFrame(kCmdControllerImuData, p);
  f[32] = XorChecksum(f.data(), 32) ^ (goodCheck ? 0 : 1);
  return f;
}

Bytes InputFrame(uint8_t hand, uint8_t batteryByte) {
  Bytes p{hand, 1, 2, 3, 4, 5, 6, 7, 8, batteryByte, 9, 10, 11, 12, 0};
  Bytes f = MakeFrame(kCmdControllerData, p);
  f[22] = XorChecksum(f.data(), 22);
  return f;
}

// A protocol whose frames go to an in-process receiver instead of the serial port.
class PeerProtocol : public FirmwareProtocol {
 public:
  explicit PeerProtocol(DongleTimerService& timers) : FirmwareProtocol(timers) {}
  ~PeerProtocol() override { portOpen = false; }

  // Answers for a frame the protocol sent; fed back at once, as the read thread would.
  std::function<std::vector<Bytes>(uint16_t command, const Bytes& payload)> responder;
  std::atomic<bool> portOpen{true};

  // Replies arrive as on the one serial read thread: one at a time.
  void Feed(const Bytes& b) {
    std::lock_guard<std::recursive_mutex> lock(readThread_);
    OnUartData(b.data(), uint32_t(b.size()));
  }
  std::vector<Bytes> Sent(uint16_t command) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Bytes> out;
    for (const Bytes& f : sent_)
      if (ReadU16(f.data() + 6) == command) out.push_back(f);
    return out;
  }
  void ClearSent() {
    std::lock_guard<std::mutex> lock(m_);
    sent_.clear();
  }

 protected:
  bool SendFrame(const uint8_t* f, uint32_t n) override {
    if (!portOpen) return false;
    {
      std::lock_guard<std::mutex> lock(m_);
      sent_.emplace_back(f, f + n);
    }
    if (responder)
      for (const Bytes& r : responder(ReadU16(f + 6), Bytes(f + 8, f + n))) Feed(r);
    return true;
  }
  bool LinkIsOpen() const override { return portOpen; }

 private:
  std::mutex m_;
  std::recursive_mutex readThread_;
  std::vector<Bytes> sent_;
};

// A receiver that answers the stream, version, serial-number and pairing requests.
struct Receiver {
  bool boot = false;
  uint8_t pairStatus = 3;
  int versionRequests[4] = {};
  std::vector<Bytes> operator()(uint16_t command, const Bytes& payload) {
    switch (command) {
      case kCmdStartStream:
        return {MakeFrame(kCmdStartStream, Bytes{uint8_t(boot ? 0xBB : 0)})};
      case kCmdStopStream:
        return {MakeFrame(kCmdStopStream, Bytes{0})};
      case kCmdReadVersion: {
        const uint8_t i = payload[0];
        versionRequests[i & 3]++;
        Bytes p{i, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
        Put64(p, 0x1122334455667788ull + i);
        return {MakeFrame(kCmdReadVersion, p)};
      }
      case kCmdReadSn: {
        Bytes p{payload[0]};
        for (int k = 0; k < 17; ++k) p.push_back(uint8_t(0xA0 + k));
        p.resize(26, 0);
        return {MakeFrame(kCmdReadSn, p)};
      }
      case kCmdPairControl: {
        Bytes p{0, 1};
        Put64(p, 0xABCDEFull);
        return {MakeFrame(kCmdPairControl, p)};
      }
      case kCmdQueryPairStatus: {
        Bytes p{0, pairStatus};
        p.resize(10, 0);
        return {MakeFrame(kCmdQueryPairStatus, p)};
      }
      default:
        return {};
    }
  }
};

class RadioProtocol : public ::testing::Test {
 protected:
  TestClock clock;
  ScopedClock scoped{clock};
  DongleTimerService timers;
  Receiver receiver;
  PeerProtocol proto{timers};

  void SetUp() override {
    proto.responder = [this](uint16_t c, const Bytes& p) { return receiver(c, p); };
  }
  void StartStream() {
    proto.Feed(MakeFrame(kCmdStartStream, Bytes{0}));
    ASSERT_TRUE(proto.DataFlowStarted());
  }
};

TEST_F(RadioProtocol, ImuSamplesReachTheCallbackAndTheNewestStore) {
  std::vector<TvrHandImuRawData> seen;
  proto.SetImuCallback([&](TvrHandImuRawData* s) {
    seen.push_back(*s);
    s->timestampNs += 1000;  // the service turns the time into host time in place
  });
  proto.Feed(ImuFrame(1, 111));
  const int64_t leftTime = proto.ImuTimeMs(1);
  EXPECT_EQ(leftTime, clock.NowMs());
  clock.AdvanceMs(7);
  proto.Feed(ImuFrame(1, 222, /*goodCheck=*/false));  // dropped, and not a sign of life
  proto.Feed(ImuFrame(3, 333));                       // reaches the callback, nothing stored
  proto.Feed(ImuFrame(2, 444));

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(uint64_t(seen[0].timestampNs), 111u);
  EXPECT_EQ(seen[1].hand, 3);
  EXPECT_EQ(seen[2].hand, 2);
  EXPECT_EQ(proto.ImuTimeMs(1), leftTime);
  EXPECT_EQ(proto.ImuTimeMs(2), clock.NowMs());
  TvrHandImuRawData stored{};
  ASSERT_TRUE(proto.NewestImuSample(1, &stored));
  EXPECT_EQ(uint64_t(stored.timestampNs), 111u);  // the stored copy keeps the received values
  EXPECT_EQ(int(stored.gyro[0]), 0x0201);
  EXPECT_FALSE(proto.NewestImuSample(3, &stored));
  EXPECT_EQ(proto.BadFrameCount(), 1u);
}

TEST_F(RadioProtocol, InputRecordsAndCameraTimestamps) {
  std::vector<ZC::TvrHandDeviceRawData> inputs;
  proto.SetInputDataCallback([&](ZC::TvrHandDeviceRawData* r) { inputs.push_back(*r); });
  std::vector<std::array<uint64_t, 3>> stamps;
  proto.SetTimestampOffsetCallback([&](uint64_t r, uint64_t c, uint64_t o) {
    stamps.push_back({r, c, o});
  });

  proto.Feed(InputFrame(2, 0x80 | 55));
  Bytes bad = InputFrame(1, 10);
  bad[22] ^= 1;
  proto.Feed(bad);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].batteryCharging, 0x80 | 55);
  ZC::TvrHandDeviceRawData stored{};
  EXPECT_TRUE(proto.NewestInputData(2, &stored));
  EXPECT_FALSE(proto.NewestInputData(1, &stored));

  Bytes p{0};
  Put64(p, 0x0102030405060708ull);  // camera time at 9
  Put64(p, 0x1112131415161718ull);  // receiver time at 17
  proto.Feed(MakeFrame(kCmdTimestampOffset, p));
  proto.Feed(MakeFrame(kCmdTimestampOffset, Bytes(10, 0)));  // too short: dropped
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0][0], 0x1112131415161718ull);
  EXPECT_EQ(stamps[0][1], 0x0102030405060708ull);
  EXPECT_EQ(stamps[0][2], 0u);  // no synchronisation yet
}

TEST_F(RadioProtocol, ClockSynchronisationTable) {
  StartStream();
  proto.portOpen = true;
  struct Step {
    const char* what;
    int64_t replyAfterMs;  // when the reply arrives after its request
    int64_t rawOffset;     // o = echoed + 2 ms - receiver time
    bool echoMismatch;
    int64_t expectedOffset;  // the receiver-to-host offset afterwards (signed)
  };
  const int64_t D = 1'000'000'000;
  const Step steps[] = {
      {"first sample starts the mean", 1, D, false, D},
      {"close sample averages", 1, D + 300'000, false, D + 150'000},
      {"reply 13 ms late is ignored", 13, D + 500'000, false, D + 150'000},
      {"echo mismatch is ignored", 1, D + 500'000, true, D + 150'000},
      {"9 ms jump is ignored once", 1, D + 9'000'000, false, D + 150'000},
      {"the same jump again restarts the mean", 1, D + 9'000'000, false, D + 9'000'000},
      {"exactly 1 ms away still averages", 1, D + 10'000'000, false, D + 9'500'000},
      {"receiver clock ahead: jump ignored once", 1, -2 * D, false, D + 9'500'000},
      {"receiver clock ahead: adopted", 1, -2 * D, false, -2 * D},
      {"receiver clock ahead: averaged signed", 1, -2 * D + 400'000, false, -2 * D + 200'000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const uint64_t sent = uint64_t(clock.NowNs());
    proto.SendTimeSync(sent);
    const std::vector<Bytes> requests = proto.Sent(kCmdTimeSync);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(ReadU64(requests.back().data() + 8), sent);
    clock.AdvanceMs(s.replyAfterMs);
    Bytes p{0};
    Put64(p, sent + (s.echoMismatch ? 1 : 0));
    Put64(p, uint64_t(int64_t(sent) + 2'000'000 - s.rawOffset));
    proto.Feed(MakeFrame(kCmdTimeSync, p));
    EXPECT_EQ(int64_t(proto.ReceiverToHostOffset()), s.expectedOffset);
    clock.AdvanceMs(500);
  }
  // A receiver time plus the offset is host time, also with the receiver ahead.
  const uint64_t receiverTime = 50 * uint64_t(D);
  EXPECT_EQ(receiverTime + proto.ReceiverToHostOffset(), receiverTime - 2 * D + 200'000);
}

TEST_F(RadioProtocol, NoSynchronisationWhileTheStreamIsStopped) {
  proto.SendTimeSync(uint64_t(clock.NowNs()));
  EXPECT_TRUE(proto.Sent(kCmdTimeSync).empty());
}

TEST_F(RadioProtocol, ControllerSilenceIsReportedOnceAndItsReturnOnce) {
  proto.portOpen = false;  // no version polling in the way
  std::vector<std::pair<int, bool>> events;
  proto.SetConnectionStateCallback(
      [&](ZC::DeviceType d, bool c) { events.emplace_back(int(d), c); });
  proto.Feed(ImuFrame(1, 1));
  proto.Feed(ImuFrame(2, 1));
  proto.PollDeviceState();
  EXPECT_EQ(events, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}}));
  EXPECT_TRUE(proto.IsLeftConnected());

  clock.AdvanceMs(1000);
  proto.Feed(ImuFrame(2, 2));  // the right controller keeps sending
  clock.AdvanceMs(1500);
  proto.PollDeviceState();  // exactly 2.5 s of silence: still there
  EXPECT_EQ(events.size(), 2u);
  clock.AdvanceMs(1);
  proto.PollDeviceState();
  proto.PollDeviceState();
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back(), std::make_pair(1, false));
  EXPECT_FALSE(proto.IsLeftConnected());
  EXPECT_TRUE(proto.IsRightConnected());

  proto.Feed(ImuFrame(1, 3, /*goodCheck=*/false));  // a corrupt frame is no sign of life
  proto.PollDeviceState();
  EXPECT_EQ(events.size(), 3u);
  proto.Feed(ImuFrame(1, 3));
  proto.PollDeviceState();
  proto.PollDeviceState();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back(), std::make_pair(1, true));
}

TEST_F(RadioProtocol, VersionAcceptedAtTheThirdReplyAndReportedOnce) {
  std::vector<std::pair<int, TvrDeviceInfo>> reports;
  proto.SetDeviceInfoCallback(
      [&](ZC::DeviceType d, TvrDeviceInfo& info) { reports.emplace_back(int(d), info); });

  proto.GetDeviceVersionInfo(0, ZC::kDeviceReceiver);
  EXPECT_EQ(receiver.versionRequests[0], 3);
  ASSERT_EQ(reports.size(), 1u);
  const TvrDeviceInfo& r = reports[0].second;
  EXPECT_STREQ(r.hardware_version, "1.2.3");
  EXPECT_STREQ(r.software_version, "7.8.9");
  EXPECT_EQ(r.device_id, 0x1122334455667788ull);
  EXPECT_EQ(r.enable, 1u);
  EXPECT_EQ(r.state, 1u);  // the receiver counts as present once its version is known
  EXPECT_STREQ(r.sn, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0");

  proto.GetDeviceVersionInfo(0, ZC::kDeviceReceiver);  // known and reported: nothing more
  EXPECT_EQ(receiver.versionRequests[0], 3);
  EXPECT_EQ(reports.size(), 1u);

  // The auxiliary record: accepted at the second reply, versions the other way round, no SN.
  proto.GetVersion(3);
  proto.GetSn(3);
  EXPECT_EQ(receiver.versionRequests[3], 2);
  TvrDeviceInfo aux = proto.GetDeviceInfo(3);
  EXPECT_STREQ(aux.software_version, "1.2.3");
  EXPECT_STREQ(aux.hardware_version, "4.5.6");
  EXPECT_STREQ(aux.sn, "");
  EXPECT_EQ(aux.device_type, uint32_t(ZC::kDeviceAuxiliary));
  EXPECT_EQ(proto.GetDeviceInfo(7).device_type, 0u);  // any other index: the receiver

  // A stream (re)start fetches and reports records 0..2 again; now the first reply counts.
  StartStream();
  EXPECT_STREQ(proto.GetDeviceInfo(0).software_version, "");
  EXPECT_STREQ(proto.GetDeviceInfo(3).software_version, "1.2.3");
  proto.GetDeviceVersionInfo(0, ZC::kDeviceReceiver);
  EXPECT_EQ(receiver.versionRequests[0], 4);
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(RadioProtocol, MalformedRepliesAreDroppedWithoutHarm) {
  const Bytes bad[] = {
      MakeFrame(kCmdReadVersion, Bytes(20, 9)),         // short
      MakeFrame(kCmdReadVersion, Bytes(21, 4)),         // index 4
      MakeFrame(kCmdReadSn, Bytes(26, 3)),              // index 3 has no serial number
      MakeFrame(kCmdQueryPairStatus, Bytes(3, 1)),      // short
      MakeFrame(kCmdControllerImuData, Bytes(10, 1)),   // short
      MakeFrame(kCmdTimeSync, Bytes(4, 1)),             // short
      MakeFrame(kCmdDebugLogOutput, Bytes(2, 'x')),     // short
      MakeFrame(kCmdDebugLogOutput, Bytes(3, 'x')),     // 11 bytes: nothing to log
      MakeFrame(kCmdDebugLogOutput, Bytes(1992, 'x')),  // 2000 bytes: 1023 logged
      MakeFrame(kCmdStopImuLostAnalyze, Bytes(25, 0)),  // a zero-length window
      MakeFrame(kCmdRadioStatistics, Bytes(27, 0)),
      MakeFrame(0x7777, Bytes(5, 0)),  // unknown id
  };
  for (const Bytes& f : bad) proto.Feed(f);
  EXPECT_STREQ(proto.GetDeviceInfo(3).sn, "");
  EXPECT_STREQ(proto.GetDeviceInfo(0).software_version, "");
  EXPECT_EQ(proto.PairStatus(), 0xFF);
}

TEST_F(RadioProtocol, PairingStartResultPollingAndClear) {
  std::vector<std::pair<bool, bool>> results;
  proto.SetPairResultCallback([&](bool l, bool r) { results.emplace_back(l, r); });
  receiver.pairStatus = 1;
  proto.StartPairController();
  EXPECT_TRUE(proto.IsPairing());
  EXPECT_EQ(proto.Sent(kCmdPairControl).size(), 1u);  // answered at the first try
  EXPECT_EQ(proto.Sent(kCmdPairControl)[0], MakeFrame(kCmdPairControl, Bytes{0, 4, 100}));

  // The poll runs every 500 ms on the timer thread.
  ASSERT_TRUE(orvel::test::WaitFor(
      [&] {
        clock.AdvanceMs(50);
        return proto.Sent(kCmdQueryPairStatus).size() >= 2;
      },
      10000));
  EXPECT_EQ(proto.PairStatus(), 1);
  proto.StopPairController();
  EXPECT_FALSE(proto.IsPairing());
  EXPECT_EQ(proto.Sent(kCmdPairControl).back(), MakeFrame(kCmdPairControl, Bytes{0, 2, 0}));
  const size_t polls = proto.Sent(kCmdQueryPairStatus).size();
  for (int i = 0; i < 20; ++i) {
    clock.AdvanceMs(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(proto.Sent(kCmdQueryPairStatus).size(), polls);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back(), std::make_pair(true, false));

  // A receiver that never answers: five tries, no poll.
  proto.responder = nullptr;
  proto.ClearSent();
  proto.StartPairController();
  EXPECT_EQ(proto.Sent(kCmdPairControl).size(), 5u);
  EXPECT_FALSE(proto.IsPairing());

  // Clearing: status unknown until the receiver confirms, then none; the controllers are aged so
  // that they are reported gone unless their samples keep coming.
  proto.Feed(ImuFrame(1, 1));
  const int64_t before = proto.ImuTimeMs(1);
  proto.ClearControllerPair();
  EXPECT_EQ(proto.PairStatus(), 0xFF);
  EXPECT_EQ(proto.Sent(kCmdPairControl).back(), MakeFrame(kCmdPairControl, Bytes{0, 3, 0}));
  EXPECT_EQ(proto.ImuTimeMs(1), before - 2000);
  EXPECT_EQ(proto.ImuTimeMs(2), 0);
  Bytes ok{0, 1};
  Put64(ok, 1);
  proto.Feed(MakeFrame(kCmdPairControl, ok));
  EXPECT_EQ(proto.PairStatus(), 0);
  Bytes status{0, 0xFF};
  status.resize(10, 0);
  proto.Feed(MakeFrame(kCmdQueryPairStatus, status));
  EXPECT_EQ(proto.PairStatus(), 0xFF);
  EXPECT_EQ(results.back(), std::make_pair(false, false));
}

TEST_F(RadioProtocol, PauseResumeAndHaptics) {
  StartStream();
  proto.SendHaptic(1, 20.0f, 160.0f, 0.5f);
  ASSERT_EQ(proto.Sent(kCmdHaptic).size(), 1u);
  const Bytes golden = {0x14, 0x00, 0xaa, 0x55, 0x10, 0x00, 0x01, 0x10, 0x01, 0x01, 0x00,
                        0x00, 0x20, 0x43, 0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0xa0, 0x41};
  EXPECT_EQ(proto.Sent(kCmdHaptic)[0], golden);

  proto.Pause();
  EXPECT_TRUE(proto.IsPaused());
  EXPECT_FALSE(proto.DataFlowStarted());
  proto.SendHaptic(2, 1, 1, 1);  // no stream, no haptics
  EXPECT_EQ(proto.Sent(kCmdHaptic).size(), 1u);
  proto.ClearSent();
  proto.KeepAliveTick();  // paused: the tick neither restarts the stream nor asks for versions
  EXPECT_TRUE(proto.Sent(kCmdStartStream).empty());
  EXPECT_TRUE(proto.Sent(kCmdReadVersion).empty());

  const int64_t t0 = clock.NowMs();
  proto.Resume();
  EXPECT_GE(clock.NowMs() - t0, 350);
  EXPECT_FALSE(proto.IsPaused());
  EXPECT_TRUE(proto.DataFlowStarted());

  proto.ClearSent();
  proto.Resume();  // without a pause: only waits
  EXPECT_TRUE(proto.Sent(kCmdStartStream).empty());
}

TEST_F(RadioProtocol, BootModeRestartsTheStreamAfter15Seconds) {
  receiver.boot = true;
  proto.StartDataFlow();
  EXPECT_TRUE(proto.IsBootMode());
  EXPECT_TRUE(proto.DataFlowStarted());
  receiver.boot = false;
  proto.portOpen = false;  // keep the version polling out of the way
  clock.AdvanceMs(14999);
  proto.KeepDataFlowOpen();
  EXPECT_TRUE(proto.IsBootMode());
  clock.AdvanceMs(1);
  proto.KeepDataFlowOpen();
  EXPECT_FALSE(proto.IsBootMode());
  EXPECT_FALSE(proto.DataFlowStarted());
  proto.portOpen = true;
  proto.ClearSent();
  proto.KeepDataFlowOpen();  // the next tick restarts it
  EXPECT_EQ(proto.Sent(kCmdStartStream).size(), 1u);
  EXPECT_TRUE(proto.DataFlowStarted());
  EXPECT_FALSE(proto.IsBootMode());
}

TEST_F(RadioProtocol, LossAnalysis) {
  float right = -1, left = -1;
  proto.StartImuLostAnalyze();
  proto.StopImuLostAnalyze(&right, &left);  // nothing expected yet: no division by zero
  EXPECT_EQ(right, 0.0f);
  EXPECT_EQ(left, 0.0f);

  proto.StartImuLostAnalyze();
  EXPECT_EQ(proto.Sent(kCmdStartImuLostAnalyze).back(),
            MakeFrame(kCmdStartImuLostAnalyze, Bytes{0, 0}));
  for (int i = 0; i < 400; ++i) proto.Feed(ImuFrame(1, uint64_t(i)));
  for (int i = 0; i < 500; ++i) proto.Feed(ImuFrame(2, uint64_t(i)));
  proto.Feed(ImuFrame(3, 0));  // not counted
  proto.InjectImuSample(nullptr);
  clock.AdvanceMs(2000);
  proto.StopImuLostAnalyze(&right, &left);
  EXPECT_FLOAT_EQ(left, 0.2f);
  EXPECT_FLOAT_EQ(right, 0.0f);
  EXPECT_EQ(proto.Sent(kCmdStopImuLostAnalyze).size(), 2u);
}

TEST_F(RadioProtocol, ImuCallbackNeverRunsOnTwoThreadsAtOnce) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> calls{0};
  proto.SetImuCallback([&](TvrHandImuRawData*) {
    if (inside.fetch_add(1) != 0) overlap = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
    ++calls;
  });
  std::thread injector([&] {
    TvrHandImuRawData s{};
    s.hand = 2;
    for (int i = 0; i < 2000; ++i) {
      s.timestampNs = uint64_t(i);
      proto.InjectImuSample(&s);
    }
  });
  for (int i = 0; i < 2000; ++i) proto.Feed(ImuFrame(1, uint64_t(i)));
  injector.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(calls.load(), 4000);
  TvrHandImuRawData stored{};
  ASSERT_TRUE(proto.NewestImuSample(2, &stored));
  EXPECT_EQ(uint64_t(stored.timestampNs), 1999u);
}

}  // namespace
}  // namespace tamo
