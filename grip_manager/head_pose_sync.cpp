// Head-pose sync link: a link thread that speaks "TDR1" with the capture peer and a writer thread
// that writes the recorded poses into the capture's two dataset files.
#include "grip_manager/head_pose_sync.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/tcp.h"
#include "service_common/async_logger.h"

namespace tamo {
namespace {

// Records head poses to disk during a capture and sends them to a peer on request, using two
// threads per link. PushSample queues poses from the caller's thread, WriterThread turns them into
// rows of two text files, and LinkThread connects, answers the peer's messages in Serve and
// reconnects after a loss. mutex_ guards the queue, the capture flags, the file pointers and the
// socket number. Files are closed only once the queue is empty and the writer is idle, which
// WaitDrainedAndCloseFiles waits for. A fetch also ends a running capture, and deletes it once it
// has been sent.
constexpr char kTag[] = "head_pose_sync";
// Column order of the raw file. The rows from WriterThread and the nine fields of ParseDatasetRow
// follow it, and Upload skips exactly one line for it.
constexpr char kRawHeader[] = "device_ts_ns,pc_ts_ns,px,py,pz,qx,qy,qz,qw\n";
constexpr int64_t kPollSliceMs = 50;  // how often blocked socket waits look at the running flag

std::mutex gNoticeMutex;
std::string gPendingNotice;  // guarded by gNoticeMutex

// Writes the low bytes of value, least significant first, whatever the host's byte order: 0x1234
// with size 2 gives 34 12. size may be at most 8, the width of value.
void PutLe(uint8_t* out, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(value >> (8 * i));
}
uint64_t GetLe(const uint8_t* in, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= uint64_t(in[i]) << (8 * i);
  return value;
}

uint64_t SteadyNowNs() { return uint64_t(orvel::platform::GetClock().NowNs()); }

// Bytes of the regular files below a folder (0 when it does not exist).
uint64_t BytesUnder(const std::filesystem::path& root) {
  std::error_code ec;
  uint64_t total = 0;
  // An error ends the walk instead of throwing, and the result is then the total up to that point.
  // A file whose size cannot be read counts as nothing.
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) {
      const auto size = it->file_size(sizeError);
      if (!sizeError) total += size;
    }
  }
  return total;
}

}  // namespace

void LogPendingHeadPoseSyncNotice() {
  std::string notice;
  {
    std::lock_guard<std::mutex> lock(gNoticeMutex);
    // Taking the text out under the lock makes it appear once, even with several callers, and
    // keeps the logging outside the lock.
    notice.swap(gPendingNotice);
  }
  if (!notice.empty()) LogPrintf("%s error:%s\n", kTag, notice.c_str());
}

std::unique_ptr<HeadPoseSync> CreateHeadPoseSync(const std::string&) {
  const auto setting = orvel::platform::Registry::GetString(hps::kSettingKey, hps::kSettingValue);
  if (!setting || setting->empty()) return nullptr;  // no peer configured: the link stays off
  auto peer = hps::ParsePeer(*setting);
  if (!peer) {
    std::lock_guard<std::mutex> lock(gNoticeMutex);
    gPendingNotice = "setting " + std::string(hps::kSettingValue) + " \"" + *setting +
                     "\" is not host[:port]; head pose sync is off";
    return nullptr;
  }
  hps::Options options;
  options.peer = *peer;
  options.captureRoot = orvel::platform::StateDir() + "/LumoraLink/HeadPoseSync";
  return std::make_unique<hps::HeadPoseSyncLink>(std::move(options));
}

