// Head-pose sync link against a scripted capture peer on 127.0.0.1.
#include "grip_manager/head_pose_sync.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "grip_manager/client_manager.h"
#include "grip_manager/controller_manager.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "service_common/async_logger.h"
#include "tests/common/test_env.h"
#include "tests/manager/fake_service.h"

namespace {

namespace fs = std::filesystem;
using namespace tamo::hps;
using orvel::test::WaitFor;

// One message read from the library: the raw 20-byte header, kept for exact comparison, with the
// type and sequence already taken out of it.
struct Message {
  uint16_t type = 0;
  uint64_t sequence = 0;
  std::vector<uint8_t> header;
  std::vector<uint8_t> payload;
  // Copies the bytes out because a payload offset need not be aligned. There is no bounds check:
  // at + 8 must lie within the payload, and for F32 at + 4.
  uint64_t U64(size_t at) const {
    uint64_t v;
    std::memcpy(&v, payload.data() + at, 8);
    return v;
  }
  float F32(size_t at) const {
    float v;
    std::memcpy(&v, payload.data() + at, 4);
    return v;
  }
};

// The capture peer: listens on a reserved loopback port and speaks TDR1 on the accepted link.
class CapturePeer {
 public:
  // Reads port_ while initializing listen_, which works only because port_ is declared before it.
  CapturePeer() : listen_(orvel::test::ListenOnLoopback(port_.port(), 4)) {}
  ~CapturePeer() {
    Drop();
    if (listen_ >= 0) ::close(listen_);
  }
  int port() const { return port_.port(); }

