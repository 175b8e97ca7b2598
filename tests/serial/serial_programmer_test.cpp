// Framed packets and text exchanges of the serial programmer base against the simulated MCU.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/clock.h"
#include "serial/orvelhmd_Serialprog.h"
#include "tests/common/quick_silent_wait.h"
#include "tests/serial/log_capture.h"
#include "tests/serial/mcu_fixture.h"
#include "upgrade/disp_programmer.h"

namespace orvel::test {
namespace {

using Faults = sim::McuModel::Faults;

class SerialProgrammerTest : public McuFixture {
 protected:
  void SetUp() override {
    McuFixture::SetUp();
    ClearLoggedLines();
    ASSERT_TRUE(programmer.SerialPortOpen(kMcuVendorText, kMcuProductText));
    programmer.timeouts = {20, 500, 1000};
  }
  void Silent() {
    programmer.timeouts = {1, 1, 1000};
    SetFaults({.silent = true});
  }

  platform::TestClock clock;
  platform::ScopedClock scoped{clock};
  SerialProgrammer programmer{64};
};

// Lines that name `function` and hold `part` in their text.
int CountWith(const std::string& function, const std::string& part) {
  int n = 0;
  for (const auto& line : LoggedLines())
    n += line.function == function && line.text.find(part) != std::string::npos;
  return n;
}

// A packet as the derived programmers assemble it: sequence, command, address, data, CRC.
std::vector<uint8_t> MakePacket(const SerialProgrammer& p, uint16_t seq,
                                std::vector<uint8_t> data) {
  std::vector<uint8_t> packet = {uint8_t(seq), uint8_t(seq >> 8), 0x1D, 0x00, 0x10, 0xFF, 0x00};
  for (uint8_t b : data) packet.push_back(b);
  uint32_t crc = p.Crc32(packet.data(), packet.size());
  for (int i = 0; i < 4; ++i) packet.push_back(uint8_t(crc >> (8 * i)));
  return packet;
}

TEST_F(SerialProgrammerTest, PacketIsAcknowledgedByItsEcho) {
  auto packet = MakePacket(programmer, 0x7E1C, {0x7E, 0x1D, 0x00, 0x1C});
  EXPECT_TRUE(programmer.SendPacketData(packet.data(), int32_t(packet.size())));
  auto received = mcu.Packets();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], packet);  // escaping undone on the device side, CRC intact
}

TEST_F(SerialProgrammerTest, EchoCases) {
  struct Case {
    const char* name;
    Faults faults;
    bool ok;
    size_t writes;
    int debugLines;
    int64_t readMs;
  } cases[] = {
      {"wrong echo", {.wrongEcho = true}, false, 15, 45, 100},
      // A one-byte echo is a mismatch, never compared with stale bytes.
      {"short echo", {.shortEcho = true}, false, 15, 45, 100},
      {"echo on the second read", {.echoPrefix = "\x1c\x7e"}, true, 1, 1, 500},
  };
  auto packet = MakePacket(programmer, 1, {1, 2, 3});
  for (const auto& c : cases) {
    mcu.ClearLog();
    ClearLoggedLines();
    SetFaults(c.faults);
    programmer.timeouts = {20, c.readMs, 1000};
    EXPECT_EQ(programmer.SendPacketData(packet.data(), int32_t(packet.size())), c.ok) << c.name;
    // The last write may still be on its way through the pseudo-terminal to the device.
    EXPECT_TRUE(WaitFor([&] { return mcu.Packets().size() >= c.writes; }, 10000)) << c.name;
    EXPECT_EQ(mcu.Packets().size(), c.writes) << c.name;
    EXPECT_EQ(CountLevel("DEBUG"), c.debugLines) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    programmer.portHandle->Flush();
  }
  EXPECT_EQ(CountLogged("DEBUG", "1c 7e"), 1);
}

TEST_F(SerialProgrammerTest, SilentDeviceGetsFifteenWrites) {
  Silent();
  auto packet = MakePacket(programmer, 3, {});
  EXPECT_FALSE(programmer.SendPacketData(packet.data(), int32_t(packet.size())));
  EXPECT_TRUE(WaitFor([&] { return mcu.Packets().size() >= 15; }, 10000));
  EXPECT_EQ(mcu.Packets().size(), 15u);
  programmer.ClosePort();
  EXPECT_FALSE(programmer.SendPacketData(packet.data(), int32_t(packet.size())));
  EXPECT_EQ(CountLogged("[ERROR]", "WriteFile is failed."), 15);
}

