// Pseudo-terminal device: the host side is a real tty, the peer side runs the model.
#include "sim/pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace orvel::sim {

PtyDevice::PtyDevice(DeviceModel& model) : model_(model) {}
PtyDevice::~PtyDevice() { Stop(); }

bool PtyDevice::Start(std::string* error) {
  masterFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (masterFd_ < 0 || grantpt(masterFd_) != 0 || unlockpt(masterFd_) != 0) {
    if (error) *error = std::string("posix_openpt: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(masterFd_, name, sizeof name) != 0) {
    if (error) *error = "ptsname failed";
    return false;
  }
  slavePath_ = name;
  // Raw on the device side too, so bytes pass unchanged in both directions.
  keepSlaveFd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keepSlaveFd_ >= 0) {
    termios tio{};
    tcgetattr(keepSlaveFd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(keepSlaveFd_, TCSANOW, &tio);
  }
  fcntl(masterFd_, F_SETFL, fcntl(masterFd_, F_GETFL) | O_NONBLOCK);
  model_.sendToHost = [this](const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    while (size > 0 && masterFd_ >= 0 && !stop_) {
      ssize_t n = write(masterFd_, data, size);
      if (n > 0) {
        data += n;
        size -= size_t(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd pfd{masterFd_, POLLOUT, 0};
        poll(&pfd, 1, 10);
      } else {
        return;
      }
    }
  };
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void PtyDevice::Run() {
  uint8_t buf[4096];
  while (!stop_) {
    pollfd pfd{masterFd_, POLLIN, 0};
    int rc = poll(&pfd, 1, 1);
    if (stop_) break;
    if (rc > 0 && (pfd.revents & POLLIN)) {
      ssize_t n = read(masterFd_, buf, sizeof buf);
      if (n > 0) model_.OnHostBytes(buf, size_t(n));
    }
    model_.OnTick(platform::MonotonicNowNs());
  }
}

void PtyDevice::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (masterFd_ >= 0) close(masterFd_);
  if (keepSlaveFd_ >= 0) close(keepSlaveFd_);
  masterFd_ = keepSlaveFd_ = -1;
}

void PtyDevice::Unplug() { Stop(); }

}  // namespace orvel::sim