namespace hps {

// The largest length here is 16, the size of the payload buffer in Serve, so a longer message
// needs a larger buffer there. A new type also needs a case in Serve's switch.
std::optional<uint32_t> PeerPayloadLength(uint16_t type) {
  switch (type) {
    case kTimeSyncRequest:
      return 8;
    case kTimeOffset:
      return 16;
    case kCaptureStart:
      return 8;
    case kCaptureStop:
      return 4;
    case kFetchDataset:
      return 8;
    default:
      return std::nullopt;
  }
}

// Splits off the host and leaves the port with its colon in rest: "cam:5000" gives host cam and
// rest ":5000". An IPv6 address needs its brackets, because other text is cut at the first colon.
std::optional<Peer> ParsePeer(const std::string& text) {
  Peer peer;
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close == 1) return std::nullopt;
    peer.host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.find(':');
    peer.host = text.substr(0, colon);
    if (colon != std::string::npos) rest = text.substr(colon);
  }
  if (peer.host.empty()) return std::nullopt;
  for (char c : peer.host)
    if (c <= ' ' || c == '/' || c == '[' || c == ']' || static_cast<unsigned char>(c) >= 0x7F)
      return std::nullopt;
  if (!rest.empty()) {
    // A colon and one to five digits, so port reaches 99999 at most and cannot overflow before the
    // range check. An empty rest keeps the default port, but a bare colon is refused.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    uint32_t port = 0;
    for (size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
      port = port * 10 + uint32_t(rest[i] - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    peer.port = uint16_t(port);
  }
  return peer;
}

// Reads the layout that Send writes: magic at 0, version at 4, type at 6, length at 8, sequence at
// 12. The fields are filled even when tdr1 is false, so test that first.
MessageHeader DecodeHeader(const uint8_t (&bytes)[kHeaderSize]) {
  MessageHeader h;
  h.tdr1 = std::memcmp(bytes, kMagic, 4) == 0 && GetLe(bytes + 4, 2) == kVersion;
  h.type = uint16_t(GetLe(bytes + 6, 2));
  h.length = uint32_t(GetLe(bytes + 8, 4));
  h.sequence = GetLe(bytes + 12, 8);
  return h;
}

bool AcceptPeerHeader(const MessageHeader& header) {
  const auto expected = PeerPayloadLength(header.type);
  return header.tdr1 && expected && *expected == header.length;
}

bool ParseDatasetRow(char* line, uint64_t stamps[2], float values[7], bool* wrongFieldCount) {
  line[std::strcspn(line, "\r\n")] = '\0';
  char* fields[9];
  size_t count = 0;
  // Splits the row in place by turning commas into terminators. Empty fields count too, so "1,,3"
  // has three; a tenth field ends the loop before it could be stored past the array.
  for (char* p = line;;) {
    if (count == 9) {
      *wrongFieldCount = true;
      return false;
    }
    fields[count++] = p;
    char* comma = std::strchr(p, ',');
    if (!comma) break;
    *comma = '\0';
    p = comma + 1;
  }
  if (count != 9) {
    *wrongFieldCount = true;
    return false;
  }
  *wrongFieldCount = false;
  for (int i = 0; i < 2; ++i) {
    char* end = nullptr;
    errno = 0;
    // strtoull would skip leading blanks and accept a minus sign, turning -1 into a huge value, so
    // the first character must be a digit. errno catches numbers above 64 bits.
    if (fields[i][0] < '0' || fields[i][0] > '9') return false;
    stamps[i] = std::strtoull(fields[i], &end, 10);
    if (errno != 0 || *end != '\0') return false;
  }
  for (int i = 0; i < 7; ++i) {
    char* end = nullptr;
    values[i] = std::strtof(fields[2 + i], &end);
    if (end == fields[2 + i] || *end != '\0') return false;
  }
  return true;
}

uint64_t PcTimestamp(int64_t offsetNs, uint64_t deviceNs) {
  // A signed 128-bit sum holds both a negative offset and a device time above the signed 64-bit
  // range. Offset -500 with device time 2000 gives 1500; with device time 300 the sum is -200 and
  // the result 0.
  const __int128 sum = static_cast<__int128>(offsetNs) + deviceNs;
  if (sum < 1) return 0;
  if (sum > static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
  return uint64_t(sum);
}

HeadPoseSyncLink::HeadPoseSyncLink(Options options) : options_(std::move(options)) {
  writer_ = std::thread([this] { WriterThread(); });
  link_ = std::thread([this] { LinkThread(); });
}

HeadPoseSyncLink::~HeadPoseSyncLink() {
  // Cleared before the lock is taken, so LinkThread either sees it false or has already stored a
  // socket to shut down here. The link is joined before the writer because it waits for the writer
  // to drain the queue when it closes a capture.
  running_.store(false);
  {
    // Wakes a link thread blocked on its socket; the thread closes the socket itself.
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }
  link_.join();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitDrainedAndCloseFiles(lock);
    stop_ = true;
  }
  sampleReady_.notify_all();
  writer_.join();
}

// Keeps the caller's wait short by copying the pose into the queue and leaving the file writing to
// the writer thread. Poses outside a capture are discarded and not counted as dropped.
void HeadPoseSyncLink::PushSample(const float* position, const float* orientation,
                                  uint64_t timestampNs) {
  if (!position || !orientation) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!capturing_ || !recording_) return;
  // With a limit of 3, three poses are kept and the fourth lands here and is discarded. Clearing
  // recording_ while capturing_ stays true is the writer's signal to close the files.
  if (sampleCount_ >= options_.maxSamplesPerCapture) {
    // The capture is full: recording ends here; the writer seals the files once it has written
    // what is queued. Stop and fetch still work.
    recording_ = false;
    lock.unlock();
    LogPrintf("%s error:capture reached %llu head pose samples, recording stopped\n", kTag,
              static_cast<unsigned long long>(options_.maxSamplesPerCapture));
    sampleReady_.notify_one();
    return;
  }
  // A full queue turns away the newest pose. It does not add to sampleCount_, so the limit and the
  // logged total cover only poses that were queued.
  if (queue_.size() >= options_.maxQueued) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Sample s;
  s.timestampNs = timestampNs;
  std::memcpy(s.position, position, sizeof(s.position));
  std::memcpy(s.orientation, orientation, sizeof(s.orientation));
  queue_.push_back(s);
  ++sampleCount_;
  lock.unlock();
  sampleReady_.notify_one();
}

