// Listening Unix sockets for simulated device streams.
#include "sim/unix_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvel::sim {

int ListenUnixSocket(const std::string& path, int type, int backlog, const std::string& what,
                     std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below needs one more byte for the terminating NUL.
  if (path.size() >= sizeof addr.sun_path) {
    if (error) *error = "socket path too long: " + path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  // The short-circuit keeps errno from the first call that failed.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    // The message is built before close, which could overwrite errno.
    if (error) *error = what + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace orvel::sim
