// Loopback TCP server: poll-driven socket thread, client table, non-blocking sends.
#include "service/local_socket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "service_common/async_logger.h"

namespace tamo {

// Accepts TCP clients and reads them on one poll loop, while sends may start on other threads.
// SocketThread rebuilds its poll set from the client table on each pass, accepts, hands received
// bytes to the receive callback and closes clients that ended or failed. A send goes straight to
// the kernel, and what does not fit waits in the client's outbox until the loop sees room. A
// failed send does not close the socket: it marks the client and writes to the wake pipe, and the
// loop does the rest. Where locks nest, the client lock is taken before the send or pending-event
// lock.
std::mutex& ProcessSendLock() {
  static std::mutex lock;
  return lock;
}

LocalSocketServer::LocalSocketServer() = default;

LocalSocketServer::~LocalSocketServer() { Stop(); }

// Returns false while the server is running. Callbacks, port and listening socket are stored only
// once bind, listen and pipe have all succeeded, so a failed call leaves them as they were.
bool LocalSocketServer::Initialize(const std::string& address, ReceiveCallback receive,
                                   AcceptCallback accept, uint16_t port) {
  if (running_.load()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    LogPrintf("%s error:bad listen address\n", "ctrl_svc");
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A restarted service must bind at once, even while old connections sit in TIME_WAIT.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    LogPrintf("%s error:bind %s:%u failed: %s\n", "ctrl_svc", address.c_str(), unsigned(port),
              std::strerror(errno));
    ::close(fd);
    return false;
  }
  // With port 0 the kernel picks the port at bind, so the real number is read back for Port().
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return false;
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  port_ = ntohs(bound.sin_port);
  listen_socket_ = fd;
  receive_cb_ = std::move(receive);
  accept_cb_ = std::move(accept);
  // Set before the thread starts: the loop tests running_ first and would return at once if it
  // were still false.
  running_ = true;
  thread_ = std::thread([this] { SocketThread(); });
  return true;
}

void LocalSocketServer::Stop() {
  // The flag is cleared before the wake-up, so the loop ends when poll returns. Descriptors are
  // closed only after the join, when the loop no longer uses them.
  running_ = false;
  if (wake_pipe_[1] >= 0) Wake();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::recursive_mutex> lock(client_lock_);
    for (auto& [fd, client] : clients_) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    clients_.clear();
  }
  if (listen_socket_ >= 0) ::close(listen_socket_);
  listen_socket_ = -1;
  for (int& p : wake_pipe_) {
    if (p >= 0) ::close(p);
    p = -1;
  }
}

size_t LocalSocketServer::ClientCount() {
  std::lock_guard<std::recursive_mutex> lock(client_lock_);
  return clients_.size();
}

void LocalSocketServer::Wake() {
  const char c = 1;
  // A full pipe makes the non-blocking write fail, but then it already holds bytes that wake poll,
  // so the result does not matter.
  [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &c, 1);
}

