// libFuzzer target: the camera frame stream as the capture layer reads it from a simulated
// camera's socket: the capabilities message, then the frame messages. The input is what the
// camera sends after the host connects; the camera then ends its side of the stream.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "camera/video_stream.h"
#include "fuzz_env.h"

namespace {

// The camera's end: accepts each connection, sends the current input and shuts its side.
class Camera {
 public:
  explicit Camera(const std::string& path) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 4) != 0) {
      std::abort();
    }
    std::thread([this] { Run(); }).detach();
  }

  void SetInput(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.assign(reinterpret_cast<const char*>(data), size);
    sent_ = false;
  }

  // Waits until the camera has sent the input.
  void WaitSent() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_; });
  }

 private:
  void Run() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      size_t at = 0;
      while (at < input_.size()) {
        const ssize_t n = ::send(fd, input_.data() + at, input_.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
      }
      ::shutdown(fd, SHUT_WR);
      if (peer_ >= 0) ::close(peer_);
      peer_ = fd;
      sent_ = true;
      cv_.notify_all();
    }
  }

  int listen_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string input_;
  bool sent_ = false;
  int peer_ = -1;
};

Camera* gCamera = nullptr;
std::string gPath;
std::atomic<uint64_t> gSink{0};

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  gPath = orvel::fuzz::Dir() + "/runtime/camera.sock";
  gCamera = new Camera(gPath);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;  // the camera's whole output goes out before the host reads
  gCamera->SetInput(data, size);
  const size_t threads = ThreadCount();
  auto stream = OpenFrameStreamSocket(gPath);
  gCamera->WaitSent();
  if (stream) {
    const auto formats = stream->Formats();
    VideoFormat format{};
    if (!formats.empty()) format = formats[formats.size() / 2];
    stream->SetFormat(format);
    if (stream->Start([](const uint8_t* frame, size_t length) {
          uint64_t s = 0;
          for (size_t i = 0; i < length; i += 61) s += frame[i];
          if (length) s += frame[length - 1];
          gSink += s;
        })) {
      // The receive thread ends by itself at the camera's end of stream or at a malformed
      // header; stopping it earlier would cut the input short.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (ThreadCount() > threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    stream->Stop();
  }
  return 0;
}
