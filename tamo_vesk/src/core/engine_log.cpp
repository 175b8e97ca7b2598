// Engine-internal log sink.
#include "core/engine_log.h"

#include <atomic>
#include <cstdio>

namespace tamo_hand {
namespace {

void StderrSink(const char* fmt, va_list args) { std::vfprintf(stderr, fmt, args); }

std::atomic<EngineLogFn> g_sink{&StderrSink};
std::atomic<HostLogFn> g_host{nullptr};

void SilentSink(const char*, va_list) {}

void HostSink(const char* fmt, va_list args) {
  const HostLogFn host = g_host.load();
  // SetEngineHostLog changes the two pointers one after the other, so a line can arrive here while
  // the host is already null; it is dropped.
  if (!host) return;
  char buffer[1024];
  // Longer lines are cut to 1023 characters, as the last byte holds the terminator.
  std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  host("%s", buffer);
}

}  // namespace

void SetEngineLogSink(EngineLogFn fn) { g_sink.store(fn ? fn : &StderrSink); }

void SetEngineHostLog(HostLogFn fn) {
  g_host.store(fn);
  g_sink.store(fn ? &HostSink : &SilentSink);
}

void EngineLog(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  g_sink.load()(fmt, args);
  va_end(args);
}

}  // namespace tamo_hand