void HeadPoseSyncLink::WriterThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Wakes for queued samples, for shutdown, or for a full capture whose files are still open.
    // CloseFilesLocked makes that last condition false again, so the loop does not spin.
    sampleReady_.wait(lock, [this] {
      return !queue_.empty() || stop_ || (!recording_ && capturing_ && raw_ != nullptr);
    });
    if (queue_.empty()) {
      // Looked at only with an empty queue, so poses still waiting are written before the thread
      // ends.
      if (stop_) return;
      // A full capture: seal its files (nothing is queued and this thread is the only writer).
      CloseFilesLocked();
      drained_.notify_all();
      continue;
    }
    const Sample s = queue_.front();
    queue_.pop_front();
    // The offset is the one in force when the pose is written, so a kTimeOffset that arrives while
    // poses are queued applies to them as well.
    const int64_t offset = offsetNs_;
    const bool flush = (sampleCount_ & 0xFF) == 0;
    FILE* raw = raw_;
    FILE* evo = evo_;
    // The sample has left the queue but is not in the files yet. This flag keeps other threads
    // from closing the FILE pointers copied above while they are used without the lock.
    writerBusy_ = true;
    lock.unlock();

    if (raw && evo) {
      const uint64_t pc = PcTimestamp(offset, s.timestampNs);
      std::fprintf(raw, "%llu,%llu,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f\n",
                   static_cast<unsigned long long>(s.timestampNs),
                   static_cast<unsigned long long>(pc), s.position[0], s.position[1], s.position[2],
                   s.orientation[0], s.orientation[1], s.orientation[2], s.orientation[3]);
      // This file holds PC time in seconds, separated by spaces: 1500000000 ns becomes
      // 1.500000000. Upload reads only the raw file, which keeps whole nanoseconds.
      std::fprintf(evo, "%.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f\n", double(pc) / 1e9,
                   s.position[0], s.position[1], s.position[2], s.orientation[0], s.orientation[1],
                   s.orientation[2], s.orientation[3]);
      if (flush) {
        std::fflush(raw);
        std::fflush(evo);
      }
    }

    lock.lock();
    writerBusy_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
}

// Waits until the writer has written everything queued, then closes the files. Called with the
// lock held.
bool HeadPoseSyncLink::WaitDrainedAndCloseFiles(std::unique_lock<std::mutex>& lock) {
  // Clearing capturing_ first makes PushSample turn poses away, so the queue can only shrink. The
  // wait releases the lock, which the writer needs to get on with its work.
  capturing_ = false;
  sampleReady_.notify_all();
  drained_.wait(lock, [this] { return queue_.empty() && !writerBusy_; });
  CloseFilesLocked();
  return true;
}

// Needs the lock held and no write in progress. With no file open it only clears the flags, so
// callers need not know whether a capture was running.
void HeadPoseSyncLink::CloseFilesLocked() {
  capturing_ = false;
  recording_ = false;
  for (FILE** f : {&raw_, &evo_}) {
    if (*f) {
      std::fflush(*f);
      std::fclose(*f);
      *f = nullptr;
    }
  }
}

