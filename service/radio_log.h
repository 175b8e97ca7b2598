// Logging and host time for the radio-receiver files (service logger and utilities).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "platform/clock.h"

namespace tamo {

// TEMPORARY until the service logger lands.
inline void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void LogPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
inline int64_t NowMilliseconds() { return orvel::platform::GetClock().NowMs(); }
inline int64_t NowNanoseconds() { return orvel::platform::GetClock().NowNs(); }
inline void SleepMilliseconds(int64_t ms) { orvel::platform::GetClock().SleepMs(ms); }

}  // namespace tamo
