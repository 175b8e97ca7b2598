// Serial port in raw mode (termios) with total and inter-byte read deadlines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvel::platform {

class FileLock;

// The byte stream of a serial line as its users see it: a port, or any other source of the
// device's bytes (a scripted peer in a test or a fuzzer).
class SerialLink {
 public:
  struct Timeouts {
    int64_t totalMs = 0;      // deadline for the whole read; 0: return what is queued now
    int64_t interByteMs = 0;  // once bytes arrived, stop after this much silence; 0: off
  };
  enum class ReadStatus { kOk, kTimeout, kHangUp, kError };

  virtual ~SerialLink() = default;
  // Writes all bytes (waits for the line up to timeoutMs in total). False on hang-up or error.
  virtual bool Write(const void* data, size_t size, int64_t timeoutMs = 1000) = 0;
  // Reads up to `size` bytes within the deadlines; `got` receives the count. kOk when at least
  // one byte was read; kHangUp when the device is gone.
  virtual ReadStatus Read(void* data, size_t size, size_t* got, Timeouts timeouts) = 0;
  // Drops whatever is queued in both directions.
  virtual void Flush() = 0;
};

// One open port. Read and Write may run on different threads at once; two readers or two
// writers need the caller's own lock. A pseudo-terminal works as well as a real port.
class SerialPort final : public SerialLink {
 public:
  // Opens `path` exclusively (flock; a second open of the same port fails with `busy`),
  // raw 8N1, no flow control, at `baud` (0 keeps the current speed).
  static std::unique_ptr<SerialPort> Open(const std::string& path, int baud,
                                          std::string* error = nullptr, bool* busy = nullptr);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  bool Write(const void* data, size_t size, int64_t timeoutMs = 1000) override;
  // kHangUp: EIO/POLLHUP on a real port, the peer closed on a pseudo-terminal.
  ReadStatus Read(void* data, size_t size, size_t* got, Timeouts timeouts) override;
  void Flush() override;
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

 private:
  SerialPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace orvel::platform
