// The extension-unit control of a real bridge through the uvcvideo driver's control query.
#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvelhmd_log.h"
#include "upgrade/xu_channel.h"

namespace orvel::upgrade {
namespace {

// Carries requests to a bridge over an open V4L2 node by wrapping each one in a UVCIOC_CTRL_QUERY
// ioctl. SetCur and GetCur both go through Query and differ only in the query code and in which
// way the buffer is copied. The object owns the descriptor that the open function hands it and
// closes it on destruction.
class V4l2XuChannel final : public XuChannel {
 public:
  V4l2XuChannel(int fd, uint8_t unit) : fd_(fd), unit_(unit) {}
  ~V4l2XuChannel() override { ::close(fd_); }

  bool SetCur(const ov580::Request& request) override {
    ov580::Request copy = request;  // the driver takes a non-const buffer
    return Query(UVC_SET_CUR, copy.data());
  }
  bool GetCur(ov580::Request& answer) override { return Query(UVC_GET_CUR, answer.data()); }

 private:
  bool Query(uint8_t query, uint8_t* data) {
    uvc_xu_control_query q{};
    q.unit = unit_;
    q.selector = ov580::kSelector;
    q.query = query;
    q.size = uint16_t(ov580::kRequestSize);
    q.data = data;
    int rc;
    // A signal can interrupt the ioctl with EINTR; the same query is then issued again, while any
    // other error ends the loop and is reported as false.
    do {
      rc = ::ioctl(fd_, UVCIOC_CTRL_QUERY, &q);
    } while (rc < 0 && errno == EINTR);
    return rc == 0;
  }

  int fd_;
  uint8_t unit_;
};

}  // namespace

std::unique_ptr<XuChannel> OpenV4l2XuChannel(const std::string& devNode, uint8_t unitId) {
  const int fd = ::open(devNode.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    OL_LOG_ERROR("%s: %s", devNode.c_str(), std::strerror(errno));
    return nullptr;
  }
  return std::make_unique<V4l2XuChannel>(fd, unitId);
}

}  // namespace orvel::upgrade
