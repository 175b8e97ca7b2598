// Real-time scheduling for a latency-critical thread.
#pragma once

#include <string>

namespace orvel::platform {

// Puts the calling thread under SCHED_FIFO at `priority` (1-99) and asks for the finest timer
// slack. False with `error` set when the system refuses (no CAP_SYS_NICE, no rtprio limit); the
// thread then runs on at what it had.
bool RaiseThreadToRealTime(int priority, std::string* error);

}  // namespace orvel::platform
