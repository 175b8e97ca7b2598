// TCP helpers shared by the clients of local services.
#pragma once

namespace orvel::platform {

// Whether a connected TCP socket is joined to itself. A client that keeps dialling a loopback port
// in the ephemeral range while nothing listens there can be handed that very port as its own and
// complete a simultaneous open with itself: it then reads back what it sends, and the service that
// starts a moment later finds its port taken. Such a socket must be closed and counted as a failed
// connection.
bool ConnectedToItself(int fd);

}  // namespace orvel::platform