  // Gives up the previous connection first, so the peer holds one link at a time. Returns false
  // when no connection arrives in time.
  bool Accept(int timeoutMs = 15000) {
    Drop();
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    fd_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  // Resets fd_ to -1, so a second call, or the one in the destructor, does not close the
  // descriptor again.
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // MSG_NOSIGNAL turns a write to a closed link into a failed send instead of a SIGPIPE that would
  // end the test process. A failed assertion returns from this function only, not from the test.
  void SendRaw(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Builds the 20-byte header (magic at 0, type at 6, length at 8, sequence at 12) and appends the
  // payload. Length and magic are separate arguments so that a test can send a header that
  // contradicts its payload.
  static std::vector<uint8_t> Encode(uint16_t type, uint32_t length,
                                     const std::vector<uint8_t>& payload,
                                     const char* magic = "TDR1") {
    std::vector<uint8_t> b(20, 0);
    std::memcpy(b.data(), magic, 4);
    b[4] = 3;
    std::memcpy(b.data() + 6, &type, 2);
    std::memcpy(b.data() + 8, &length, 4);
    // The peer does not number its messages; each one carries the same sequence.
    const uint64_t seq = 77;
    std::memcpy(b.data() + 12, &seq, 8);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
  void Send(uint16_t type, const std::vector<uint8_t>& payload) {
    SendRaw(Encode(type, uint32_t(payload.size()), payload));
  }
  // Puts v in the first bytes of a buffer of the wanted size. A larger size is padded with zeros,
  // as in the 16-byte time offset; a smaller one cuts v, as in the 4-byte capture stop.
  static std::vector<uint8_t> U64(uint64_t v, size_t size = 8) {
    std::vector<uint8_t> b(size, 0);
    std::memcpy(b.data(), &v, std::min<size_t>(8, size));
    return b;
  }

  // The next message from the library, or nullopt when the link closed or nothing came in time.
  std::optional<Message> Receive(int timeoutMs = 15000) {
    // Reads the fixed header first, since only it tells how many payload bytes follow.
    Message m;
    m.header.resize(20);
    if (!ReadExactly(m.header.data(), 20, timeoutMs)) return std::nullopt;
    uint32_t length;
    std::memcpy(&m.type, m.header.data() + 6, 2);
    std::memcpy(&length, m.header.data() + 8, 4);
    std::memcpy(&m.sequence, m.header.data() + 12, 8);
    m.payload.resize(length);
    if (length && !ReadExactly(m.payload.data(), length, timeoutMs)) return std::nullopt;
    return m;
  }
  // True when the library closed the link (end of stream).
  bool Closed(int timeoutMs = 15000) {
    // Both an end of stream (0) and an error such as a reset (-1) count as closed. If the library
    // sent data instead, one byte of it is consumed and the answer is false.
    uint8_t b;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }
  // Sends a time-sync request and waits for its reply: every earlier request has been handled.
  bool Sync() {
    // Relies on requests being handled in order on one link. The very next message must be the
    // reply, so a test has to read earlier replies before calling this.
    Send(kTimeSyncRequest, U64(42));
    auto m = Receive();
    return m && m->type == kTimeSyncReply;
  }

 private:
  // TCP may deliver a message in pieces, so this loops until size bytes are in. The timeout starts
  // again for each piece and does not bound the whole read.
  bool ReadExactly(uint8_t* out, size_t size, int timeoutMs) {
    while (size > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) != 1) return false;
      const ssize_t n = ::recv(fd_, out, size, 0);
      if (n <= 0) return false;
      out += n;
      size -= size_t(n);
    }
    return true;
  }

  orvel::test::ReservedPort port_;
  int listen_ = -1;
  int fd_ = -1;
};

// A file that does not exist yet reads as an empty string, so a test can poll for its content.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts line ends, so a last line that is still without its newline is not included.
long Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// Members are destroyed in reverse order: link_ goes first, while the sockets of peer_ are still
// open.
class HeadPoseSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the captures directory is made here; the HeadPoseSync directory below it is left for
    // the link to create.
    root_ = orvel::test::MakeTempSubdir("captures") + "/HeadPoseSync";
    logPath_ = orvel::test::MakeTempSubdir("log") + "/ctrl_mgr_client.log";
    // The logger is shared by the whole process, so each test points it at a file of its own
    // before any link starts.
    tamo::AsyncFileLogger::Instance().SetFile(logPath_);
    ASSERT_GE(peer_.port(), 1);
  }
  Options MakeOptions() {
    Options o;
    o.peer = {"127.0.0.1", uint16_t(peer_.port())};
    o.captureRoot = root_;
    return o;
  }
  // Starts the link and takes its first connection and hello.
  void Connect(Options o) {
    // The new link is constructed before the assignment destroys an old one, so a test that
    // connects twice resets link_ first. The assertions here only leave this function, which is
    // why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    link_ = std::make_unique<HeadPoseSyncLink>(std::move(o));
    ASSERT_TRUE(peer_.Accept());
    auto hello = peer_.Receive();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->type, kHello);
  }
  // The three position values differ, so swapped axes would show up; four halves make a quaternion
  // of length 1.
  void Push(uint64_t t, float base) {
    const float p[3] = {base, base + 1, base + 2};
    const float q[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    link_->PushSample(p, q, t);
  }
  std::string Log() {
    // Log lines are written asynchronously; without the flush the file could still lack the newest
    // ones.
    tamo::AsyncFileLogger::Instance().Flush(5000);
    return ReadFile(logPath_);
  }

  CapturePeer peer_;
  std::string root_, logPath_;
  std::unique_ptr<HeadPoseSyncLink> link_;
};

