// TCP helpers shared by the clients of local services.
#pragma once

#include <cstdint>

namespace orvel::platform {

// Whether a connected TCP socket is joined to itself. A client that keeps dialling a loopback port
// in the ephemeral range while nothing listens there can be handed that very port as its own and
// complete a simultaneous open with itself: it then reads back what it sends, and the service that
// starts a moment later finds its port taken. Such a socket must be closed and counted as a failed
// connection, through CloseAtOnce.
bool ConnectedToItself(int fd);

// Closes a TCP socket with a reset instead of the orderly close. A socket joined to itself and
// closed the orderly way waits out TIME_WAIT on the port for a minute, and the service, whose
// listening socket cannot take a port held by a socket without SO_REUSEADDR, could not start in
// that minute.
void CloseAtOnce(int fd);

// Whether a TCP socket of this network namespace listens where a connection to 127.0.0.1:port
// would go (127.0.0.1, any address, or the IPv6 any address), read from the kernel's socket
// tables. Unlike dialling the port, looking creates no socket that could be handed the port.
bool LoopbackPortListens(uint16_t port);

}  // namespace orvel::platform
