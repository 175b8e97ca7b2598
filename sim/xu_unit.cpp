// Simulated OV580 extension unit and its socket server.
#include "sim/xu_unit.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "sim/unix_listener.h"

namespace orvel::sim {

// A SET performs the flash operation at once and prepares answer_; a later GET fetches it. A host
// therefore polls with GET after a program or erase until byte 0 reads done.
bool XuUnit::Query(uint8_t query, uint8_t unit, uint8_t selector, const uint8_t* request,
                   size_t size, ov580::Request* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unit != kUnitId || selector != ov580::kSelector) return false;
  const int64_t now = platform::GetClock().NowNs();
  if (query == ov580::kGetCur) {
    if (!answer) return false;
    *answer = answer_;
    // The done byte goes into the caller's copy only, so it is worked out afresh from the clock on
    // every GET and answer_ keeps its zero.
    if (pendingDone_ && !faults_.neverDone && now >= flash_.busyUntilNs)
      (*answer)[0] = ov580::kDone;
    return true;
  }
  if (query != ov580::kSetCur || size != ov580::kRequestSize || !request) return false;
  // A SET refused by this fault is not logged and leaves the previous answer and any pending
  // completion as they were.
  if (faults_.failSets > 0) {
    --faults_.failSets;
    return false;
  }
  ov580::Request r;
  std::copy(request, request + size, r.begin());
  requests_.push_back(r);
  // Cleared before the dispatch, so an unknown opcode or an oversized length is still accepted,
  // but the GET that follows returns only zeros.
  answer_.fill(0);
  pendingDone_ = false;
  const int64_t extraNs = faults_.extraBusyMs * 1'000'000;
  const uint16_t length = ov580::RequestLength(r);
  switch (r[2]) {
    case ov580::kSpiRead: {
      // Checked before the read so that the copy below stays within the fixed-size answer.
      if (length > ov580::kPageSize) break;
      auto bytes = flash_.Read(ov580::RequestAddress(r), length);
      if (faults_.corruptReads > 0 && !bytes.empty()) {
        --faults_.corruptReads;
        // Flips one bit of the middle byte, index 128 of a 256-byte read. Only this answer is
        // affected; the flash keeps its contents.
        bytes[bytes.size() / 2] ^= 0x10;
      }
      std::copy(bytes.begin(), bytes.end(), answer_.begin() + ov580::kReadDataOffset);
      answer_[0] = ov580::kDone;
      break;
    }
    case ov580::kSpiPageProgram:
      if (length > ov580::kPageSize) break;
      flash_.Program(ov580::RequestAddress(r), r.data() + ov580::kWriteDataOffset, length);
      // The contents have already changed; only the completion is delayed. With the default
      // 700,000 ns and extraBusyMs at 2, done appears 2.7 ms after the SET.
      flash_.busyUntilNs = now + pageProgramNs + extraNs;
      pendingDone_ = true;
      break;
    case ov580::kSpiSectorErase:
      // The sector address is three bytes, high byte first: 0x01, 0x20, 0x00 gives 0x012000.
      flash_.EraseSector(uint32_t(r[6]) << 16 | uint32_t(r[7]) << 8 | r[8]);
      flash_.busyUntilNs = now + sectorEraseNs + extraNs;
      pendingDone_ = true;
      break;
    default:
      break;
  }
  return true;
}

void XuUnit::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

std::vector<ov580::Request> XuUnit::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void XuUnit::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

std::vector<uint8_t> XuUnit::ReadFlash(uint32_t address, size_t size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_.Read(address, size);
}

void XuUnit::LoadFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  flash_.Load(address, bytes);
}

int XuUnit::Erases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_.Erases();
}

