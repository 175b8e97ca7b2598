// V4L2 capture: format enumeration, mmap streaming and a capture thread.
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "camera/video_stream.h"
#include "orvelhmd_log.h"

namespace {

// Captures video from a V4L2 device node and hands intact frames to a callback. OpenV4l2Stream
// checks the node and passes its descriptor to a V4l2Stream, which owns it from then on. SetFormat
// belongs before Start, which maps and queues the driver's buffers and launches a thread; that
// thread dequeues a buffer, calls back and requeues it until Stop joins it. The ioctl calls go
// through Xioctl, which repeats those interrupted by a signal.
int Xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

class V4l2Stream final : public VideoStream {
 public:
  explicit V4l2Stream(int fd) : fd_(fd) {}
  ~V4l2Stream() override {
    // The capture thread has to end before its descriptor is closed.
    Stop();
    ::close(fd_);
  }

  std::vector<VideoFormat> Formats() override {
    std::vector<VideoFormat> formats;
    v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (desc.index = 0; Xioctl(fd_, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
      v4l2_frmsizeenum size{};
      size.pixel_format = desc.pixelformat;
      for (size.index = 0; Xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
        if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
        v4l2_frmivalenum ival{};
        ival.pixel_format = desc.pixelformat;
        ival.width = size.discrete.width;
        ival.height = size.discrete.height;
        bool any = false;
        for (ival.index = 0; Xioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
          if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
          formats.push_back(VideoFormat{desc.pixelformat, size.discrete.width, size.discrete.height,
                                        ival.discrete.numerator, ival.discrete.denominator});
          any = true;
        }
        if (!any) {
          // A size without discrete intervals is still offered, with 0/0, which SetFormat takes as
          // leaving the rate alone.
          formats.push_back(
              VideoFormat{desc.pixelformat, size.discrete.width, size.discrete.height, 0, 0});
        }
      }
    }
    return formats;
  }

  bool SetFormat(const VideoFormat& format) override {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = format.width;
    fmt.fmt.pix.height = format.height;
    fmt.fmt.pix.pixelformat = format.fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (Xioctl(fd_, VIDIOC_S_FMT, &fmt) != 0) return false;
    // The driver may succeed yet substitute its nearest format, so a request for 640x480 answered
    // with 640x360 counts as a failure.
    if (fmt.fmt.pix.width != format.width || fmt.fmt.pix.height != format.height ||
        fmt.fmt.pix.pixelformat != format.fourcc)
      return false;
    if (format.intervalNum != 0) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      parm.parm.capture.timeperframe.numerator = format.intervalNum;
      parm.parm.capture.timeperframe.denominator = format.intervalDen;
      Xioctl(fd_, VIDIOC_S_PARM, &parm);  // a driver without rate control keeps its own
    }
    return true;
  }

  bool Start(FrameCallback onFrame) override {
    if (running_) return true;
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (Xioctl(fd_, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) return false;
    // The driver may grant another number of buffers than the four asked for, so the loop follows
    // the returned count.
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (Xioctl(fd_, VIDIOC_QUERYBUF, &buf) != 0) return Unmap();
      void* p = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
      if (p == MAP_FAILED) return Unmap();
      buffers_.push_back({p, buf.length});
      // The driver fills only queued buffers, so each one is queued before streaming begins.
      if (Xioctl(fd_, VIDIOC_QBUF, &buf) != 0) return Unmap();
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(fd_, VIDIOC_STREAMON, &type) != 0) return Unmap();
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this, onFrame = std::move(onFrame)] { Capture(onFrame); });
    return true;
  }

  // Joins the thread before unmapping, because the callback reads the mapped memory. Must not be
  // called from the callback, which would then wait for its own thread. If Capture ended by
  // itself, running_ is still true and Stop is needed before Start can restart the stream.
  void Stop() override {
    if (!running_) return;
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Xioctl(fd_, VIDIOC_STREAMOFF, &type);  // before the buffers are unmapped
    Unmap();
    running_ = false;
  }

 private:
  struct Mapping {
    void* data;
    size_t length;
  };

  // Returns false so that Start can undo a partial setup and report failure in one statement. The
  // request with count 0 frees the driver's buffers, after the mappings are gone.
  bool Unmap() {
    for (auto& b : buffers_) ::munmap(b.data, b.length);
    buffers_.clear();
    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    Xioctl(fd_, VIDIOC_REQBUFS, &req);
    return false;
  }

  void Capture(const FrameCallback& onFrame) {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ even when no frames arrive.
      const int ready = ::poll(&pfd, 1, 50);
      if (ready <= 0) continue;
      if (pfd.revents & (POLLERR | POLLHUP)) {
        OL_LOG_ERROR("Camera stream ended: device gone");
        break;
      }
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      if (Xioctl(fd_, VIDIOC_DQBUF, &buf) != 0) {
        // The descriptor is non-blocking, so this only means that no buffer is ready yet.
        if (errno == EAGAIN) continue;
        OL_LOG_ERROR("Camera stream ended: %s", std::strerror(errno));
        break;
      }
      // Damaged frames skip the callback but are still requeued below; otherwise the driver would
      // run out of buffers.
      if (buf.index < buffers_.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR)) {
        const size_t used = std::min<size_t>(buf.bytesused, buffers_[buf.index].length);
        // The data is valid only during the callback, since the driver may overwrite the buffer
        // once it is requeued.
        onFrame(static_cast<const uint8_t*>(buffers_[buf.index].data), used);
      }
      Xioctl(fd_, VIDIOC_QBUF, &buf);
    }
  }

  int fd_;
  std::vector<Mapping> buffers_;
  std::atomic<bool> stop_{false};
  bool running_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<VideoStream> OpenV4l2Stream(const std::string& devNode) {
  const int fd = ::open(devNode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  v4l2_capability cap{};
  const uint32_t need = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  if (Xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
    ::close(fd);
    return nullptr;
  }
  // capabilities describes the whole device, device_caps just this node. A camera can have several
  // nodes, and one that delivers only metadata must be refused.
  const uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if ((caps & need) != need) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<V4l2Stream>(fd);
}
