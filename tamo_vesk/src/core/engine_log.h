// Engine-internal log sink: every engine line goes through one replaceable function.
#pragma once

#include <cstdarg>

namespace tamo_hand {

// printf-style sink; the first argument is the component tag. The engine API installs the
// host's function here; until then lines go to standard error.
using EngineLogFn = void (*)(const char* fmt, va_list args);

void SetEngineLogSink(EngineLogFn fn);  // nullptr restores the standard-error sink
// The host's printf-style function (SetLogFunction of the engine API): every line goes to it,
// formatted, as its "%s" argument; a null function silences the engine.
using HostLogFn = void (*)(const char* format, ...);
void SetEngineHostLog(HostLogFn fn);
void EngineLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tamo_hand