bool XuUnitServer::Start(const std::string& socketPath, std::string* error) {
  path_ = socketPath;
  listenFd_ = ListenUnixSocket(path_, SOCK_SEQPACKET, 2, "extension unit socket", error);
  if (listenFd_ < 0) return false;
  // Reset before the thread exists, or Loop would exit at once when the server is started again
  // after a Stop.
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void XuUnitServer::Stop() {
  stop_ = true;
  // Joined before the listener is closed, because Loop still polls that descriptor. The 20 ms poll
  // timeout bounds how long an idle Loop takes to notice stop_.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
  listenFd_ = -1;
}

void XuUnitServer::Loop() {
  int client = -1;
  while (!stop_) {
    // Only one descriptor is watched: the client while one is connected, otherwise the listener. A
    // second host waits in the backlog until the first disconnects.
    pollfd p{client >= 0 ? client : listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if (client < 0) {
      client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      continue;
    }
    // The spare byte lets an overlong message show up as longer than the maximum instead of being
    // cut to exactly that size.
    uint8_t message[ov580::kMaxQueryMessage + 1];
    const ssize_t n = ::recv(client, message, sizeof message, 0);
    // Zero means the host closed the connection and a negative value an error; both go back to
    // accepting.
    if (n <= 0) {
      ::close(client);
      client = -1;
      continue;
    }
    // The first byte is the status, 0 for accepted and 1 for refused. It starts as refused, which
    // is what a message shorter than the header gets; only a successful GET appends the answer.
    uint8_t reply[ov580::kMaxAnswerMessage] = {1};
    size_t replySize = 1;
    if (size_t(n) >= ov580::kQueryHeader) {
      ov580::Request answer{};
      const bool ok = unit_.Query(message[0], message[1], message[2], message + ov580::kQueryHeader,
                                  size_t(n) - ov580::kQueryHeader, &answer);
      reply[0] = ok ? 0 : 1;
      if (ok && message[0] == ov580::kGetCur) {
        std::copy(answer.begin(), answer.end(), reply + 1);
        replySize = sizeof reply;
      }
    }
    ::send(client, reply, replySize, MSG_NOSIGNAL);
  }
  if (client >= 0) ::close(client);
}

std::string UvcBridgeDescriptors(uint8_t unitId, int otherUnits) {
  std::string d;
  auto add = [&d](std::initializer_list<int> bytes) {
    for (int b : bytes) d.push_back(char(uint8_t(b)));
  };
  // Device, configuration, interface association.
  add({18, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x3A, 0x7C, 0x18, 0xA0, 0x00, 0x01, 1, 2, 0,
       1});
  add({9, 0x02, 0, 0, 2, 1, 0, 0x80, 250});
  add({8, 0x0B, 0, 2, 0x0E, 0x03, 0x00, 2});
  // VideoControl interface, its header and a camera terminal.
  add({9, 0x04, 0, 0, 1, 0x0E, 0x01, 0x00, 2});
  add({13, 0x24, 0x01, 0x00, 0x01, 0, 0, 0x80, 0x8D, 0x5B, 0x00, 1, 1});
  add({18, 0x24, 0x02, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0});
  // Other extension units first, then the bridge's.
  for (int i = 0; i < otherUnits; ++i) {
    // The length 27 is these 4 bytes, 16 of GUID and the 7 that follow. The first extra unit has
    // id 10 and GUID bytes 0x11 to 0x20, the second id 11 and 0x22 to 0x31.
    add({27, 0x24, 0x06, 10 + i});
    for (int b = 0; b < 16; ++b) add({0x11 * (i + 1) + b});
    add({1, 1, 1, 2, 0x01, 0x00, 0});
  }
  add({27, 0x24, 0x06, unitId});
  for (uint8_t b : ov580::kExtensionGuid) add({b});
  add({1, 1, 1, 2, 0x03, 0x00, 0});
  // VideoStreaming interface (no class descriptors needed here).
  add({9, 0x04, 1, 0, 0, 0x0E, 0x02, 0x00, 0});
  return d;
}

}  // namespace orvel::sim