// Sleeps in slices of 50 ms to notice shutdown early. The time is rounded up to whole slices, so
// 120 ms becomes 150 ms.
void HeadPoseSyncLink::SleepWhileRunning(int64_t ms) {
  for (int64_t slept = 0; slept < ms && running_.load(); slept += kPollSliceMs)
    orvel::platform::GetClock().SleepMs(kPollSliceMs);
}

void HeadPoseSyncLink::LinkThread() {
  // Limits the warning to one per outage; a successful connection arms it again.
  bool reportedFailure = false;
  while (running_.load()) {
    const int fd = Connect();
    if (fd < 0) {
      if (!reportedFailure)
        LogPrintf("%s warn:cannot reach capture peer %s:%u, retrying every second\n", kTag,
                  options_.peer.host.c_str(), unsigned(options_.peer.port));
      reportedFailure = true;
      SleepWhileRunning(options_.retryMs);
      continue;
    }
    reportedFailure = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!running_.load()) {  // closed while connecting: nobody else will close this socket
        lock.unlock();
        ::close(fd);
        break;
      }
      socket_ = fd;
      // Capture and clock offset belong to one connection, so a new one begins with closed files
      // and offset 0 until the peer sends its own.
      WaitDrainedAndCloseFiles(lock);
      offsetNs_ = 0;
    }
    LogPrintf("%s info:connected to capture peer %s:%u\n", kTag, options_.peer.host.c_str(),
              unsigned(options_.peer.port));
    uint8_t hello[16];
    PutLe(hello, SteadyNowNs(), 8);
    PutLe(hello + 8, uint64_t(orvel::platform::GetClock().WallNowNs()), 8);
    if (Send(fd, kHello, hello, sizeof hello)) Serve(fd);
    CloseLink();  // also closes the files of a capture the lost link interrupted
    SleepWhileRunning(options_.retryMs);
  }
}

// Tries the resolved addresses in turn and returns a connected, non-blocking socket, or -1. The
// timeout applies per address, so a host with three unreachable ones can take three times
// connectTimeoutMs.
int HeadPoseSyncLink::Connect() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.peer.port);
  if (getaddrinfo(options_.peer.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0 && running_.load(); a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      // Wait in slices so that a release of the client never waits out an unreachable peer.
      const int64_t deadline =
          orvel::platform::MonotonicNowNs() + options_.connectTimeoutMs * 1'000'000;
      while (running_.load() && orvel::platform::MonotonicNowNs() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, int(kPollSliceMs));
        if (r > 0) {
          int error = 0;
          socklen_t len = sizeof error;
          // A socket also becomes writable when its connect fails, so SO_ERROR decides whether it
          // succeeded.
          connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
          break;
        }
        if (r < 0 && errno != EINTR) break;
      }
    }
    // A port dialled while nothing listened may be handed to the socket itself.
    if (connected && orvel::platform::ConnectedToItself(fd)) {
      orvel::platform::CloseAtOnce(fd);
      fd = -1;
    } else if (!connected) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    // Send hands over header and payload separately. Without TCP_NODELAY the small payload could
    // be held back until the header is acknowledged, which would also delay time sync replies.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// The socket is non-blocking, so a send may take part of the data or none. A full socket buffer is
// waited out in slices while the link runs; after shutdown has begun it counts as a failure.
bool HeadPoseSyncLink::SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error, where SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && running_.load()) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, int(kPollSliceMs));
    } else {
      return false;
    }
  }
  return true;
}

bool HeadPoseSyncLink::Send(int fd, uint16_t type, const void* payload, uint32_t length) {
  uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, 4);
  PutLe(header + 4, kVersion, 2);
  PutLe(header + 6, type, 2);
  PutLe(header + 8, length, 4);
  // The counter is not reset on a reconnect: the link's first message carries 1, and a later
  // connection goes on from the last number.
  PutLe(header + 12, ++sequence_, 8);
  return SendAll(fd, header, sizeof header) &&
         SendAll(fd, static_cast<const uint8_t*>(payload), length);
}

