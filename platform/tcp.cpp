#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace orvel::platform {

// A connect to a free local port can meet itself when the kernel picks that same port as the
// source; it then succeeds with no server behind it. Equal address and port at both ends show
// this. A socket that is not connected gives false.
bool ConnectedToItself(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    return false;
  if (localLen != peerLen || local.ss_family != peer.ss_family) return false;
  if (local.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(local);
    const auto& b = reinterpret_cast<const sockaddr_in&>(peer);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (local.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(peer);
    return a.sin6_port == b.sin6_port &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
}

namespace {

constexpr unsigned kTcpListen = 0x0A;

// One table (/proc/net/tcp or tcp6): each line's local address is the address's 32-bit words as
// the kernel holds them, printed in hex, then ':' and the port in hex.
bool TableHasListener(const char* table, size_t addressBytes, uint16_t port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // heading
  in_addr loopback{}, any{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  in6_addr mappedLoopback{}, any6{};
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &mappedLoopback);
  // Each row is matched by state, port and address length. The skipped sscanf fields do not count,
  // hence 3.
  while (std::getline(in, line)) {
    char address[33] = {};
    unsigned localPort = 0, state = 0;
    if (std::sscanf(line.c_str(), " %*u: %32[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", address,
                    &localPort, &state) != 3 ||
        state != kTcpListen || localPort != port || std::strlen(address) != addressBytes * 2)
      continue;
    uint8_t bytes[16] = {};
    for (size_t word = 0; word < addressBytes / 4; ++word) {
      char hex[9] = {};
      std::memcpy(hex, address + word * 8, 8);
      // Storing each word in host order restores the network bytes: on a little-endian machine
      // "0100007F" becomes 7F 00 00 01, which is 127.0.0.1.
      const uint32_t value = uint32_t(std::strtoul(hex, nullptr, 16));
      std::memcpy(bytes + word * 4, &value, 4);
    }
    if (addressBytes == 4 &&
        (std::memcmp(bytes, &loopback, 4) == 0 || std::memcmp(bytes, &any, 4) == 0))
      return true;
    if (addressBytes == 16 &&
        (std::memcmp(bytes, &mappedLoopback, 16) == 0 || std::memcmp(bytes, &any6, 16) == 0))
      return true;
  }
  return false;
}

}  // namespace

bool LoopbackPortListens(uint16_t port) {
  return TableHasListener("/proc/net/tcp", 4, port) || TableHasListener("/proc/net/tcp6", 16, port);
}

void CloseAtOnce(int fd) {
  if (fd < 0) return;
  // Linger on with a time of 0 makes close drop unsent data and reset the connection, so no
  // TIME_WAIT state remains on this side.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace orvel::platform
