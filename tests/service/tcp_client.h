// A plain blocking TCP client for the service tests: sends packets and reads whole packets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/tcp.h"
#include "protocol/packet_header.h"
#include "service_common/packet_framing.h"

namespace tamo::test {

struct ReceivedPacket {
  uint32_t command = 0;
  uint64_t requestId = 0;
  std::string body;
};

class TcpClient {
 public:
  // Connects to address:port; Connected() tells whether it worked (errno kept in Error()).
  TcpClient(const char* address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, address, &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    } else if (orvel::platform::ConnectedToItself(fd_)) {
      // Dialled before the service listened and handed the port itself: no connection.
      error_ = ECONNREFUSED;
      orvel::platform::CloseAtOnce(fd_);
      fd_ = -1;
    }
  }
  ~TcpClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Connected() const { return fd_ >= 0; }
  int Error() const { return error_; }
  int Fd() const { return fd_; }

  bool SendRaw(const std::vector<char>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }
  bool Send(uint32_t command, uint64_t id, const std::string& body) {
    return SendRaw(BuildPacket(command, id, body.data(), body.size()));
  }

  // The next whole packet, or nullopt after timeoutMs without one.
  std::optional<ReceivedPacket> Read(int timeoutMs = 10000) {
    for (;;) {
      if (buffer_.size() >= kPacketHeaderSize) {
        DataHeader h;
        std::memcpy(&h, buffer_.data(), sizeof(h));
        if (h.magic != kPacketMagic || h.length < kPacketHeaderSize) return std::nullopt;
        if (buffer_.size() >= h.length) {
          ReceivedPacket p{
              h.command, h.requestId,
              std::string(buffer_.begin() + kPacketHeaderSize, buffer_.begin() + h.length)};
          buffer_.erase(buffer_.begin(), buffer_.begin() + h.length);
          return p;
        }
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, timeoutMs) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return std::nullopt;
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }
  // The next reply, skipping events (commands 257 and 258).
  std::optional<ReceivedPacket> ReadReply(int timeoutMs = 10000) {
    for (int skipped = 0; skipped < 1000; ++skipped) {
      auto p = Read(timeoutMs);
      if (!p || p->command < 256) return p;
    }
    return std::nullopt;
  }
  // Round trip: send a request and wait for the packet that answers it.
  std::optional<ReceivedPacket> Request(uint32_t command, uint64_t id, const std::string& body,
                                        int timeoutMs = 15000) {
    if (!Send(command, id, body)) return std::nullopt;
    for (int skipped = 0; skipped < 1000; ++skipped) {
      auto p = Read(timeoutMs);
      if (!p || (p->requestId == id && p->command < 256)) return p;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::vector<char> buffer_;
};

}  // namespace tamo::test
