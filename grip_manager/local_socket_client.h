// TCP link to the service on the local host, with its own receive and reconnect thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tamo {

// Threads: the receive thread (started by the constructor) is the only reader of the socket and
// runs the data handler; host threads call Send under the send mutex. Stop must not be called
// from the receive thread (the data handler).
class LocalSocketClient {
 public:
  using DataHandler = std::function<void(const char*, unsigned long long)>;

  LocalSocketClient(std::string host, int port, DataHandler handler);
  ~LocalSocketClient();
  LocalSocketClient(const LocalSocketClient&) = delete;
  LocalSocketClient& operator=(const LocalSocketClient&) = delete;

  // One send of the whole packet; a failure marks the link down and the receive thread reconnects.
  void Send(const void* bytes, int count);
  bool Connect();
  void Stop();
  void EnableReceive(bool enable) { receiveEnabled_.store(enable); }
  bool IsConnected() const { return connected_.load(); }

 private:
  void ReceiveLoop();
  void MarkDown();

  std::string host_;
  int port_;
  std::atomic<int> socket_{-1};
  DataHandler handler_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::atomic<bool> connected_{false};
  std::mutex sendMutex_;
  std::unique_ptr<char[]> buffer_;
  std::atomic<bool> receiveEnabled_{false};
};

}  // namespace tamo