TEST(HeadPoseSyncUnits, PeerSettingAndPcTime) {
  struct PeerCase {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // A missing port becomes 37037. Brackets separate an IPv6 address from its port and are not part
  // of the host. An empty host, a blank, an unclosed bracket, trailing letters or a port outside 1
  // to 65535 refuses the whole setting.
  for (const PeerCase& c :
       std::initializer_list<PeerCase>{{"192.168.1.20", true, "192.168.1.20", 37037},
                                       {"capture.local:4000", true, "capture.local", 4000},
                                       {"[::1]:9", true, "::1", 9},
                                       {"[fe80::1]", true, "fe80::1", 37037},
                                       {"host:", false, "", 0},
                                       {"host:0", false, "", 0},
                                       {"host:65536", false, "", 0},
                                       {"host:12a", false, "", 0},
                                       {":37037", false, "", 0},
                                       {"a b", false, "", 0},
                                       {"[::1", false, "", 0},
                                       {"[]:5", false, "", 0}}) {
    SCOPED_TRACE(c.text);
    const auto peer = ParsePeer(c.text);
    ASSERT_EQ(peer.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(peer->host, c.host);
    EXPECT_EQ(peer->port, c.port);
  }
  // The signed offset is added to the device time: 5,000,000,000 + 1000.
  EXPECT_EQ(PcTimestamp(5'000'000'000, 1000), 5'000'001'000u);
  EXPECT_EQ(PcTimestamp(-5000, 1000), 0u);
  EXPECT_EQ(PcTimestamp(-1000, 1000), 0u);  // a sum below 1
  // The smallest sum that is kept: -999 + 1000 = 1.
  EXPECT_EQ(PcTimestamp(-999, 1000), 1u);
  EXPECT_EQ(PcTimestamp(INT64_MAX, UINT64_MAX), UINT64_MAX);  // saturates
  EXPECT_EQ(PcTimestamp(INT64_MIN, 0), 0u);
  // Only the peer's five requests are accepted, each with its one length.
  EXPECT_EQ(PeerPayloadLength(kTimeSyncRequest), 8u);
  EXPECT_EQ(PeerPayloadLength(kTimeOffset), 16u);
  EXPECT_EQ(PeerPayloadLength(kCaptureStart), 8u);
  EXPECT_EQ(PeerPayloadLength(kCaptureStop), 4u);
  EXPECT_EQ(PeerPayloadLength(kFetchDataset), 8u);
  for (uint16_t t : {0, 1, 3, 5, 8, 10, 11, 12, 13, 14, 0xFFFF}) EXPECT_FALSE(PeerPayloadLength(t));
}

TEST(HeadPoseSyncUnits, OffUnlessAPeerIsConfigured) {
  using orvel::platform::Registry;
  // A setting left from an earlier run would create a link, so the key's file is removed before
  // the first check.
  if (const auto file = Registry::KeyFile(kSettingKey)) std::remove(file->c_str());
  EXPECT_EQ(tamo::CreateHeadPoseSync("headset"), nullptr);  // no setting: no socket, no thread
  ASSERT_TRUE(Registry::SetString(kSettingKey, kSettingValue, ""));
  EXPECT_EQ(tamo::CreateHeadPoseSync("headset"), nullptr);

  const std::string log = orvel::test::MakeTempSubdir("log") + "/ctrl_mgr_client.log";
  // Port 99999 is above 65535, so the setting is refused and no link is made. The notice about it
  // has to be held back, as this happens before the log file is set.
  ASSERT_TRUE(Registry::SetString(kSettingKey, kSettingValue, "peer:99999"));
  EXPECT_EQ(tamo::CreateHeadPoseSync("headset"), nullptr);
  // The line waits until the client's log file is set.
  tamo::AsyncFileLogger::Instance().SetFile(log);
  tamo::LogPendingHeadPoseSyncNotice();
  tamo::LogPendingHeadPoseSyncNotice();  // once
  tamo::AsyncFileLogger::Instance().Flush(5000);
  const std::string text = ReadFile(log);
  const std::string line = "head_pose_sync error:setting HeadPoseSyncPeer \"peer:99999\"";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // The first and the last match are at the same place, so the line was logged exactly once
  // despite two calls.
  EXPECT_EQ(text.find(line), text.rfind(line));

  // Configured: a link exists, and releasing it while nobody listens returns at once.
  orvel::test::ReservedPort nobody;
  ASSERT_TRUE(Registry::SetString(kSettingKey, kSettingValue,
                                  "127.0.0.1:" + std::to_string(nobody.port())));
  auto link = tamo::CreateHeadPoseSync("headset");
  EXPECT_NE(link, nullptr);
  link.reset();
}

TEST_F(HeadPoseSyncTest, HelloTimeSyncOffsetAndSequenceAcrossReconnects) {
  // Connect is not used here because it consumes the hello, which this test inspects byte by byte.
  link_ = std::make_unique<HeadPoseSyncLink>(MakeOptions());
  ASSERT_TRUE(peer_.Accept());
  auto hello = peer_.Receive();
  ASSERT_TRUE(hello);
  // Read after the hello has arrived, so it is an upper bound for the steady time inside it.
  const auto received = uint64_t(orvel::platform::GetClock().NowNs());
  const std::vector<uint8_t> golden = {0x54, 0x44, 0x52, 0x31, 0x03, 0x00, 0x01, 0x00, 0x10, 0x00,
                                       0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Comparing the raw header also fixes the byte order and the position of each field, which the
  // decoded values alone would not.
  EXPECT_EQ(hello->header, golden);
  ASSERT_EQ(hello->payload.size(), 16u);
  EXPECT_LE(hello->U64(0), received);                      // steady clock, taken before it was sent
  EXPECT_GT(hello->U64(8), 1'600'000'000'000'000'000ull);  // wall clock, ns since 1970

  peer_.Send(kTimeSyncRequest, CapturePeer::U64(0x1122334455667788ull));
  auto reply = peer_.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, kTimeSyncReply);
  // One counter numbers everything the library sends: this reply is 2, the acknowledgement 3, the
  // next reply 4 and the hello after the reconnect 5.
  EXPECT_EQ(reply->sequence, 2u);
  ASSERT_EQ(reply->payload.size(), 24u);
  // The reply returns the request's value first, so the peer can match the two; the two times that
  // follow must not run backwards.
  EXPECT_EQ(reply->U64(0), 0x1122334455667788ull);
  EXPECT_LE(reply->U64(8), reply->U64(16));

  auto offset = CapturePeer::U64(5'000'000'000, 16);
  peer_.Send(kTimeOffset, offset);
  auto ack = peer_.Receive();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, kOffsetAcknowledged);
  EXPECT_EQ(ack->sequence, 3u);
  EXPECT_EQ(ack->payload, std::vector<uint8_t>(4, 0));
  peer_.Send(kTimeOffset, offset);  // a second offset: stored, not acknowledged again
  // The next message is the reply to this request with number 4, which shows that nothing was sent
  // for the second offset.
  peer_.Send(kTimeSyncRequest, CapturePeer::U64(1));
  auto next = peer_.Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, kTimeSyncReply);
  EXPECT_EQ(next->sequence, 4u);

  peer_.Drop();  // the library reconnects and numbers on
  ASSERT_TRUE(peer_.Accept());
  auto again = peer_.Receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, kHello);
  EXPECT_EQ(again->sequence, 5u);
  // A new connection acknowledges its first offset again.
  peer_.Send(kTimeOffset, offset);
  auto ack2 = peer_.Receive();
  ASSERT_TRUE(ack2);
  EXPECT_EQ(ack2->type, kOffsetAcknowledged);
}

TEST_F(HeadPoseSyncTest, CaptureStopAndFetch) {
  ASSERT_NO_FATAL_FAILURE(Connect(MakeOptions()));
  Push(500, 9);  // idle: dropped, not counted
  // Sent before the capture starts, so that the PC times below are the device times plus
  // 5,000,000,000.
  peer_.Send(kTimeOffset, CapturePeer::U64(5'000'000'000, 16));
  // Takes the offset's acknowledgement off the link; otherwise Sync would read it in place of its
  // own reply.
  ASSERT_TRUE(peer_.Receive());
  peer_.Send(kCaptureStart, CapturePeer::U64(7));
  // A capture start has no reply of its own. Once Sync returns it has been handled, so the
  // directory exists and the pushed samples are counted.
  ASSERT_TRUE(peer_.Sync());
  const fs::path dir = fs::path(root_) / "capture_7";
  ASSERT_TRUE(fs::is_directory(dir));
  // The capture root may be opened by its owner only: mode 0700.
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);
  Push(1000, 1);
  Push(2000, 2);
  Push(3000, 3);
  peer_.Send(kCaptureStop, CapturePeer::U64(0, 4));
  // The files are read right after this reply without polling, so they must be complete before the
  // library sends it.
  auto stopped = peer_.Receive();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->type, kCaptureStopped);
  EXPECT_EQ(stopped->payload.size(), 8u);
  Push(4000, 4);  // after the stop: dropped

  const std::string raw = ReadFile(dir / "head_pose_device_ts.txt");
  // rfind from position 0 only matches at the start, so this checks how the file begins: the
  // header line, then device time 1000 with PC time 5000001000.
  EXPECT_EQ(
      raw.rfind("device_ts_ns,pc_ts_ns,px,py,pz,qx,qy,qz,qw\n1000,5000001000,1.000000000,", 0), 0u)
      << raw;
  const std::string evo = ReadFile(dir / "head_pose_pc_evo.txt");
  // This file has no header line and gives PC time in seconds: 5,000,001,000 ns becomes
  // 5.000001000. The position 1, 2, 3 comes from Push(1000, 1).
  EXPECT_EQ(evo.rfind("5.000001000 1.000000000 2.000000000 3.000000000 0.500000000", 0), 0u) << evo;
  EXPECT_EQ(Lines(evo), 3);
  EXPECT_NE(Log().find("head_pose_sync info:capture stopped, sealed 3 head pose samples"),
            std::string::npos);

  peer_.Send(kFetchDataset, CapturePeer::U64(0));
  // Samples come back in the order they were pushed. Each has 44 bytes: two 8-byte times, then
  // seven floats, with the position from byte 16 and the last quaternion value at byte 40.
  for (uint64_t i = 1; i <= 3; ++i) {
    auto s = peer_.Receive();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->type, kSample);
    ASSERT_EQ(s->payload.size(), 44u);
    EXPECT_EQ(s->U64(0), i * 1000);
    EXPECT_EQ(s->U64(8), 5'000'000'000 + i * 1000);
    EXPECT_EQ(s->F32(16), float(i));
    EXPECT_EQ(s->F32(40), 0.5f);
  }
  auto end = peer_.Receive();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, kDatasetEnd);
  EXPECT_EQ(end->U64(0), 0u);
  EXPECT_EQ(end->U64(8), 0u);
  // The closing message carries the number of samples sent, so the peer can tell that none is
  // missing.
  EXPECT_EQ(end->U64(16), 3u);
  // A second fetch has nothing left: the capture was deleted after the first.
  peer_.Send(kFetchDataset, CapturePeer::U64(0));
  auto empty = peer_.Receive();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->type, kDatasetEnd);
  EXPECT_EQ(empty->U64(16), 0u);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(HeadPoseSyncTest, ARowOfEightFieldsFailsTheFetchAndKeepsTheCapture) {
  ASSERT_NO_FATAL_FAILURE(Connect(MakeOptions()));
  // No offset is sent in this test, so the first message after the stop is the stop reply.
  peer_.Send(kCaptureStart, CapturePeer::U64(3));
  ASSERT_TRUE(peer_.Sync());
  Push(1000, 1);
  peer_.Send(kCaptureStop, CapturePeer::U64(0, 4));
  ASSERT_TRUE(peer_.Receive());
  const fs::path dir = fs::path(root_) / "capture_3";
  // Appended after the stop, when the capture is no longer being written. A row has nine columns,
  // so this one is a field short.
  std::ofstream(dir / "head_pose_device_ts.txt", std::ios::app) << "1,2,3,4,5,6,7,8\n";
  peer_.Send(kFetchDataset, CapturePeer::U64(0));
  auto first = peer_.Receive();
  ASSERT_TRUE(first);
  // Rows are sent as they are read: the good one reaches the peer before the bad one ends the
  // link.
  EXPECT_EQ(first->type, kSample);
  EXPECT_TRUE(peer_.Closed());
  // A failed fetch must not delete anything, or the samples that were not sent would be lost.
  EXPECT_TRUE(fs::exists(dir / "head_pose_device_ts.txt"));
  EXPECT_NE(Log().find("head_pose_sync error:invalid head pose dataset row"), std::string::npos);
}

