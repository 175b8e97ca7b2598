// Advisory whole-file locks (flock) for single-instance and device-in-use rules.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvel::platform {

// Holds flock(LOCK_EX) on a file for as long as it lives. The lock is released when the object
// is destroyed or the process dies. Works for root and between two opens in one process.
class FileLock {
 public:
  // Locks <runtime dir>/<prefix><name>.lock without waiting. nullptr when another holder has it
  // (`busy` set to true) or on error (`error` set).
  static std::unique_ptr<FileLock> TryAcquire(std::string_view name, bool* busy = nullptr,
                                              std::string* error = nullptr);
  // Locks the file at `path` itself (serial ports, device nodes) without waiting.
  static std::unique_ptr<FileLock> TryAcquirePath(const std::string& path, bool* busy = nullptr,
                                                  std::string* error = nullptr);
  // Locks the file at `path`, waiting for another holder to let go. nullptr on error.
  static std::unique_ptr<FileLock> AcquirePath(const std::string& path,
                                               std::string* error = nullptr);
  // Whether some process (this one included) holds the named lock right now.
  static bool IsHeld(std::string_view name);

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const std::string& Path() const { return path_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// flock(LOCK_EX|LOCK_NB) on an already open descriptor; false when somebody else holds it.
bool TryLockFd(int fd);

}  // namespace orvel::platform
