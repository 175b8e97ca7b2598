// Linked into a test build of the tracking service: its waits of a second or more (the
// receiver's and controllers' restarts during an update) pass at once, so the update chain runs
// in test time. Everything else is the service as shipped.
#include "platform/clock.h"
#include "tests/common/skip_long_waits_clock.h"

namespace {
orvel::test::SkipLongWaitsClock gClock;
orvel::platform::ScopedClock gScoped(gClock);
}  // namespace