// Waits for a silent peer without a time limit but checks running_ on every round. On false, data
// may be partly filled.
bool HeadPoseSyncLink::ReceiveExactly(int fd, void* data, size_t size) {
  auto* out = static_cast<uint8_t*>(data);
  while (size > 0) {
    if (!running_.load()) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(kPollSliceMs));
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r < 0) return false;
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n > 0) {
      out += n;
      size -= size_t(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    }
  }
  return true;
}

// Handles one message at a time. Returning is how it reports any failure: LinkThread then closes
// the socket and connects again.
void HeadPoseSyncLink::Serve(int fd) {
  bool offsetAcknowledged = false;
  for (;;) {
    uint8_t header[kHeaderSize];
    if (!ReceiveExactly(fd, header, sizeof header)) {
      if (running_.load()) LogPrintf("%s info:capture peer closed the link\n", kTag);
      return;
    }
    const MessageHeader h = DecodeHeader(header);
    if (!h.tdr1) {
      LogPrintf("%s error:message without TDR1 version 3 header, link closed\n", kTag);
      return;
    }
    if (!AcceptPeerHeader(h)) {
      LogPrintf("%s error:message type %u with %u payload bytes is not accepted, link closed\n",
                kTag, unsigned(h.type), unsigned(h.length));
      return;
    }
    const uint16_t type = h.type;
    const uint32_t length = h.length;
    uint8_t payload[16];
    if (!ReceiveExactly(fd, payload, length)) return;
    switch (type) {
      case kTimeSyncRequest: {
        // The reply holds the peer's own 8 bytes, the time the request was read and the time just
        // before sending. The gap between the last two is the time spent here.
        const uint64_t readAt = SteadyNowNs();
        uint8_t reply[24];
        std::memcpy(reply, payload, 8);
        PutLe(reply + 8, readAt, 8);
        PutLe(reply + 16, SteadyNowNs(), 8);
        if (!Send(fd, kTimeSyncReply, reply, sizeof reply)) return;
        break;
      }
      case kTimeOffset: {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          offsetNs_ = int64_t(GetLe(payload, 8));
        }
        // The acknowledgement goes out once per connection; later offsets take effect without a
        // reply.
        if (!offsetAcknowledged) {
          const uint8_t zero[4] = {};
          if (!Send(fd, kOffsetAcknowledged, zero, sizeof zero)) return;
          offsetAcknowledged = true;
        }
        break;
      }
      case kCaptureStart: {
        const bool started = CaptureStart(GetLe(payload, 8));
        if (started)
          LogPrintf("%s info:capture started\n", kTag);
        else
          LogPrintf(
              "%s error:failed to start local capture session, keep connection alive for "
              "stop/fetch\n",
              kTag);
        break;
      }
      case kCaptureStop: {
        // Returns once the queued poses are written and the files closed, so the time in the reply
        // lies after the last write.
        CaptureStop();
        uint8_t stopped[8];
        PutLe(stopped, SteadyNowNs(), 8);
        if (!Send(fd, kCaptureStopped, stopped, sizeof stopped)) return;
        break;
      }
      case kFetchDataset:
        if (!Upload(fd)) return;
        break;
    }
  }
}

// Link thread only: it alone closes its socket, so the descriptor cannot be reused under it.
void HeadPoseSyncLink::CloseLink() {
  int fd = -1;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    fd = socket_;
    socket_ = -1;
    WaitDrainedAndCloseFiles(lock);
  }
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

