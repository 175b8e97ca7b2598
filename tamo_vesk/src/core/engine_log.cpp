// Engine-internal log sink.
#include "core/engine_log.h"

#include <atomic>
#include <cstdio>

namespace tamo_hand {
namespace {

void StderrSink(const char* fmt, va_list args) {
  std::vfprintf(stderr, fmt, args);
}

std::atomic<EngineLogFn> g_sink{&StderrSink};

}  // namespace

void SetEngineLogSink(EngineLogFn fn) { g_sink.store(fn ? fn : &StderrSink); }

void EngineLog(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  g_sink.load()(fmt, args);
  va_end(args);
}

}  // namespace tamo_hand