// Whatever the peer sends, the link only ends and comes back; nothing is sized by the peer.
TEST_F(HeadPoseSyncTest, MalformedPeerMessagesEndTheLinkAndItReconnects) {
  orvel::platform::TestClock clock;  // the second between attempts passes at once
  orvel::platform::ScopedClock scoped(clock);
  ASSERT_NO_FATAL_FAILURE(Connect(MakeOptions()));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Each entry breaks one rule. The one with length 0xFFFFFFFF sends no payload at all, so the
  // link has to refuse it from the header alone instead of waiting for the bytes or allocating
  // them.
  const std::vector<Case> cases = {
      {"offset of 12 bytes", CapturePeer::Encode(kTimeOffset, 12, std::vector<uint8_t>(12, 0))},
      {"type 10", CapturePeer::Encode(10, 0, {})},
      {"type 11", CapturePeer::Encode(11, 8, std::vector<uint8_t>(8, 0))},
      {"length 0xFFFFFFFF", CapturePeer::Encode(kTimeSyncRequest, 0xFFFFFFFFu, {})},
      {"wrong magic", CapturePeer::Encode(kTimeSyncRequest, 8, std::vector<uint8_t>(8, 0), "TDR2")},
      {"half a header", std::vector<uint8_t>{'T', 'D', 'R'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_.SendRaw(c.bytes);
    if (c.bytes.size() < 20)
      peer_.Drop();  // a short read: the peer goes away mid-header
    else
      EXPECT_TRUE(peer_.Closed());
    // Each bad message must cost one connection only; the link has to come back with a new hello
    // before the next case can be sent.
    ASSERT_TRUE(peer_.Accept());
    auto hello = peer_.Receive();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type, kHello);
  }
  // After all the cases the last connection still answers a normal request.
  EXPECT_TRUE(peer_.Sync());
}

// The blocks share one capture root, so captures left by an earlier block count towards the byte
// limit in the last one. Each of the first two releases its link before the next connects.
TEST_F(HeadPoseSyncTest, CapsOnQueueSamplesAndBytes) {
  {
    Options o = MakeOptions();
    o.maxSamplesPerCapture = 5;
    ASSERT_NO_FATAL_FAILURE(Connect(o));
    peer_.Send(kCaptureStart, CapturePeer::U64(1));
    ASSERT_TRUE(peer_.Sync());
    for (int i = 1; i <= 8; ++i) Push(uint64_t(i) * 1000, float(i));
    const fs::path raw = fs::path(root_) / "capture_1" / "head_pose_device_ts.txt";
    // The capture is sealed by itself once full; stop and fetch still work.
    ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(raw)) == 6; }, 5000));
    peer_.Send(kCaptureStop, CapturePeer::U64(0, 4));
    ASSERT_TRUE(peer_.Receive());
    peer_.Send(kFetchDataset, CapturePeer::U64(0));
    // Declared outside the loop so that the message that ended it can be checked: it must hold the
    // total, not be missing.
    std::optional<Message> m;
    int samples = 0;
    while ((m = peer_.Receive()) && m->type == kSample) ++samples;
    ASSERT_TRUE(m);
    EXPECT_EQ(samples, 5);
    EXPECT_EQ(m->U64(16), 5u);
    EXPECT_NE(Log().find("head_pose_sync error:capture reached 5 head pose samples"),
              std::string::npos);
    link_.reset();
  }
  {
    Options o = MakeOptions();
    o.maxQueued = 0;  // a writer that never keeps up: every sample is dropped and counted
    ASSERT_NO_FATAL_FAILURE(Connect(o));
    peer_.Send(kCaptureStart, CapturePeer::U64(2));
    ASSERT_TRUE(peer_.Sync());
    for (int i = 1; i <= 4; ++i) Push(uint64_t(i), 0);
    // Read without any wait, so a drop has to be counted by the time PushSample returns.
    EXPECT_EQ(link_->DroppedSamples(), 4u);
    peer_.Send(kCaptureStop, CapturePeer::U64(0, 4));
    ASSERT_TRUE(peer_.Receive());
    link_.reset();
  }
  {
    Options o = MakeOptions();
    o.maxRootBytes = 10;  // capture_2 above already holds its header line
    ASSERT_NO_FATAL_FAILURE(Connect(o));
    peer_.Send(kCaptureStart, CapturePeer::U64(9));
    // A refused capture must leave the connection working: the request after it is still answered.
    ASSERT_TRUE(peer_.Sync());
    EXPECT_FALSE(fs::exists(fs::path(root_) / "capture_9"));
    const std::string log = Log();
    EXPECT_NE(log.find("capture refused"), std::string::npos);
    EXPECT_NE(log.find("head_pose_sync error:failed to start local capture session, keep "
                       "connection alive for stop/fetch"),
              std::string::npos);
    // A stop is answered even though no capture is running, so a peer that waits for the reply
    // does not hang.
    peer_.Send(kCaptureStop, CapturePeer::U64(0, 4));
    auto stopped = peer_.Receive();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->type, kCaptureStopped);
  }
}