bool HeadPoseSyncLink::CaptureStart(uint64_t id) {
  namespace fs = std::filesystem;
  std::unique_lock<std::mutex> lock(mutex_);
  // A start during a running capture ends that one first, with its queued poses written to its own
  // files.
  WaitDrainedAndCloseFiles(lock);
  std::error_code ec;
  const fs::path root(options_.captureRoot);
  fs::create_directories(root, ec);
  if (ec || !fs::is_directory(root, ec)) {
    LogPrintf("%s error:failed to create session root dir\n", kTag);
    return false;
  }
  ::chmod(root.c_str(), 0700);
  const fs::path dir = root / ("capture_" + std::to_string(id));
  fs::remove_all(dir, ec);  // an earlier capture of the same id
  // Counted after the removal above, so a repeated id is not refused because of its own old files.
  // The limit is checked only at a start, so a capture begun just below it can end above it.
  const uint64_t used = BytesUnder(root);
  if (used >= options_.maxRootBytes) {
    LogPrintf("%s error:captures already hold %llu bytes (at most %llu), capture refused\n", kTag,
              static_cast<unsigned long long>(used),
              static_cast<unsigned long long>(options_.maxRootBytes));
    return false;
  }
  // The call also returns false, without an error, when the directory still exists, so a leftover
  // that could not be removed refuses the capture.
  if (!fs::create_directory(dir, ec) || ec) {
    LogPrintf("%s error:failed to create capture session dir\n", kTag);
    captureDir_.clear();
    return false;
  }
  captureDir_ = dir.string();
  rawPath_ = (dir / "head_pose_device_ts.txt").string();
  evoPath_ = (dir / "head_pose_pc_evo.txt").string();
  raw_ = std::fopen(rawPath_.c_str(), "we");
  evo_ = std::fopen(evoPath_.c_str(), "we");
  // Both files must be open before the flags let PushSample in. If only one opened, the code below
  // closes it and removes the directory.
  if (raw_ && evo_) {
    std::fputs(kRawHeader, raw_);
    queue_.clear();
    sampleCount_ = 0;
    capturing_ = true;
    recording_ = true;
    return true;
  }
  LogPrintf("%s error:failed to open head pose dataset files, raw=%s evo=%s\n", kTag,
            rawPath_.c_str(), evoPath_.c_str());
  CloseFilesLocked();
  fs::remove_all(dir, ec);
  captureDir_.clear();
  rawPath_.clear();
  evoPath_.clear();
  return false;
}

void HeadPoseSyncLink::CaptureStop() {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitDrainedAndCloseFiles(lock);
  // Read after draining, so it includes poses that were still queued at the stop. The count stays
  // until the next successful start or a finished upload.
  const uint64_t sealed = sampleCount_;
  lock.unlock();
  LogPrintf("%s info:capture stopped, sealed %zu head pose samples\n", kTag, size_t(sealed));
}

// Sends the raw file row by row, then the end message with the count; with no recorded file, the
// end message goes alone with count 0. The capture is deleted only after that message went out, so
// a fetch broken by a lost link can be repeated from the first row.
bool HeadPoseSyncLink::Upload(int fd) {
  std::string rawPath;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitDrainedAndCloseFiles(lock);
    rawPath = rawPath_;
  }
  uint64_t sent = 0;
  std::error_code ec;
  if (!rawPath.empty() && std::filesystem::exists(rawPath, ec)) {
    FILE* in = std::fopen(rawPath.c_str(), "re");
    if (!in) {
      LogPrintf("%s error:failed to open head pose dataset file for upload\n", kTag);
      return false;
    }
    // Holds the longest row written here: two numbers of 20 digits, seven floats of at most 50
    // characters, eight commas and the line end make 399.
    char line[512];
    bool ok = std::fgets(line, sizeof line, in) != nullptr;  // the header
    while (ok && std::fgets(line, sizeof line, in)) {
      uint64_t stamps[2];
      float values[7];
      bool wrongFieldCount = false;
      if (!ParseDatasetRow(line, stamps, values, &wrongFieldCount)) {
        LogPrintf(wrongFieldCount ? "%s error:invalid head pose dataset row\n"
                                  : "%s error:failed to parse head pose dataset row\n",
                  kTag);
        std::fclose(in);
        return false;
      }
      // Two stamps of 8 bytes and seven floats of 4 make 44, in the column order of the file.
      uint8_t sample[44];
      PutLe(sample, stamps[0], 8);
      PutLe(sample + 8, stamps[1], 8);
      std::memcpy(sample + 16, values, sizeof values);
      if (!Send(fd, kSample, sample, sizeof sample)) {
        std::fclose(in);
        return false;
      }
      ++sent;
    }
    std::fclose(in);
  }
  LogPrintf("%s info:sending %llu head pose samples\n", kTag,
            static_cast<unsigned long long>(sent));
  uint8_t end[24] = {};
  PutLe(end + 16, sent, 8);
  if (!Send(fd, kDatasetEnd, end, sizeof end)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // The end message was handed to the socket, not confirmed by the peer. With the paths cleared, a
  // second fetch sends an empty dataset.
  if (!captureDir_.empty()) std::filesystem::remove_all(captureDir_, ec);
  queue_.clear();
  captureDir_.clear();
  rawPath_.clear();
  evoPath_.clear();
  sampleCount_ = 0;
  return true;
}

}  // namespace hps
}  // namespace tamo
