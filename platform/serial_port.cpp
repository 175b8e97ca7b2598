// termios serial port with poll-based read deadlines.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/file_lock.h"

namespace orvel::platform {
namespace {
speed_t BaudConstant(int baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return B0;
  }
}
}  // namespace

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& path, int baud, std::string* error,
                                             bool* busy) {
  if (busy) *busy = false;
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // TIOCEXCL does not stop root; an advisory lock on the node gives one holder at a time.
  if (!TryLockFd(fd)) {
    if (busy) *busy = true;
    if (error) *error = path + " is already in use";
    close(fd);
    return nullptr;
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    if (error) *error = "tcgetattr " + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD | CS8;
  tio.c_cflag &= ~(PARENB | CSTOPB | CRTSCTS);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (baud > 0) {
    speed_t speed = BaudConstant(baud);
    if (speed == B0) {
      if (error) *error = "unsupported baud rate " + std::to_string(baud);
      close(fd);
      return nullptr;
    }
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    if (error) *error = "tcsetattr " + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<SerialPort>(new SerialPort(fd, path));
}

SerialPort::~SerialPort() {
  if (fd_ >= 0) close(fd_);
}

bool SerialPort::Write(const void* data, size_t size, int64_t timeoutMs) {
  const auto* p = static_cast<const uint8_t*>(data);
  const int64_t deadline = MonotonicNowNs() + timeoutMs * 1'000'000;
  while (size > 0) {
    ssize_t n = write(fd_, p, size);
    if (n > 0) {
      p += n;
      size -= size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    int64_t left = (deadline - MonotonicNowNs()) / 1'000'000;
    if (left <= 0) return false;
    pollfd pfd{fd_, POLLOUT, 0};
    if (poll(&pfd, 1, int(left)) < 0 && errno != EINTR) return false;
    if (pfd.revents & (POLLHUP | POLLERR)) return false;
  }
  return true;
}

SerialPort::ReadStatus SerialPort::Read(void* data, size_t size, size_t* got, Timeouts timeouts) {
  *got = 0;
  auto* p = static_cast<uint8_t*>(data);
  // The waits go through the process clock, so that a test clock can let a silent line's
  // deadline pass sooner; the time spent while bytes come in is real time.
  Clock& clock = GetClock();
  int64_t leftNs = timeouts.totalMs * 1'000'000;
  auto partial = [&](ReadStatus otherwise) { return *got > 0 ? ReadStatus::kOk : otherwise; };
  while (*got < size) {
    // In raw mode with VMIN=0 a read of an empty line returns 0, so poll decides whether data
    // is there; a hung-up line reports POLLHUP (or reads as EOF/EIO).
    int64_t waitNs = std::max<int64_t>(0, leftNs);
    if (*got > 0 && timeouts.interByteMs > 0)
      waitNs = std::min(waitNs, timeouts.interByteMs * 1'000'000);
    const int64_t start = MonotonicNowNs();
    if (!clock.WaitReadable(fd_, waitNs)) break;
    leftNs -= MonotonicNowNs() - start;
    pollfd pfd{fd_, POLLIN, 0};
    int rc = poll(&pfd, 1, 0);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return partial(ReadStatus::kError);
    }
    if (rc == 0) continue;  // taken meanwhile: wait again within what is left
    if (pfd.revents & POLLIN) {
      ssize_t n = read(fd_, p + *got, size - *got);
      if (n > 0) {
        *got += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n == 0 || errno == EIO) return partial(ReadStatus::kHangUp);
      return partial(ReadStatus::kError);
    }
    if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return partial(ReadStatus::kHangUp);
  }
  return partial(ReadStatus::kTimeout);
}

void SerialPort::Flush() { tcflush(fd_, TCIOFLUSH); }

}  // namespace orvel::platform