// Capture starts arriving while samples stream in at about 1 kHz: each start waits for the
// writer, so no line goes to a closed file (run under the sanitizers).
TEST_F(HeadPoseSyncTest, RepeatedCaptureStartsWhileSamplesStream) {
  ASSERT_NO_FATAL_FAILURE(Connect(MakeOptions()));
  // Atomic because the test thread clears it while the pusher thread reads it.
  std::atomic<bool> streaming{true};
  std::thread pusher([&] {
    for (uint64_t t = 1; streaming.load(); ++t) {
      Push(t * 1'000'000, float(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (uint64_t id = 1; id <= 20; ++id) {
    // The ids run 1, 2, 0, 1 and so on, so captures are restarted under ids already used while
    // samples arrive. The last one is 20 % 3 = 2, which is why capture_2 is read below.
    peer_.Send(kCaptureStart, CapturePeer::U64(id % 3));
    ASSERT_TRUE(peer_.Sync());
    // Leaves room for a few samples between two starts, so a start usually meets a writer with
    // work to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  peer_.Send(kCaptureStop, CapturePeer::U64(0, 4));
  ASSERT_TRUE(peer_.Receive());
  streaming = false;
  pusher.join();
  const std::string raw = ReadFile(fs::path(root_) / "capture_2" / "head_pose_device_ts.txt");
  const std::string evo = ReadFile(fs::path(root_) / "capture_2" / "head_pose_pc_evo.txt");
  // Whole lines only, the same number in both files.
  EXPECT_EQ(Lines(raw) - 1, Lines(evo));
  EXPECT_TRUE(raw.empty() || raw.back() == '\n');
}

// The host submits head poses through the library as the server's head-data thread does; a peer
// named in the setting captures, stops and fetches them.
TEST_F(HeadPoseSyncTest, PosesSubmittedThroughTheLibraryReachTheConfiguredPeer) {
  // The link is created from this setting, so it has to be stored before the manager is
  // initialized.
  ASSERT_TRUE(orvel::platform::Registry::SetString(kSettingKey, kSettingValue,
                                                   "127.0.0.1:" + std::to_string(peer_.port())));
  orvel::test::FakeShare share;
  ASSERT_TRUE(share.ok());
  orvel::test::ReservedPort service;  // no service listens: the data operations need only the share
  tamo::ClientManager::Instance().SetServicePort(service.port());
  ZC::ControllerManager* manager = zc_get_controler_manager("head_pose_sync_host");
  ASSERT_TRUE(manager->Initialize(nullptr, 0, 0, ""));
  ASSERT_TRUE(peer_.Accept());
  auto hello = peer_.Receive();
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->type, kHello);
  peer_.Send(kCaptureStart, CapturePeer::U64(11));
  ASSERT_TRUE(peer_.Sync());
  // The last quaternion value is 1 and the others are 0, so the check at byte 40 also shows that
  // the order of the four is kept.
  const float acc[3] = {0, 0, 1}, gyro[3] = {0, 0, 0}, quat[4] = {0, 0, 0, 1};
  for (int i = 1; i <= 3; ++i) {
    // x changes with i, so each fetched sample can be matched to the pose it came from.
    const float pos[3] = {0.1f * i, 1.7f, 0};
    ASSERT_TRUE(manager->SubmitHeadTrackingData(0, pos, quat, acc, gyro, uint64_t(i) * 1000));
  }
  peer_.Send(kCaptureStop, CapturePeer::U64(0, 4));
  ASSERT_TRUE(peer_.Receive());
  peer_.Send(kFetchDataset, CapturePeer::U64(0));
  for (int i = 1; i <= 3; ++i) {
    auto m = peer_.Receive();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->type, kSample);
    EXPECT_EQ(m->U64(0), uint64_t(i) * 1000);
    // The position goes through a text file with nine decimals on its way back, so it is compared
    // as a float with a small tolerance, not bit by bit.
    EXPECT_FLOAT_EQ(m->F32(16), 0.1f * i);
    EXPECT_FLOAT_EQ(m->F32(40), 1.0f);
  }
  auto end = peer_.Receive();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, kDatasetEnd);
  EXPECT_EQ(end->U64(16), 3u);
}

// A peer whose accept queue is full never completes the connect; releasing the link returns
// without waiting the connect out.
TEST(HeadPoseSyncRelease, DoesNotWaitForAConnectThatNeverCompletes) {
  orvel::test::ReservedPort reserved;
  // A backlog of 0 keeps the accept queue as short as the system allows, so a few connections fill
  // it.
  const int listener = orvel::test::ListenOnLoopback(reserved.port(), 0);
  ASSERT_GE(listener, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because once the queue is full a blocking connect would hold up the test
    // itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(reserved.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept open until the end: nobody accepts these connections, so they go on occupying the queue
    // while the link tries to connect.
    fillers.push_back(fd);
  }
  Options o;
  o.peer = {"127.0.0.1", uint16_t(reserved.port())};
  o.captureRoot = orvel::test::MakeTempSubdir("captures");
  // Ten minutes, far above the 10 s limit below, so a release that waited for the connect to time
  // out could not pass.
  o.connectTimeoutMs = 600'000;
  auto link = std::make_unique<HeadPoseSyncLink>(o);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it reach the connect
  const auto start = std::chrono::steady_clock::now();
  link.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