TEST_F(SerialProgrammerTest, FramedPacketWithEveryByteEscaped) {
  // Escaping doubles this packet beyond the packet buffer; the frame must still go out whole.
  SerialProgrammer small(8);
  small.portHandle = std::move(programmer.portHandle);
  small.timeouts = {20, 500, 1000};
  std::vector<uint8_t> packet(small.packetLength, 0x7E);
  EXPECT_TRUE(small.WriteFramedPacket(packet.data(), int32_t(packet.size()), nullptr, 0));
  ASSERT_EQ(mcu.Packets().size(), 1u);
  EXPECT_EQ(mcu.Packets()[0], packet);
  // The echo alone is not a four-byte reply.
  uint8_t reply[4] = {9, 9, 9, 9};
  EXPECT_FALSE(small.WriteFramedPacket(packet.data(), int32_t(packet.size()), reply, 4));
  EXPECT_EQ(reply[0], 9);
  SerialProgrammer tiny(-1);
  EXPECT_FALSE(tiny.WriteFramedPacket(packet.data(), 2, nullptr, 0));
  EXPECT_FALSE(tiny.SendPacketData(packet.data(), 2));
  EXPECT_EQ(CountLogged("[ERROR]", "Data size error: 10 < 11"), 1);
}

TEST_F(SerialProgrammerTest, SendDataWait) {
  struct Case {
    const char* name;
    Faults faults;
    const wchar_t* expected;
    bool ok;
  } cases[] = {
      {"CR LF around OK", {.garbageReply = "\r\nOK\r\n"}, L"OK", true},
      {"delayed", {.replyDelayMs = 100}, L"OK", true},
      {"empty expected text takes any read", {.silent = true}, L"", true},
      // "AKxxxx" fills the first read; a later "O" must not combine with its leftovers.
      {"stale bytes",
       {.splitAfter = 6, .splitGapMs = 150, .garbageReply = "AKxxxxO"},
       L"OK",
       false},
      {"invalid UTF-8", {.garbageReply = "\xc3OK"}, L"OK", false},
  };
  for (const auto& c : cases) {
    SetFaults(c.faults);
    programmer.replyRetries = 5;
    EXPECT_EQ(programmer.SendDataWait(L"extflash_select 0\r", c.expected), c.ok) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    programmer.portHandle->Flush();
  }
}

TEST_F(SerialProgrammerTest, SendDataWaitTimesOutAfterHundredAndOneReads) {
  Silent();
  int64_t start = clock.NowNs();
  EXPECT_FALSE(programmer.SendDataWait(L"extflash_select 0\r", L"OK"));
  EXPECT_EQ((clock.NowNs() - start) / 1'000'000, 1 + 100 * 100);
  EXPECT_EQ(CountLogged("INFO", "Timeout."), 1);
  EXPECT_TRUE(WaitFor([&] { return !mcu.RawBytes().empty(); }, 10000));
  EXPECT_EQ(mcu.RawBytes(), "extflash_select 0\r");
}

