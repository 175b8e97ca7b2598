// A scripted stand-in for the tracking service: its share (with the service's lock) and a TCP
// listener on 127.0.0.1 that records requests and answers them by a script. The listener takes a
// free port of its own (the client is moved there), so tests never contend for the service port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/shared_memory.h"
#include "protocol/service_share.h"
#include "service_common/packet_framing.h"

namespace orvel::test {

// A listening TCP socket on 127.0.0.1:port (SO_REUSEADDR, close-on-exec), or -1.
inline int ListenOnLoopback(int port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The service's share: created (or taken over) and locked like the service does.
class FakeShare {
 public:
  FakeShare() {
    lock_ = platform::FileLock::TryAcquire("controler_service_share");
    map_ = platform::SharedMemory::Map("controler_service_share", tamo::kServiceShareTotalSize,
                                       platform::SharedMemory::Mode::kCreateOrOpen);
  }
  bool ok() const { return lock_ && map_; }
  uint8_t* At(int type, size_t offset = 0) const {
    return static_cast<uint8_t*>(map_->Data()) + tamo::ShareOffset(type) + offset;
  }
  void ReleaseLock() { lock_.reset(); }

 private:
  std::unique_ptr<platform::FileLock> lock_;
  std::unique_ptr<platform::SharedMemory> map_;
};

struct ReceivedPacket {
  uint16_t command;
  uint64_t requestId;
  std::string body;
  int connection = -1;  // socket it came on
};

// Listener on the service port. The reply script maps a request to an optional reply body
// (nullopt: stay silent); a reply goes back on the request's connection, events go to every
// connection. Several connections are served at once, so a stray client cannot hold it up.
class FakeService {
 public:
  using Script = std::function<std::optional<std::string>(const ReceivedPacket&)>;

  explicit FakeService(int port, Script script = nullptr)
      : port_(port), script_(std::move(script)) {
    Listen();
  }
  ~FakeService() { Shutdown(); }

  bool Listening() const { return listenFd_ >= 0; }

  void Listen() {
    listenFd_ = ListenOnLoopback(port_, 16);
    if (listenFd_ < 0) return;
    running_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  }

  // Stops listening and drops every connection (the service going away).
  void Shutdown() {
    running_ = false;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
    readers_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
  }

  // To every connection.
  template <class Bytes>
  void SendRaw(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : connections_) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void SendPacket(uint16_t command, uint64_t id, const std::string& body) {
    SendRaw(tamo::BuildPacket(command, id, body.data(), body.size()));
  }

  std::vector<ReceivedPacket> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  size_t ReceivedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  int Accepted() const { return accepted_.load(); }
  bool Connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !connections_.empty();
  }

 private:
  void AcceptLoop() {
    while (running_) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) {
        ::close(fd);
        break;
      }
      connections_.push_back(fd);
      ++accepted_;
      readers_.emplace_back([this, fd] { ReadLoop(fd); });
    }
  }

  void ReadLoop(int fd) {
    tamo::PacketStreamParser parser(
        [this, fd](const tamo::DataHeader* h, const uint8_t* body, int32_t) {
          ReceivedPacket p{static_cast<uint16_t>(h->command), h->requestId,
                           std::string(reinterpret_cast<const char*>(body), h->length - 24), fd};
          {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(p);
          }
          if (script_) {
            if (auto reply = script_(p)) {
              auto packet = tamo::BuildPacket(p.command, p.requestId, reply->data(), reply->size());
              std::lock_guard<std::mutex> lock(mutex_);
              ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
            }
          }
        });
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      parser.Feed(buf, static_cast<uint64_t>(n), fd);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), fd),
                       connections_.end());
    ::close(fd);
  }

  int port_;
  Script script_;
  int listenFd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  std::vector<std::thread> readers_;  // joined by Shutdown
  std::mutex mutex_;                  // connections_ and received_
  std::vector<int> connections_;
  std::vector<ReceivedPacket> received_;
};

// A TCP port on 127.0.0.1 held for the life of this object: bound (SO_REUSEADDR) but never
// listening. The test's own listeners (which set SO_REUSEADDR) can take it at any time, while no
// other process can bind it or be handed it as the local port of an outgoing connection, and a
// client retrying a connect to it while nothing listens cannot end up connected to itself.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Echoes every request as {"type":..,"code":0,"action_result":"success","command":N}.
inline std::optional<std::string> EchoReply(const ReceivedPacket& p) {
  return std::string("{\"action_result\":\"success\",\"code\":0,\"command\":") +
         std::to_string(p.command) + "}";
}

}  // namespace orvel::test
