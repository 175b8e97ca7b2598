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

// Runs a DeviceModel behind a pseudo-terminal. Start opens the pair, installs the model's send
// hook and starts a thread; Run then passes host bytes to OnHostBytes and calls OnTick after each
// poll. Replies go back through WriteToMaster under writeMutex_, so messages from different
// threads do not mix. Stop ends the thread before it closes the descriptors.
PtyDevice::PtyDevice(DeviceModel& model) : model_(model) {}
PtyDevice::~PtyDevice() { Stop(); }

bool OpenRawPty(int& masterFd, int& keepSlaveFd, std::string& slavePath, std::string* error) {
  masterFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (masterFd < 0 || grantpt(masterFd) != 0 || unlockpt(masterFd) != 0 ||
      ptsname_r(masterFd, name, sizeof name) != 0) {
    if (error) *error = std::string("pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  slavePath = name;
  // Raw on the device side too, so bytes pass unchanged in both directions.
  keepSlaveFd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keepSlaveFd >= 0) {
    termios tio{};
    tcgetattr(keepSlaveFd, &tio);
    cfmakeraw(&tio);
    tcsetattr(keepSlaveFd, TCSANOW, &tio);
  }
  fcntl(masterFd, F_SETFL, fcntl(masterFd, F_GETFL) | O_NONBLOCK);
  return true;
}

void WriteToMaster(int masterFd, const uint8_t* data, size_t size,
                   const std::function<bool()>& keepGoing) {
  while (size > 0 && masterFd >= 0 && keepGoing()) {
    ssize_t n = write(masterFd, data, size);
    if (n > 0) {
      data += n;
      size -= size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // Room is awaited for at most 10 ms at a time, so keepGoing is asked again soon even if the
      // host never reads.
      pollfd pfd{masterFd, POLLOUT, 0};
      poll(&pfd, 1, 10);
    } else {
      return;
    }
  }
}

bool PtyDevice::Start(std::string* error) {
  if (!OpenRawPty(masterFd_, keepSlaveFd_, slavePath_, error)) return false;
  // The hook must be in place before the thread starts, because the model may send from its first
  // callback.
  model_.sendToHost = [this](const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    WriteToMaster(masterFd_, data, size, [this] { return !stop_; });
  };
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void PtyDevice::Run() {
  uint8_t buf[4096];
  while (!stop_) {
    pollfd pfd{masterFd_, POLLIN, 0};
    // The 1 ms timeout paces OnTick when the host is quiet; arriving data makes ticks come sooner.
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
  // A sender on another thread may still be writing; the lock waits for it before the descriptor
  // closes.
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (masterFd_ >= 0) close(masterFd_);
  if (keepSlaveFd_ >= 0) close(keepSlaveFd_);
  masterFd_ = keepSlaveFd_ = -1;
}

void PtyDevice::Unplug() { Stop(); }

}  // namespace orvel::sim
