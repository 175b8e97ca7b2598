// The driver's one log writer: printf-style lines to the host's driver log.
#pragma once

#include "api/vr_interfaces.h"

namespace orvel::driver {

// Size of the formatting buffer; longer lines are cut to kLogBufferSize - 1 bytes.
constexpr int kLogBufferSize = 1024;

// The log sink is set by the first provider or watchdog Init that finds it empty and cleared by
// either Cleanup. Any thread.
void SetLogSinkIfEmpty(vr::IVRDriverLog* sink);
void ClearLogSink();
vr::IVRDriverLog* LogSink();

// Formats into a 1024-byte buffer and hands it to the sink; without a sink nothing is written.
void DriverLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvel::driver
