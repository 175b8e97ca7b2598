// TCP server of the local command socket: listens on the loopback address, reads every client on
// one socket thread, and sends replies and events without ever blocking on a slow client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet_header.h"

namespace tamo {

struct SocketClient {
  int socket = -1;
  std::string outbox;   // bytes accepted for sending but not yet taken by the kernel; send lock
  bool failed = false;  // the peer cannot take its packets any more; closed by the socket thread
};

// Threads: the socket thread accepts, reads and runs the receive callback (and so every request
// handler) while it holds the client lock. SendTo is for that thread; SendAll may be called from
// any thread (events). All sends go through the process-wide send lock; a send never blocks: what
// the kernel does not take at once waits in the client's outbox, which the socket thread drains
// when the peer can take more. A client whose outbox passes kMaxOutbox is dropped.
class LocalSocketServer {
 public:
  using ReceiveCallback = std::function<void(int32_t socket, const char* data, int32_t length)>;
  using AcceptCallback = std::function<void(int32_t socket)>;
  using CloseCallback = std::function<void(int32_t socket)>;

  static constexpr size_t kMaxReadSet = 64;  // listening socket included
  static constexpr size_t kReceiveBufferSize = 409600;
  static constexpr size_t kMaxOutbox = 8u << 20;
  // Connections kept at most (read or waiting for a place in the read set). Further connections
  // are closed at once, so that a local process cannot use up the service's descriptors.
  static constexpr size_t kMaxClients = 256;

  LocalSocketServer();
  ~LocalSocketServer();
  LocalSocketServer(const LocalSocketServer&) = delete;
  LocalSocketServer& operator=(const LocalSocketServer&) = delete;

  // Binds address:port (port 0 picks a free one, for tests) and starts the socket thread.
  bool Initialize(const std::string& address, ReceiveCallback receive, AcceptCallback accept,
                  uint16_t port = kLocalSocketPort);
  void Stop();

  // Called on the socket thread after a client's connection has ended.
  void SetCloseCallback(CloseCallback cb) { close_cb_ = std::move(cb); }

  bool SendTo(uint64_t socket, const char* data, uint64_t length);
  void SendAll(const char* data, uint64_t length);

  uint16_t Port() const { return port_; }
  size_t ClientCount();

 private:
  void SocketThread();
  bool SendAllBytes(SocketClient& client, const char* data, uint64_t length);
  void FlushOutbox(SocketClient& client);
  void SendToEveryone(const char* data, uint64_t length);
  void SendPendingEvents();
  void Wake();

  int listen_socket_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> running_{false};
  uint64_t refused_clients_ = 0;  // socket thread only
  uint64_t accept_failures_ = 0;  // socket thread only
  std::thread thread_;
  uint16_t port_ = 0;

  // Held while a request is handled and by every broadcast. Recursive, so that a request handler
  // that raises an event on the socket thread does not lock itself out.
  std::recursive_mutex client_lock_;
  std::map<int, std::shared_ptr<SocketClient>> clients_;  // guarded by client_lock_

  // Events raised on another thread while a request holds the client lock wait here and go out
  // right after that request, in order, instead of stalling the raising thread.
  std::mutex pending_mutex_;
  std::vector<std::string> pending_events_;  // guarded by pending_mutex_

  ReceiveCallback receive_cb_;
  AcceptCallback accept_cb_;
  CloseCallback close_cb_;
};

// The process-wide lock that serialises every send, whatever the socket.
std::mutex& ProcessSendLock();

}  // namespace tamo
