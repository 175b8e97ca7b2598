// Capture from a simulated camera's frame-stream socket (same layer as V4L2 for the caller).
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "camera/video_stream.h"
#include "orvelhmd_log.h"
#include "platform/sysfs.h"
#include "protocol/frame_stream.h"

namespace {

namespace fsp = orvel::framestream;

// Reads exactly `size` bytes; waits at most timeoutMs for each chunk (real time: a socket
// deadline). False on hang-up, error or time-out, or when `stop` is raised.
bool ReadExact(int fd, void* data, size_t size, int timeoutMs, const std::atomic<bool>* stop) {
  // Reading moves p forward and size down together, so 16 bytes that arrive as 10 and 6 take two
  // rounds.
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    if (stop && stop->load()) return false;
    pollfd pfd{fd, POLLIN, 0};
    // With a stop flag the timeoutMs argument is not used: the wait is cut into 50 ms slices so
    // that a raised flag is noticed soon, and silence never counts as failure.
    const int ready = ::poll(&pfd, 1, stop ? 50 : timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) {
      if (stop) continue;
      return false;
    }
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means that the peer has closed the connection; bytes read so far are given up.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Owns the connected socket and one receiving thread. ReadCapabilities has to run first, on the
// opener's thread, while no other reader exists; SetFormat then records a choice, Start sends it
// and launches the thread, and Stop joins it.
class FrameStreamSocket final : public VideoStream {
 public:
  explicit FrameStreamSocket(int fd) : fd_(fd) {}
  ~FrameStreamSocket() override {
    // The thread must be gone before the descriptor is closed, or it could read from a number that
    // has been reused.
    Stop();
    ::close(fd_);
  }

  bool ReadCapabilities() {
    fsp::Header h;
    // The length must be a whole number of entries, at most 1024, which bounds the two allocations
    // below. An empty list is accepted.
    if (!ReadExact(fd_, &h, sizeof h, 2000, nullptr) || !fsp::HeaderValid(h) ||
        h.type != fsp::kCapabilities || h.length % sizeof(fsp::FormatEntry) != 0 ||
        h.length > 1024 * sizeof(fsp::FormatEntry))
      return false;
    formats_.resize(h.length / sizeof(fsp::FormatEntry));
    std::vector<fsp::FormatEntry> entries(formats_.size());
    if (!entries.empty() && !ReadExact(fd_, entries.data(), h.length, 2000, nullptr)) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
      formats_[i] = VideoFormat{entries[i].fourcc, entries[i].width, entries[i].height,
                                entries[i].intervalNum, entries[i].intervalDen};
    }
    return true;
  }

  std::vector<VideoFormat> Formats() override { return formats_; }

  bool SetFormat(const VideoFormat& format) override {
    // Nothing is sent yet, so with several calls only the last format reaches the camera, at
    // Start.
    selected_ = format;
    return true;
  }

  bool Start(FrameCallback onFrame) override {
    if (running_) return true;
    const fsp::FormatEntry entry{selected_.fourcc, selected_.width, selected_.height,
                                 selected_.intervalNum, selected_.intervalDen};
    const fsp::Header h = fsp::MakeHeader(fsp::kSelect, sizeof entry);
    uint8_t message[sizeof h + sizeof entry];
    std::memcpy(message, &h, sizeof h);
    std::memcpy(message + sizeof h, &entry, sizeof entry);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. A partial send also counts as failure.
    if (::send(fd_, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message))
      return false;
    // Cleared before the thread starts; a flag left by an earlier Stop would end Receive at once.
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this, onFrame = std::move(onFrame)] { Receive(onFrame); });
    return true;
  }

  void Stop() override {
    stop_ = true;
    // After the join no further callback can run, so the caller may free what the callback uses.
    // Stop must not be called from that callback, as the thread would join itself.
    if (thread_.joinable()) thread_.join();
    running_ = false;
  }

 private:
  void Receive(const FrameCallback& onFrame) {
    // Reused for every message, so the pointer given to onFrame is valid only during that call.
    std::vector<uint8_t> frame;
    while (!stop_) {
      fsp::Header h;
      if (!ReadExact(fd_, &h, sizeof h, 0, &stop_)) break;
      if (!fsp::HeaderValid(h)) {
        OL_LOG_ERROR("Camera stream: malformed frame header, stream ended");
        break;
      }
      frame.resize(h.length);
      if (h.length > 0 && !ReadExact(fd_, frame.data(), h.length, 0, &stop_)) break;
      // Messages of other types are read in full and then ignored, which keeps the next read at a
      // header.
      if (h.type == fsp::kFrame) onFrame(frame.data(), frame.size());
    }
  }

  int fd_;
  std::vector<VideoFormat> formats_;
  VideoFormat selected_;
  std::atomic<bool> stop_{false};
  bool running_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<VideoStream> OpenFrameStreamSocket(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminator must fit too, hence >= and the + 1 in the copy.
  if (socketPath.size() >= sizeof addr.sun_path) return nullptr;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // No stream object owns the descriptor yet, so this path closes it by hand; after a failed
  // ReadCapabilities the stream's destructor does.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto stream = std::make_unique<FrameStreamSocket>(fd);
  if (!stream->ReadCapabilities()) return nullptr;
  return stream;
}

std::unique_ptr<VideoStream> OpenVideoStream(const std::string& devNode) {
  // The kind of node alone decides, so callers such as BxCaptureDevice handle simulated and V4L2
  // cameras alike.
  if (orvel::platform::IsSocketNode(devNode)) return OpenFrameStreamSocket(devNode);
  return OpenV4l2Stream(devNode);
}
