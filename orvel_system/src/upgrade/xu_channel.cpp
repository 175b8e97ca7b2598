// Finding a bridge's video node and extension unit through sysfs, and the simulated backend.
#include "upgrade/xu_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "orvelhmd_log.h"

namespace orvel::upgrade {
namespace {

// Locates a bridge's video node, reads its extension unit id from the USB descriptors and opens a
// channel for set and get queries. OpenXuChannel needs the unit id first, because both backends
// address their queries with it, then picks the socket or the V4L2 channel by the kind of node. On
// the socket, each query is one message answered by one message whose first byte is 0 on success.
constexpr int kAnswerTimeoutMs = 5000;

class SocketXuChannel final : public XuChannel {
 public:
  // Takes over the descriptor, which must be open: the destructor closes it without a test.
  SocketXuChannel(int fd, uint8_t unit) : fd_(fd), unit_(unit) {}
  ~SocketXuChannel() override { ::close(fd_); }

  bool SetCur(const ov580::Request& request) override {
    // The bytes not listed are zeroed, and the payload is then copied in behind the three header
    // bytes.
    uint8_t message[ov580::kMaxQueryMessage] = {ov580::kSetCur, unit_, ov580::kSelector};
    std::memcpy(message + ov580::kQueryHeader, request.data(), request.size());
    uint8_t answer[ov580::kMaxAnswerMessage];
    // The status byte alone is enough here, and it is read only when at least one byte arrived.
    return Exchange(message, sizeof message, answer) >= 1 && answer[0] == 0;
  }

  bool GetCur(ov580::Request& out) override {
    uint8_t message[ov580::kQueryHeader] = {ov580::kGetCur, unit_, ov580::kSelector};
    uint8_t answer[ov580::kMaxAnswerMessage];
    // A get needs the full answer; on a short or refused one `out` keeps its old contents.
    if (Exchange(message, sizeof message, answer) != ssize_t(sizeof answer) || answer[0] != 0)
      return false;
    std::memcpy(out.data(), answer + 1, out.size());
    return true;
  }

 private:
  ssize_t Exchange(const uint8_t* message, size_t size, uint8_t* answer) {
    if (::send(fd_, message, size, MSG_NOSIGNAL) != ssize_t(size)) return -1;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    // Repeats only when a signal interrupts the wait; a timeout or another error ends the exchange
    // with -1.
    do {
      ready = ::poll(&p, 1, kAnswerTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
    return ::recv(fd_, answer, ov580::kMaxAnswerMessage, 0);
  }

  int fd_;
  uint8_t unit_;
};

}  // namespace

std::optional<platform::SysfsNode> FindVideoNode(uint16_t vendorId, uint16_t productId) {
  auto nodes = platform::FindUsbNodes("video4linux", vendorId, productId);
  if (nodes.empty()) return std::nullopt;
  // A bridge has a capture node and a metadata node; the capture node (index 0) takes the
  // extension-unit queries.
  for (const auto& node : nodes) {
    auto index = platform::ReadNodeAttribute(node, "index");
    // Sysfs values end in a newline, which is cut off before the comparison. Nodes without the
    // attribute are passed over.
    if (index && index->substr(0, index->find_first_of("\r\n")) == "0") return node;
  }
  // With no node of index 0, the first one found is used.
  return nodes.front();
}

std::optional<uint8_t> ExtensionUnitId(const platform::SysfsNode& node) {
  std::ifstream in(node.usbPath + "/descriptors", std::ios::binary);
  if (!in) return std::nullopt;
  // Descriptors are binary, so the whole file is read byte by byte, zero bytes included.
  std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ov580::FindExtensionUnit(blob, ov580::kExtensionGuid);
}

std::unique_ptr<XuChannel> OpenXuChannel(const platform::SysfsNode& node) {
  auto unit = ExtensionUnitId(node);
  if (!unit) {
    OL_LOG_ERROR("%s: no extension unit in the USB descriptors", node.devNode.c_str());
    return nullptr;
  }
  if (platform::IsSocketNode(node.devNode))
    return OpenSocketXuChannel(ov580::XuSocketPath(node.devNode), *unit);
  return OpenV4l2XuChannel(node.devNode, *unit);
}

std::unique_ptr<XuChannel> OpenSocketXuChannel(const std::string& socketPath, uint8_t unitId) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(addr.sun_path)) {
    OL_LOG_ERROR("%s: socket path too long", socketPath.c_str());
    return nullptr;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The error text is taken before close, which could change errno.
    OL_LOG_ERROR("%s: %s", socketPath.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketXuChannel>(fd, unitId);
}

}  // namespace orvel::upgrade
