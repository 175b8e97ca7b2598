// The MCU command channel against the simulated MCU on a pseudo-terminal.
#include "serial/serial_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "tests/serial/log_capture.h"
#include "tests/serial/mcu_fixture.h"

namespace orvel::test {
namespace {

using Faults = sim::McuModel::Faults;

// A reply comes at once, so reads end 20 ms after its last byte; pauses and retry intervals go
// through the test clock. Silent cases use reads of a millisecond.
constexpr SerialPortTimeouts kFast{20, 500, 1000};
// A silent MCU makes every read run out its time, and one retried command makes 50 * 50 = 2500 of
// them, so each must be as short as possible.
constexpr SerialPortTimeouts kSilent{1, 1, 1000};

class SerialCommandTest : public McuFixture {
 protected:
  // The base SetUp comes first because the port is looked up through the fake sysfs tree it
  // builds. The log is cleared before the port opens, so the counts in a test cover its own lines
  // only.
  void SetUp() override {
    McuFixture::SetUp();
    ClearLoggedLines();
    ASSERT_TRUE(command.SerialPortOpen(kMcuVendorText, kMcuProductText));
    command.timeouts = kFast;
  }
  // Lets late replies of a faulty case drain, then forgets them.
  void Settle() {
    // The order matters: queued replies must leave the MCU and cross the terminal before Flush can
    // drop them. A reply that arrived after the flush would be read as the answer to the next
    // command. The sleep is in real time because the terminal does not follow the test clock.
    EXPECT_TRUE(WaitFor([&] { return !mcu.HasPendingReplies(); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (command.portHandle) command.portHandle->Flush();
    mcu.SetFaults({});
    mcu.ClearLog();
  }

  platform::TestClock clock;
  // Declared after clock, so the test clock is uninstalled before it is destroyed.
  platform::ScopedClock scoped{clock};
  SerialCommand command;
};

TEST_F(SerialCommandTest, EveryCommandOnTheWire) {
  struct Case {
    int param, value;
    const char* wire;
  } cases[] = {
      {0, -2, "set_backlight 0\r"},
      {0, 9, "set_backlight 5\r"},
      {1, 1, "dc_mirror\r"},
      {1, 2, "dc_through\r"},
      {2, 1, "prox_enable\r"},
      {2, 0, "prox_disable\r"},
      {3, 1, "stereocamera_power on\r"},
      {3, 2, "stereocamera_power off\r"},
      {4, 1, "throughcamera_power on\r"},
      {4, 0, "throughcamera_power off\r"},
      {5, 1, "display_power on\r"},
      {5, 0, "display_power off\r"},
      {6, 0, "connect_host 1\r"},
      {7, 0, "rf_enable 1\r"},
      {9, 1, "imu_enable\r"},
      {9, 0, "imu_disable\r"},
      {15, 0, "dc_second_stage\r"},
      {16, 1300, "stecam_setfwver 1300\r"},
      {17, 2200, "rgbcam_setfwver 2200\r"},
  };
  // The log is cleared for each row, so the comparison also catches an extra command or a missing
  // carriage return. Backlight levels are clamped to 0..5, and "connect_host 1" and "rf_enable 1"
  // go out even for value 0. Parameter 8 has its own test because it closes the port.
  for (const auto& c : cases) {
    mcu.ClearLog();
    EXPECT_TRUE(command.SetParamValue(c.param, c.value)) << c.wire;
    EXPECT_EQ(mcu.RawBytes(), c.wire);
  }
  // The cache holds the clamped level that was sent, not the 9 that was asked for.
  EXPECT_EQ(command.backlightLevel, 5);
  EXPECT_EQ(mcu.WithLock([&] { return mcu.stereoCameraVersion; }), 1300);
  EXPECT_EQ(mcu.WithLock([&] { return mcu.colourCameraVersion; }), 2200);
}

TEST_F(SerialCommandTest, BacklightCacheAndRangeChecks) {
  EXPECT_FALSE(command.SetParamValue(0, 3));  // already 3: nothing sent
  // None of these can be set, although 10 to 14 can be read through the getters.
  for (int param : {10, 11, 12, 13, 14, 99, -1}) EXPECT_FALSE(command.SetParamValue(param, 1));
  EXPECT_EQ(command.GetParamValue(1), -1);
  EXPECT_EQ(mcu.RawBytes(), "");
  EXPECT_EQ(CountLogged("[ERROR]", "param=10 out of range"), 1);
  // This line comes from the GetParamValue(1) call above: parameter 1 can be set but not read.
  EXPECT_EQ(CountLogged("[ERROR]", "param=1 out of range"), 1);
  EXPECT_EQ(command.GetParamValue(0), 3);
  // A rejected level leaves the cache alone.
  SetFaults({.garbageReply = "NG\r\n"});
  EXPECT_FALSE(command.SetParamValue(0, 4));
  EXPECT_EQ(command.GetParamValue(0), 3);
  command.ClosePort();
  // The cached level is still 3, but without an open port it is not reported.
  EXPECT_EQ(command.GetParamValue(0), -1);
  EXPECT_FALSE(command.SetParamValue(1, 1));
  EXPECT_FALSE(command.SetParamValue(3, 1));
}

TEST_F(SerialCommandTest, ReplyHandling) {
  struct Case {
    const char* name;
    Faults faults;
    bool mirrorOk;   // "dc_mirror", waits for "OK"
    bool connectOk;  // "connect_host 1", waits for "OK 1"
    // Only the silent case overrides this; the others need reads long enough to catch a reply.
    SerialPortTimeouts timeouts = kFast;
  } cases[] = {
      {"clean", {}, true, true},
      {"OK inside other text", {.garbageReply = "xxOK 1yy\r\n"}, true, true},
      {"CR LF around", {.garbageReply = "\r\nOK\r\n"}, true, false},
      {"garbage", {.garbageReply = "#$%\r\n"}, false, false},
      {"invalid UTF-8", {.garbageReply = "\xffOK\xfe\r\n"}, false, false},
      {"delayed", {.replyDelayMs = 150}, true, true},
      // Only the first read that returns bytes decides: "O" alone is not "OK". The rest comes
      // long after the read's 20 ms of silence, so a busy machine cannot join the two pieces.
      {"split", {.splitAfter = 1, .splitGapMs = 1000}, false, false},
      {"silence", {.silent = true}, false, false, kSilent},
  };
  for (const auto& c : cases) {
    command.timeouts = c.timeouts;
    SetFaults(c.faults);
    // The expected text may stand anywhere in the reply, so "xxOK 1yy" satisfies both commands,
    // while a bare "OK" lacks the "OK 1" that connect_host waits for. A reply that is not valid
    // UTF-8 fails even though it contains "OK".
    EXPECT_EQ(command.SetParamValue(1, 1), c.mirrorOk) << c.name;
    // Settle also resets the faults, which is why they are set again for the second command.
    Settle();
    SetFaults(c.faults);
    EXPECT_EQ(command.SetParamValue(6, 1), c.connectOk) << c.name;
    Settle();
  }
}

TEST_F(SerialCommandTest, RetriedCommandsWaitFiftyRounds) {
  command.timeouts = kSilent;
  SetFaults({.silent = true});
  int64_t start = clock.NowNs();
  EXPECT_FALSE(command.SetParamValue(7, 1));
  // Written once; 50 rounds of 50 reads, 10 ms apart in between.
  EXPECT_EQ(mcu.Commands(), std::vector<std::string>{"rf_enable 1"});
  // The sum is 25,000 ms: 10 once, 490 between the 50 rounds and 24,500 between the reads inside
  // them. It can be compared exactly because the real time spent in reads does not move the test
  // clock.
  EXPECT_EQ((clock.NowNs() - start) / 1'000'000, 10 + 49 * 10 + 50 * 49 * 10);
  // Answered on a later round.
  mcu.ClearLog();
  // Fifty reads of about a millisecond end well before 300 ms, so the first round finds nothing.
  // The single logged command shows that later rounds only read and do not write again.
  SetFaults({.replyDelayMs = 300});
  EXPECT_TRUE(command.SetParamValue(9, 1));
  EXPECT_EQ(mcu.Commands(), std::vector<std::string>{"imu_enable"});
}

TEST_F(SerialCommandTest, SysresetClosesThePortAfterTenSeconds) {
  int64_t start = clock.NowNs();
  EXPECT_TRUE(command.SetParamValue(8, 0));
  // The ten seconds pass on the test clock, so the test itself does not wait them out.
  EXPECT_GE(clock.NowNs() - start, 10'000'000'000);
  EXPECT_FALSE(command.IsOpen());
  // sysreset gets no reply, so the call can return before the simulated MCU has taken in the line;
  // the log must be polled.
  EXPECT_TRUE(WaitFor([&] { return !mcu.Commands().empty(); }, 2000));
  EXPECT_EQ(mcu.Commands(), std::vector<std::string>{"sysreset"});
  EXPECT_EQ(CountLogged("[INFO]", "Succeeded to write sysreset command."), 1);
  EXPECT_FALSE(command.SetParamValue(8, 0));  // no port any more
}

TEST_F(SerialCommandTest, Queries) {
  EXPECT_EQ(command.GetParamValue(14), 1);
  EXPECT_EQ(mcu.Commands(), std::vector<std::string>{"dc_dp_ready"});
  mcu.ClearLog();
  // The default reply "0" gave 1 on the first query. With "00" the query is repeated, ten times in
  // all, before the result is 0.
  mcu.WithLock([&] { return mcu.dpReadyReply = "00"; });
  EXPECT_EQ(command.GetParamValue(14), 0);
  EXPECT_EQ(mcu.Commands().size(), 10u);

  EXPECT_EQ(command.GetParamValue(16), 1203);
  EXPECT_EQ(command.GetParamValue(17), 2104);
  SetFaults({.garbageReply = "v1.2\r\n"});
  EXPECT_EQ(command.GetParamValue(16), -1);
  SetFaults({.garbageReply = "99999999999\r\n"});
  // The number does not fit an int, so it fails like text that is no number. Silence gives -1 too,
  // so a caller cannot tell the causes apart.
  EXPECT_EQ(command.GetParamValue(16), -1);
  command.timeouts = kSilent;
  SetFaults({.silent = true});
  EXPECT_EQ(command.GetParamValue(17), -1);
}

TEST_F(SerialCommandTest, VersionCommandsOpenAndCloseThePortThemselves) {
  // The fixture's own object holds the port, and a second opener would fail, as the last check of
  // this test shows.
  command.ClosePort();
  SerialCommand other;
  other.timeouts = kFast;
  EXPECT_EQ(other.GetParamValue(16), 1203);
  EXPECT_FALSE(other.IsOpen());
  EXPECT_TRUE(other.SetParamValue(17, 7));
  EXPECT_FALSE(other.IsOpen());
  // Held by another opener: the query fails instead of sharing the port.
  ASSERT_TRUE(command.SerialPortOpen(kMcuVendorText, kMcuProductText));
  EXPECT_EQ(other.GetParamValue(16), -1);
}

TEST_F(SerialCommandTest, ImuCalibrationCurves) {
  for (int param = 10; param <= 13; ++param) {
    float values[16] = {};
    mcu.ClearLog();
    ASSERT_EQ(command.GetParamFloatArray(param, values, 16), 16);
    // Parameters 10 to 13 map to curves 1 to 4 on the wire and 0 to 3 in the model: 12 sends
    // "imu_getcrcv3" and returns imuCurves[2].
    EXPECT_EQ(mcu.RawBytes(), "imu_getcrcv" + std::to_string(param - 9) + "\r");
    auto curve = mcu.WithLock([&] { return mcu.imuCurves[param - 10]; });
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(values[i], curve[i]);
  }
  float values[16];
  // The 7s mark slots that were not written. A short reply is accepted: three numbers return 3 and
  // leave the fourth slot as it was.
  std::fill(std::begin(values), std::end(values), 7.f);
  SetFaults({.garbageReply = "1.5 2.5,3.5\r\n"});
  EXPECT_EQ(command.GetParamFloatArray(10, values, 16), 3);
  EXPECT_FLOAT_EQ(values[2], 3.5f);
  EXPECT_FLOAT_EQ(values[3], 7.f);
  // Seventeen numbers never overrun a 16-value array.
  std::fill(std::begin(values), std::end(values), 7.f);
  SetFaults({.garbageReply = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\r\n"});
  EXPECT_EQ(command.GetParamFloatArray(11, values, 16), -1);
  SetFaults({.garbageReply = "NG\r\n"});
  EXPECT_EQ(command.GetParamFloatArray(12, values, 16), -1);
  SetFaults({.garbageReply = "1.0 oops\r\n"});
  EXPECT_EQ(command.GetParamFloatArray(13, values, 16), -1);
  // Still the 7 filled in before the three failing replies: a failed parse writes nothing, not
  // even the 1.0 that precedes "oops".
  EXPECT_FLOAT_EQ(values[0], 7.f);
  mcu.ClearLog();
  // 9 and 14 lie just outside the curve range 10..13 and are refused before anything is written to
  // the port.
  EXPECT_EQ(command.GetParamFloatArray(9, values, 16), -1);
  EXPECT_EQ(command.GetParamFloatArray(14, values, 16), -1);
  EXPECT_EQ(mcu.RawBytes(), "");
}

TEST_F(SerialCommandTest, ThreadsNeverInterleaveOnTheWire) {
  std::atomic<int> failures{0};
  auto worker = [&](int param) {
    // Values alternate 0 and 1. Parameters 2 and 5 suit this because they send a command on every
    // call, whereas an unchanged backlight level would return false.
    for (int i = 0; i < 15; ++i)
      if (!command.SetParamValue(param, i % 2)) ++failures;
  };
  std::thread a(worker, 2), b(worker, 5);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  const std::set<std::string> known = {"prox_enable", "prox_disable", "display_power on",
                                       "display_power off"};
  auto commands = mcu.Commands();
  // Two threads of 15 calls give 30 lines. Mixed bytes would either change this count or produce a
  // line outside the known set.
  EXPECT_EQ(commands.size(), 30u);
  for (const auto& c : commands) EXPECT_TRUE(known.count(c)) << c;
}

// The simulated MCU answers byte for byte as the device does: acknowledgements inside line ends,
// data as text followed by a line end, nothing after "sysreset".
TEST_F(SerialCommandTest, SimulatedMcuRepliesAsTheDevice) {
  struct Case {
    const char* command;
    std::string reply;
  } cases[] = {
      {"extflash_select 0", "\r\nOK\r\n"},
      {"extflash_select 1", "\r\nNG\r\n"},
      {"extflash_erase 00ff3000", "\r\nOK\r\n"},
      {"extflash_write 00ff3000 a55a", "\r\nOK\r\n"},
      {"extflash_read 00ff3000 3", "a55aff\r\n"},
      {"extflash_read 00ff3000", "\r\nNG\r\n"},
      {"set_backlight 2", "\r\nOK\r\n"},
      {"set_backlight 6", "\r\nNG\r\n"},
      {"dc_mirror", "\r\nOK\r\n"},
      {"stereocamera_power on", "\r\nOK\r\n"},
      {"connect_host 1", "\r\nOK 1\r\n"},
      {"rf_enable 1", "\r\nOK\r\n"},
      {"imu_enable", "\r\nOK\r\n"},
      {"dc_dp_ready", "0\r\n"},
      {"stecam_getfwver", "1203\r\n"},
      {"rgbcam_setfwver 2200", "\r\nOK\r\n"},
      {"imu_getcrcv1", "10 25,0 0,0 0,0 0,0 0,0 0,0 0,0.25 -1.5\r\n"},
      {"no_such_command", "\r\nNG\r\n"},
      {"sysreset", ""},
  };
  // Writes to the port directly, past SerialCommand's parsing, so that raw bytes are compared. The
  // rows depend on their order: the read returns "a55aff" because the erase left 0xff after the
  // two written bytes.
  auto& port = *command.portHandle;
  for (const auto& c : cases) {
    const std::string line = std::string(c.command) + "\r";
    ASSERT_TRUE(port.Write(line.data(), line.size()));
    // Sized to the expected reply, so any surplus bytes stay in the port for the second read to
    // find.
    std::string reply(c.reply.size(), '\0');
    size_t got = 0;
    if (!reply.empty()) port.Read(reply.data(), reply.size(), &got, {10000, 10000});
    reply.resize(got);
    EXPECT_EQ(reply, c.reply) << c.command;
    // Nothing follows the reply.
    ASSERT_TRUE(WaitFor(
        [&] { return !mcu.Commands().empty() && mcu.Commands().back() == c.command; }, 10000));
    char extra[16];
    port.Read(extra, sizeof(extra), &got, {100, 0});
    EXPECT_EQ(got, 0u) << c.command;
  }
}

TEST_F(SerialCommandTest, PortFinderMatchesUsbIds) {
  // Surrounding blanks and letter case in the ids do not matter, but text that is not hexadecimal,
  // or is empty, matches no port.
  EXPECT_EQ(FindComPortsByVidPid(L" 7C3A", L"9fed").size(), 1u);
  EXPECT_EQ(FindComPortsByVidPid(L"7C3A", L"9FEE").size(), 0u);
  EXPECT_EQ(FindComPortsByVidPid(L"7G3A", L"9FED").size(), 0u);
  EXPECT_EQ(FindComPortsByVidPid(L"", L"9FED").size(), 0u);
  // A vanished device fails the next exchange instead of hanging or crashing.
  pty->Unplug();
  EXPECT_FALSE(command.SetParamValue(1, 1));
  EXPECT_EQ(command.GetParamValue(16), -1);
}

}  // namespace
}  // namespace orvel::test
