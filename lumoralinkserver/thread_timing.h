// Priorities and period keeping of the server's time-critical worker threads.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace orvel::server {

// The high process class and time-critical thread priority of the Windows build, here: nice -10
// for every thread of the process (the threads started later inherit it) and SCHED_FIFO for the
// calling thread. Either may be refused (no CAP_SYS_NICE or rtprio limit):
// the first refusal of the process is logged, the thread runs on at what it has. Nothing is
// changed while an injected (test) clock is in use.
void RaiseToTimeCritical();

// Returns at `deadlineNs` on `clock`. On the real clock: an absolute sleep to 0.1 ms before the
// deadline (a real-time thread's wake-up is rarely later than 60 us), then a spin with the
// processor's pause hint for the rest, so the period is kept to a few microseconds at about 10 %
// of a core for a 1 ms period. An injected clock only moves when
// slept on, so there it sleeps the whole way.
void WaitUntil(platform::Clock& clock, int64_t deadlineNs);

}  // namespace orvel::server
