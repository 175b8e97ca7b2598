// HID IMU channel over hidraw (or a simulated device's SOCK_SEQPACKET report stream).
#include "hid/hmd_hid_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "hid/hid_report.h"
#include "orvelhmd_log.h"
#include "platform/sysfs.h"

namespace {

using orvel::hid::kLongReportLength;
using orvel::hid::kShortReportLength;

// Opens the headset's HID node, checks that its declared report length fits the requested kind,
// and turns queued reports into records. Open by kind finds the node and hands over to the second
// Open, which takes the source and flushes it. Poll and the raw readers share DrainReports, which
// brings each report into the form with a leading report-ID byte before passing it to a sink. A
// device that disappears closes the reader from inside a drain, so source_ may be null afterwards.
constexpr size_t kQueuedReports = 64;     // the device's input buffers between two polls
constexpr int kMaxConsecutiveErrors = 8;  // unexpected read errors tolerated in one poll
constexpr int kMaxReportsPerPoll = 4096;  // a poll always returns, even under a flood

const char kCapsError[] = "[ERROR] CAPSデータを取得できませんでした。";
const char kLengthError[] = "[ERROR] デバイスに設定されている返却サイズが期待と違います。";

int OpenNode(const std::string& path, bool* socketNode) {
  *socketNode = orvel::platform::IsSocketNode(path);
  // Non-blocking mode is essential: DrainReports reads until EAGAIN, and a blocking descriptor
  // would hang there once the queue is empty.
  if (!*socketNode) return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating null, which the copy below includes.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // SOCK_SEQPACKET keeps message boundaries, so one recv takes exactly one report.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// These errors mean that the device is gone and close the reader at once; others are retried up to
// a limit.
bool IsDisconnectError(int err) {
  return err == ENODEV || err == EIO || err == ECONNRESET || err == EPIPE || err == ENOTCONN ||
         err == ESHUTDOWN || err == EBADF;
}

// A hidraw node, or a simulated device's SOCK_SEQPACKET report stream.
class NodeReportSource final : public HidReportSource {
 public:
  // Takes ownership of the descriptor, which the destructor closes. Copying is disabled because
  // two owners would close it twice.
  NodeReportSource(int fd, bool socketNode) : fd_(fd), socketNode_(socketNode) {}
  ~NodeReportSource() override { ::close(fd_); }
  NodeReportSource(const NodeReportSource&) = delete;
  NodeReportSource& operator=(const NodeReportSource&) = delete;

  ssize_t ReadReport(uint8_t* data, size_t room) override {
    if (!socketNode_) return ::read(fd_, data, room);
    // With MSG_TRUNC, recv returns the real message length even when it exceeds the room, which
    // lets DrainReports recognise and drop it.
    const ssize_t n = ::recv(fd_, data, room, MSG_DONTWAIT | MSG_TRUNC);
    if (n == 0) {  // the simulated device hung up: unplugged
      // A recv that returns 0 does not set errno, so a disconnect code is supplied for the caller
      // to act on.
      errno = ENOTCONN;
      return -1;
    }
    return n;
  }
  int ReadableFd() const override { return fd_; }

 private:
  const int fd_;
  const bool socketNode_;
};

}  // namespace

HmdHidReader::HmdHidReader() = default;

HmdHidReader::~HmdHidReader() { Close(); }

bool HmdHidReader::Open(uint32_t kind) {
  // An open reader refuses a second open and keeps its device; call Close first.
  if (source_) return false;
  if (kind != 1 && kind != 2) return false;

  // The first headset HID interface in enumeration order that opens.
  orvel::platform::SysfsNode node;
  int fd = -1;
  bool socketNode = false;
  for (const auto& candidate : orvel::platform::FindUsbNodes("hidraw", orvel::hid::kHmdVendorId,
                                                             orvel::hid::kHmdProductId)) {
    fd = OpenNode(candidate.devNode, &socketNode);
    // A node that fails to open is passed over. The first that opens is final: if its descriptor
    // is refused later, no further candidate is tried.
    if (fd >= 0) {
      node = candidate;
      break;
    }
  }
  if (fd < 0) return false;
  // From here the source owns the descriptor, so the failure returns below close it too.
  auto source = std::make_unique<NodeReportSource>(fd, socketNode);

  const auto descriptor = orvel::platform::ReadNodeAttribute(node, "device/report_descriptor");
  if (!descriptor) {
    std::printf("%s\n", kCapsError);
    std::fflush(stdout);
    return false;
  }
  return Open(kind, std::move(source),
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(descriptor->data()),
                                       descriptor->size()));
}

