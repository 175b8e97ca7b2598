// Linked into a test build of the headset server: its waits of a second or more pass after a
// hundredth of a second of real time, so that a whole update runs in test time against simulated
// devices that restart in real time. Everything else is the server as shipped.
#include <cstdlib>

#include "tests/upgrade/chain_clock.h"

namespace {
// A test of the bound on a controller update that never ends asks for its waits to pass too.
orvel::test::ControllerChainClock gClock(5'000'000,
                                         std::getenv("ORVEL_CHAIN_SKIP_UPDATE_WAITS") != nullptr);
orvel::platform::ScopedClock gScoped(gClock);
}  // namespace
