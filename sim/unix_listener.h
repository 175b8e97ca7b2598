// Listening Unix sockets through which simulated devices publish their streams.
#pragma once

#include <string>

namespace orvel::sim {

// Binds a fresh listening socket of `type` (SOCK_STREAM, SOCK_SEQPACKET) at `path`, replacing a
// stale socket file. Returns the descriptor, or -1 with `error` set ("<what>: <reason>").
int ListenUnixSocket(const std::string& path, int type, int backlog, const std::string& what,
                     std::string* error);

}  // namespace orvel::sim
