// TCP link to the service: connect, reconnect once a second, receive on its own thread.
#include "grip_manager/local_socket_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/tcp.h"

namespace tamo {
namespace {
constexpr size_t kReceiveBufferSize = 131072;
}

LocalSocketClient::LocalSocketClient(std::string host, int port, DataHandler handler)
    : host_(std::move(host)),
      port_(port),
      handler_(std::move(handler)),
      buffer_(new char[kReceiveBufferSize]) {
  running_.store(true);
  thread_ = std::thread(&LocalSocketClient::ReceiveLoop, this);
}

LocalSocketClient::~LocalSocketClient() { Stop(); }

bool LocalSocketClient::Connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    printf("connect error , code = %d\n", errno);
    fflush(stdout);
    ::close(fd);
    socket_.store(-1);
    return false;
  }
  if (orvel::platform::ConnectedToItself(fd)) {
    // Dialled while nothing listened and handed the port itself: release it for the service.
    orvel::platform::CloseAtOnce(fd);
    socket_.store(-1);
    return false;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  {
    // A Stop that ran while we were connecting must not leave the socket behind.
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!running_.load()) {
      ::close(fd);
      return false;
    }
    socket_.store(fd);
  }
  connected_.store(true);
  return true;
}

// The link is down: wake the reader (shutdown) and let the receive thread close and reconnect.
// Called with the send mutex held.
void LocalSocketClient::MarkDown() {
  int fd = socket_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  connected_.store(false);
}

void LocalSocketClient::ReceiveLoop() {
  while (running_.load()) {
    if (!connected_.load()) {
      {
        // Close the socket of a link that went down before connecting again.
        std::lock_guard<std::mutex> lock(sendMutex_);
        int old = socket_.exchange(-1);
        if (old >= 0) ::close(old);
      }
      if (!Connect()) {
        // One attempt a second, in short steps so that Stop is not held up by the pause. These
        // pauses pace real socket I/O and stay on the real clock.
        for (int i = 0; i < 100 && running_.load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
    }
    if (receiveEnabled_.load()) {
      int fd = socket_.load();
      ssize_t n = fd >= 0 ? ::recv(fd, buffer_.get(), kReceiveBufferSize, 0) : -1;
      if (n > 0) {
        handler_(buffer_.get(), static_cast<unsigned long long>(n));
        // The next receive blocks until more comes; a pause here would only hold back a reply
        // that is already on its way.
        continue;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        std::lock_guard<std::mutex> lock(sendMutex_);
        MarkDown();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void LocalSocketClient::Send(const void* bytes, int count) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  int fd = socket_.load();
  if (fd < 0 || !connected_.load()) return;  // the request times out
  ssize_t n = ::send(fd, bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
  if (n < 0) MarkDown();
}

void LocalSocketClient::Stop() {
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    running_.store(false);
    int fd = socket_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    thread_.join();
  }
  int fd = socket_.exchange(-1);
  if (fd >= 0) ::close(fd);
  connected_.store(false);
}

}  // namespace tamo