TEST_F(SerialProgrammerTest, SendCommandReadReplyModes) {
  struct Case {
    const char* reply;
    int mode, count;
    const wchar_t* result;
  } cases[] = {
      {"1234\r\n", 4, 0, L"1234"},
      {"123\r\n", 4, 0, L""},
      {"hello\r\n", -2, 0, L"hello"},
      {"hello\r\nworld", -1, 9, L"hellowo"},
      {"\xff\xfe\r\n", 2, 0, L""},  // not UTF-8: empty, no exception
      {"\xc3\xa9t\xc3\xa9\r\n", 3, 0, L"\u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    SetFaults({.garbageReply = c.reply});
    EXPECT_EQ(programmer.SendCommandReadReply(L"x\r", c.mode, c.count), c.result) << c.reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    programmer.portHandle->Flush();
  }
  Silent();
  EXPECT_EQ(programmer.SendCommandReadReply(L"x\r", -2, 0), L"");
  EXPECT_EQ(programmer.SendCommandReadReply(L"x\r", 4, 0), L"");
}

// An exact-length read ends as soon as its characters and their line end are in, however the
// reply arrives, and waits out the port's deadlines only when the reply is short or never comes.
// Deadlines are long here, so the quick cases finish far inside them even on a busy machine.
TEST_F(SerialProgrammerTest, ExactLengthReadEndsAtTheLineEnd) {
  struct Case {
    const char* name;
    Faults faults;
    const wchar_t* result;
    bool waitsOut;  // the read ends on a deadline
  } cases[] = {
      {"complete", {.garbageReply = "1234\r\n"}, L"1234", false},
      {"line ends around", {.garbageReply = "\r\n1234\r\n"}, L"1234", false},
      {"delayed", {.replyDelayMs = 100, .garbageReply = "1234\r\n"}, L"1234", false},
      {"split before the line end",
       {.splitAfter = 4, .splitGapMs = 100, .garbageReply = "1234\r\n"},
       L"1234",
       false},
      {"split inside the line end",
       {.splitAfter = 5, .splitGapMs = 100, .garbageReply = "1234\r\n"},
       L"1234",
       false},
      {"too long", {.garbageReply = "12345\r\n"}, L"", false},
      {"short", {.garbageReply = "123\r\n"}, L"", true},
      {"no line feed", {.garbageReply = "1234\r"}, L"1234", true},
      {"silent", {.silent = true}, L"", true},
  };
  constexpr int64_t kDeadlineMs = 1500;
  for (const auto& c : cases) {
    SetFaults(c.faults);
    programmer.timeouts = {kDeadlineMs, kDeadlineMs, 1000};
    const int64_t start = platform::MonotonicNowNs();
    const std::wstring reply = programmer.SendCommandReadReply(L"x\r", 4, 0);
    const int64_t elapsedMs = (platform::MonotonicNowNs() - start) / 1'000'000;
    EXPECT_EQ(reply, c.result) << c.name;
    if (c.waitsOut) {
      EXPECT_GE(elapsedMs, kDeadlineMs) << c.name;
    } else {
      EXPECT_LT(elapsedMs, kDeadlineMs) << c.name;
    }
    EXPECT_TRUE(WaitFor([&] { return !mcu.HasPendingReplies(); }, 10000)) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    programmer.portHandle->Flush();
  }
}

// Two replies that arrive back to back are read as two replies, never merged into one: the first
// read leaves the second reply whole in the port, where the next command finds it as a leftover.
TEST_F(SerialProgrammerTest, ExactLengthReadLeavesTheNextReplyAlone) {
  programmer.timeouts = {1500, 1500, 1000};
  SetFaults({.garbageReply = "1234\r\n5678\r\n"});
  EXPECT_EQ(programmer.SendCommandReadReply(L"x\r", 4, 0), L"1234");
  SetFaults({.silent = true});
  ClearLoggedLines();
  programmer.timeouts = {100, 100, 1000};
  EXPECT_EQ(programmer.SendCommandReadReply(L"x\r", 4, 0), L"");
  EXPECT_EQ(CountWith("SendCommandReadReply",
                      "Discarded 6 stale bytes before the command: 35 36 37 38 0d 0a"),
            1);
  // The device has to see the second command while it is still silent.
  ASSERT_TRUE(WaitFor([&] { return mcu.Commands().size() == 2; }, 10000));
  programmer.timeouts = {1500, 1500, 1000};
  // Flash reads of the simulated device, one after the other on the same port.
  SetFaults({});
  mcu.WriteFlash(0xFF1000, {0x12, 0x34, 0xab, 0xcd});
  EXPECT_EQ(programmer.SendCommandReadReply(L"extflash_read 00ff1000 2\r", 4, 512), L"1234");
  EXPECT_EQ(programmer.SendCommandReadReply(L"extflash_read 00ff1002 2\r", 4, 512), L"abcd");
}

// A reply that comes after its command was given up waits in the port. The next command must not
// take it for its own reply: it is taken off the line first, and logged.
TEST_F(SerialProgrammerTest, LateReplyOfThePreviousCommandIsDiscarded) {
  struct Case {
    const char* name;
    const char* function;                         // the exchange that logs the discarded bytes
    std::function<bool(SerialProgrammer&)> next;  // the next command, with its own reply checked
  } cases[] = {
      // Read as its own reply, the late "OK" would spoil the four characters of this one.
      {"exact-length read", "SendCommandReadReply",
       [](SerialProgrammer& p) {
         return p.SendCommandReadReply(L"extflash_read 00ff1000 2\r", 4, 512) == L"1234";
       }},
      // The device refuses this write; the late "OK" must not pass for its acknowledgement.
      {"refused write", "SendDataWait",
       [](SerialProgrammer& p) { return !p.SendDataWait(L"extflash_write 00ff1000 zz\r", L"OK"); }},
      {"read to silence", "SendCommandReadReply",
       [](SerialProgrammer& p) {
         return p.SendCommandReadReply(L"extflash_read 00ff1000 2\r", -2, 0) == L"1234";
       }},
  };
  mcu.WriteFlash(0xFF1000, {0x12, 0x34});
  programmer.timeouts = {200, 200, 1000};
  for (const auto& c : cases) {
    ClearLoggedLines();
    SetFaults({.replyDelayMs = 300});
    programmer.replyRetries = 0;
    EXPECT_FALSE(programmer.SendDataWait(L"extflash_select 0\r", L"OK")) << c.name;
    // The late reply is in the port before the next command goes out.
    ASSERT_TRUE(WaitFor([&] { return !mcu.HasPendingReplies(); }, 10000)) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetFaults({});
    programmer.replyRetries = 2;
    EXPECT_TRUE(c.next(programmer)) << c.name;
    EXPECT_EQ(
        CountWith(c.function, "Discarded 6 stale bytes before the command: 0d 0a 4f 4b 0d 0a"), 1)
        << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    programmer.portHandle->Flush();
  }
  // Nothing left over: nothing logged.
  ClearLoggedLines();
  EXPECT_TRUE(programmer.SendDataWait(L"extflash_select 0\r", L"OK"));
  EXPECT_EQ(CountWith("SendDataWait", "Discarded"), 0);
}

// A reply whose first bytes come just before a read's time runs out and the rest after it is
// still read whole; two replies back to back are two replies.
TEST_F(SerialProgrammerTest, AwaitedReplySplitOrFollowedAtOnce) {
  programmer.timeouts = {500, 1000, 1000};
  SetFaults({.splitAfter = 3, .splitGapMs = 150, .garbageReply = "\r\nOK\r\n"});
  EXPECT_TRUE(programmer.SendDataWait(L"extflash_select 0\r", L"OK"));
  ASSERT_TRUE(WaitFor([&] { return !mcu.HasPendingReplies(); }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  programmer.portHandle->Flush();
  // "OK 1" and at once "OK 2": the first wait takes its own, the second one's is left for it.
  SetFaults({.garbageReply = "\r\nOK 1\r\n\r\nOK 2\r\n"});
  EXPECT_TRUE(programmer.SendDataWait(L"x\r", L"OK 1"));
  SetFaults({.silent = true});
  ClearLoggedLines();
  programmer.replyRetries = 2;
  // The second reply came with the first, before this command went out: it is no reply to it.
  EXPECT_FALSE(programmer.SendDataWait(L"y\r", L"OK 2"));
  EXPECT_EQ(CountWith("SendDataWait", "Discarded 8 stale bytes"), 1);
}

// Test time in which a wait for a silent line passes once the device had a moment to answer.
class PassingClock final : public platform::Clock {
 public:
  int64_t NowNs() const override { return inner_.NowNs(); }
  int64_t WallNowNs() const override { return inner_.WallNowNs(); }
  void SleepNs(int64_t ns) override { inner_.SleepNs(ns); }
  bool WaitReadable(int fd, int64_t ns) override {
    return WaitReadableThenPass(fd, ns, 5'000'000, [this](int64_t n) { inner_.Advance(n); });
  }

 private:
  platform::TestClock inner_;
};

// With the port's own deadlines and the default retries, an unanswered command of an update ends
// after about 10 s of device time, with its error, instead of a full port time-out per read.
TEST_F(McuFixture, UnansweredUpdateCommandEndsWithinItsBudget) {
  PassingClock clock;
  platform::ScopedClock scoped{clock};
  ClearLoggedLines();
  DISPProgrammer p;
  ASSERT_TRUE(p.SerialPortOpen(kMcuVendorText, kMcuProductText));
  SetFaults({.silent = true});
  const std::vector<uint8_t> image(96, 0x5A);
  const int64_t start = clock.NowNs();
  EXPECT_EQ(p.WriteFWData(image.data(), int(image.size())), 0);
  const int64_t elapsedMs = (clock.NowNs() - start) / 1'000'000;
  EXPECT_GE(elapsedMs, 10'000);
  EXPECT_LE(elapsedMs, 10'500);
  EXPECT_EQ(CountLogged("INFO", "Timeout."), 1);
  EXPECT_EQ(CountWith("SendDataWait", "No reply \"OK\" to \"prox_disable\" after 101 reads."), 1);
  p.ClosePort();
}

}  // namespace
}  // namespace orvel::test
