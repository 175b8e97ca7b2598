// flock-based locks.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/names.h"

namespace orvel::platform {

// Takes exclusive flock locks and hands them out as FileLock objects that own the descriptor and
// release the lock by closing it. TryAcquire turns a name into a path and goes on to
// TryAcquirePath, while AcquirePath blocks until the lock is free. flock ties a lock to one open
// of the file, so each attempt opens the file afresh and two holders in one process exclude each
// other. Interrupted calls are retried, and after a failed attempt errno still tells the caller
// why.
bool TryLockFd(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::unique_ptr<FileLock> FileLock::TryAcquirePath(const std::string& path, bool* busy,
                                                   std::string* error) {
  if (busy) *busy = false;
  // O_CLOEXEC keeps the descriptor out of exec'd programs, which would otherwise hold the lock
  // after this process let go.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // flock does not need write access, so a file that can only be read can still be locked.
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!TryLockFd(fd)) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) {
      if (busy) *busy = true;
      if (error) *error = path + " is locked by another holder";
    } else if (error) {
      *error = "flock " + path + ": " + std::strerror(err);
    }
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd, path));
}

std::unique_ptr<FileLock> FileLock::AcquirePath(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (error) *error = "flock " + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd, path));
}

std::unique_ptr<FileLock> FileLock::TryAcquire(std::string_view name, bool* busy,
                                               std::string* error) {
  if (busy) *busy = false;
  auto path = LockFilePath(name, error);
  if (!path) return nullptr;
  return TryAcquirePath(*path, busy, error);
}

// Probes with a shared lock, which is refused while an exclusive one exists. The open has no
// O_CREAT, so asking creates no file, and a missing file counts as not held. The answer may be out
// of date once returned.
bool FileLock::IsHeld(std::string_view name) {
  auto path = LockFilePath(name);
  if (!path) return false;
  int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
  close(fd);  // closing drops the probe's own shared lock
  return !free;
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace orvel::platform