bool HmdHidReader::Open(uint32_t kind, std::unique_ptr<HidReportSource> source,
                        std::span<const uint8_t> descriptor) {
  if (source_ || !source) return false;
  if (kind != 1 && kind != 2) return false;
  const size_t expected = kind == 1 ? kShortReportLength : kLongReportLength;
  const orvel::hid::DescriptorInfo info = orvel::hid::ParseReportDescriptor(descriptor);
  if (!info.valid) {
    std::printf("%s\n", kCapsError);
    std::fflush(stdout);
    return false;
  }
  // A device whose longest input report differs from the kind's length is refused here, since
  // DrainReports would drop reports of any other length.
  if (info.inputReportLength != expected) {
    std::printf("%s%zu != %zu\n", kLengthError, expected, info.inputReportLength);
    std::fflush(stdout);
    return false;
  }

  // The source and the report-ID setting must be in place before the flush, because DrainReports
  // reads through the one and computes lengths with the other.
  source_ = std::move(source);
  prependReportId_ = !info.usesReportIds;
  errorLogged_ = false;
  // Flush what queued before the open.
  DrainReports(expected, [](const uint8_t*, size_t) {});
  if (!source_) return false;  // gone while flushing
  records_.clear();
  records_.reserve(kQueuedReports);
  // Set last, so a failed open leaves the kind at 0 and Poll does nothing.
  kind_ = kind;
  return true;
}

// Reads until the queue is empty, the report limit is reached or errors persist. The sink gets a
// pointer into a local buffer that the next read overwrites, so it must copy what it keeps.
template <class Sink>
int HmdHidReader::DrainReports(size_t length, Sink&& sink) {
  if (!source_) return -1;
  // One byte of room in front for the report ID that hidraw leaves out; room behind to see
  // over-long reports as such.
  uint8_t buffer[1 + 256];
  int count = 0;
  int errors = 0;
  while (count < kMaxReportsPerPoll) {
    // When the device declares no IDs, data lands one byte in so that a 0 can go in front: 26
    // bytes read become a 27-byte report.
    uint8_t* data = prependReportId_ ? buffer + 1 : buffer;
    const size_t room = sizeof buffer - 1;
    const ssize_t n = source_->ReadReport(data, room);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      // An interrupted read is simply repeated and does not count as an error.
      if (err == EINTR) continue;
      if (IsDisconnectError(err)) {
        // Close destroys the source, so the loop must be left at once; another read would go
        // through a null pointer.
        Close();
        return -1;
      }
      // Logged once per open, so a device that keeps failing does not fill the log at every poll.
      if (!errorLogged_) {
        errorLogged_ = true;
        OL_LOG_ERROR("HID read failed: %s", std::strerror(err));
      }
      // Only errors in a row count, since a successful read resets the counter. At the eighth the
      // drain stops, keeps what it has delivered and leaves the device open.
      if (++errors >= kMaxConsecutiveErrors) break;
      continue;
    }
    errors = 0;
    size_t got = static_cast<size_t>(n);
    if (got > room) continue;  // truncated message: longer than any report
    if (prependReportId_) {
      buffer[0] = 0;
      ++got;
    }
    if (got != length) continue;  // reports of another length are dropped
    sink(static_cast<const uint8_t*>(buffer), got);
    ++count;
  }
  return count;
}

int HmdHidReader::ReadReports(size_t length, std::vector<std::vector<uint8_t>>& reports) {
  // Checked before the clear, so a closed reader leaves the caller's vector untouched. If the
  // device goes during the drain, the result is -1 but the reports taken before that stay in the
  // vector.
  if (!source_) return -1;
  reports.clear();
  reports.reserve(kQueuedReports);
  return DrainReports(length, [&](const uint8_t* report, size_t size) {
    reports.emplace_back(report, report + size);
  });
}

int HmdHidReader::ReadShortReports(std::vector<std::vector<uint8_t>>& reports) {
  return ReadReports(kShortReportLength, reports);
}

int HmdHidReader::ReadLongReports(std::vector<std::vector<uint8_t>>& reports) {
  return ReadReports(kLongReportLength, reports);
}

void HmdHidReader::NoteThermistors(const uint8_t* report, size_t length) {
  const uint32_t mask = orvel::hid::FailedThermistorMask(std::span<const uint8_t>(report, length));
  // The exchange stores the new mask and returns the previous one, so one step both updates the
  // state and shows what changed.
  const uint32_t before = thermistorFault_.exchange(mask, std::memory_order_relaxed);
  // Logs only when a sensor is newly at fault: going from mask 1 to 3 logs, going from 3 to 1 does
  // not. A sensor that recovers and fails again is logged again.
  if (mask != 0 && (before & mask) != mask) {
    OL_LOG_ERROR("Thermistor sensor fault (mask 0x%x): temperature readings are invalid", mask);
  }
}

void HmdHidReader::Poll() {
  // Cleared before the kind is checked, so polling a closed reader leaves no old records behind.
  records_.clear();
  if (kind_ != 1 && kind_ != 2) return;
  const size_t length = kind_ == 1 ? kShortReportLength : kLongReportLength;
  const uint32_t kind = kind_;
  // The return value is not needed: if the device goes midway, the records decoded so far stay,
  // and the next poll finds kind 0 and leaves the list empty.
  DrainReports(length, [&](const uint8_t* report, size_t size) {
    sShmHIDPackData record;
    // A report that cannot be decoded is skipped before it can change the thermistor fault mask.
    if (!orvel::hid::DecodeReport(std::span<const uint8_t>(report, size), kind, &record)) return;
    if (kind == 2) NoteThermistors(report, size);
    records_.push_back(record);
  });
}

void HmdHidReader::Close() {
  // Destroying the source closes its descriptor, so a value obtained from ReadableFd must not be
  // used after this. Closing twice does no harm.
  source_.reset();
  kind_ = 0;
}
