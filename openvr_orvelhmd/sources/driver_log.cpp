// The driver's log writer.
#include "sources/driver_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace orvel::driver {
namespace {
// Formats log lines and passes them to one shared host sink, held in an atomic pointer so that
// logging takes no lock.
std::atomic<vr::IVRDriverLog*> gSink{nullptr};
}  // namespace

void SetLogSinkIfEmpty(vr::IVRDriverLog* sink) {
  vr::IVRDriverLog* expected = nullptr;
  // Succeeds only from null, so a second sink is ignored until ClearLogSink.
  gSink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

void ClearLogSink() { gSink.store(nullptr, std::memory_order_release); }

vr::IVRDriverLog* LogSink() { return gSink.load(std::memory_order_acquire); }

void DriverLog(const char* format, ...) {
  // Read once, so a concurrent clear cannot make it null between test and use.
  vr::IVRDriverLog* sink = LogSink();
  if (!sink) return;
  char buf[kLogBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  if (n < 0) return;
  sink->Log(buf);
}

}  // namespace orvel::driver