bool LocalSocketServer::SendAllBytes(SocketClient& client, const char* data, uint64_t length) {
  std::lock_guard<std::mutex> lock(ProcessSendLock());
  if (client.failed) return false;
  uint64_t sent = 0;
  // Direct sending is tried only with an empty outbox; otherwise new bytes would overtake those
  // already waiting. If the kernel takes 3000 of 10000 bytes and then reports EAGAIN, the other
  // 7000 go to the outbox.
  if (client.outbox.empty()) {
    while (sent < length) {
      ssize_t n = ::send(client.socket, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += uint64_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      client.failed = true;  // the peer is gone
      Wake();
      return false;
    }
  }
  if (sent == length) return true;
  // The limit of 8388608 bytes counts old and new bytes together: 8388000 waiting plus 1000 more
  // is over it.
  if (client.outbox.size() + (length - sent) > kMaxOutbox) {
    LogPrintf("%s warn:client %d does not read its packets, dropping it\n", "ctrl_svc",
              client.socket);
    client.outbox.clear();
    client.failed = true;
    Wake();
    return false;
  }
  client.outbox.append(data + sent, length - sent);
  Wake();  // the socket thread now waits for the peer to take more
  return true;
}

void LocalSocketServer::FlushOutbox(SocketClient& client) {
  std::lock_guard<std::mutex> lock(ProcessSendLock());
  while (!client.outbox.empty() && !client.failed) {
    ssize_t n = ::send(client.socket, client.outbox.data(), client.outbox.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      client.outbox.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The remaining bytes stay in the outbox, so the next pass asks for POLLOUT again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    client.failed = true;
  }
}

bool LocalSocketServer::SendTo(uint64_t socket, const char* data, uint64_t length) {
  // A handler replying from the receive callback already holds this lock on the same thread, which
  // is why it must be recursive.
  std::lock_guard<std::recursive_mutex> lock(client_lock_);
  auto it = clients_.find(int(socket));
  if (it == clients_.end()) return false;
  return SendAllBytes(*it->second, data, length);
}

void LocalSocketServer::SendToEveryone(const char* data, uint64_t length) {
  // The caller must hold client_lock_. SendAllBytes only marks a failed client and leaves the
  // table alone, so the iteration stays valid.
  for (auto& [fd, client] : clients_) SendAllBytes(*client, data, length);
}

void LocalSocketServer::SendAll(const char* data, uint64_t length) {
  std::unique_lock<std::recursive_mutex> lock(client_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A request is being handled on the socket thread: queue the event behind it.
    {
      std::lock_guard<std::mutex> pending(pending_mutex_);
      pending_events_.emplace_back(data, length);
    }
    Wake();
    return;
  }
  // Events queued earlier go first, so this one cannot overtake them.
  SendPendingEvents();
  SendToEveryone(data, length);
}

void LocalSocketServer::SendPendingEvents() {
  std::vector<std::string> events;
  {
    std::lock_guard<std::mutex> pending(pending_mutex_);
    // Swapping keeps pending_mutex_ short: threads raising events do not wait for the sends below.
    events.swap(pending_events_);
  }
  for (const auto& e : events) SendToEveryone(e.data(), e.size());
}

void LocalSocketServer::SocketThread() {
  std::vector<char> buffer(kReceiveBufferSize);
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<SocketClient>> polled;
  // After an accept failed for want of descriptors or memory the waiting connection stays queued;
  // the listening socket is left out of the wait for a while instead of spinning on it.
  std::chrono::steady_clock::time_point acceptPausedUntil{};
  while (running_.load()) {
    fds.clear();
    polled.clear();
    const bool acceptPaused = std::chrono::steady_clock::now() < acceptPausedUntil;
    // A paused listening socket keeps index 0 with no events asked for, so the wake pipe stays at
    // 1 and the clients start at 2.
    fds.push_back({listen_socket_, short(acceptPaused ? 0 : POLLIN), 0});
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    {
      std::lock_guard<std::recursive_mutex> lock(client_lock_);
      SendPendingEvents();
      for (auto& [fd, client] : clients_) {
        // With 63 clients collected the sum reaches 64 and the loop stops.
        if (polled.size() + 1 >= kMaxReadSet) break;  // further clients stay connected, unread
        short events = POLLIN;
        {
          std::lock_guard<std::mutex> send(ProcessSendLock());
          if (!client->outbox.empty()) events |= POLLOUT;
          if (client->failed) events = 0;
        }
        fds.push_back({fd, events, 0});
        polled.push_back(client);
      }
    }
    // During a pause the 100 ms timeout brings the listening socket back even without other
    // traffic.
    int n = ::poll(fds.data(), fds.size(), acceptPaused ? 100 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      LogPrintf("%s error:socket wait failed: %s\n", "ctrl_svc", std::strerror(errno));
      break;
    }
    if (!running_.load()) break;
    if (fds[1].revents & POLLIN) {
      char drain[256];
      while (::read(wake_pipe_[0], drain, sizeof(drain)) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_socket_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::recursive_mutex> lock(client_lock_);
        if (clients_.size() >= kMaxClients) {
          if (refused_clients_++ % 100 == 0)
            LogPrintf("%s warn:%zu clients connected, further connection closed\n", "ctrl_svc",
                      clients_.size());
          ::close(fd);
        } else {
          auto client = std::make_shared<SocketClient>();
          client->socket = fd;
          // Entered before the accept callback runs, so that callback can already use SendTo with
          // this socket.
          clients_[fd] = client;
          if (accept_cb_) accept_cb_(fd);
        }
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (accept_failures_++ % 100 == 0)
          LogPrintf("%s error:accept failed: %s\n", "ctrl_svc", std::strerror(errno));
        acceptPausedUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      }
    }
    std::vector<int> to_close;
    {
      std::lock_guard<std::recursive_mutex> lock(client_lock_);
      for (size_t i = 0; i < polled.size(); ++i) {
        auto& client = polled[i];
        const short revents = fds[i + 2].revents;
        bool failed;
        {
          std::lock_guard<std::mutex> send(ProcessSendLock());
          failed = client->failed;
        }
        if (failed) {
          to_close.push_back(client->socket);
          continue;
        }
        if (revents & POLLOUT) FlushOutbox(*client);
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
          // One recv per client and pass; bytes left over make the next poll return at once. The
          // callback gets a piece of the stream, which may hold part of a message or several.
          ssize_t got = ::recv(client->socket, buffer.data(), buffer.size(), 0);
          if (got > 0) {
            if (receive_cb_) receive_cb_(client->socket, buffer.data(), int32_t(got));
          } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            to_close.push_back(client->socket);
          }
        }
      }
    }
    for (int fd : to_close) {
      {
        std::lock_guard<std::recursive_mutex> lock(client_lock_);
        auto it = clients_.find(fd);
        if (it == clients_.end()) continue;
        // Erased before the close, so no send can find this number once the kernel may give it to
        // another descriptor.
        clients_.erase(it);
      }
      ::close(fd);
      // Runs without the client lock, after the client has left the table.
      if (close_cb_) close_cb_(fd);
    }
  }
}

}  // namespace tamo
