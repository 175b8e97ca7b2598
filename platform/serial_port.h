// Serial port in raw mode (termios) with total and inter-byte read deadlines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvel::platform {

class FileLock;

// One open port. Read and Write may run on different threads at once; two readers or two
// writers need the caller's own lock. A pseudo-terminal works as well as a real port.
class SerialPort {
 public:
  struct Timeouts {
    int64_t totalMs = 0;      // deadline for the whole read; 0: return what is queued now
    int64_t interByteMs = 0;  // once bytes arrived, stop after this much silence; 0: off
  };
  enum class ReadStatus { kOk, kTimeout, kHangUp, kError };

  // Opens `path` exclusively (flock; a second open of the same port fails with `busy`),
  // raw 8N1, no flow control, at `baud` (0 keeps the current speed).
  static std::unique_ptr<SerialPort> Open(const std::string& path, int baud,
                                          std::string* error = nullptr, bool* busy = nullptr);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Writes all bytes (waits for the line up to timeoutMs in total). False on hang-up or error.
  bool Write(const void* data, size_t size, int64_t timeoutMs = 1000);
  // Reads up to `size` bytes within the deadlines; `got` receives the count. kOk when at least
  // one byte was read; kHangUp when the device is gone (EIO/POLLHUP on a real port, the peer
  // closed on a pseudo-terminal).
  ReadStatus Read(void* data, size_t size, size_t* got, Timeouts timeouts);
  // Drops whatever is queued in both directions.
  void Flush();
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

 private:
  SerialPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace orvel::platform
