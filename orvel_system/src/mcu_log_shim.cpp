// Temporary console line writer until the logging module lands.
#include <cstdarg>
#include <cstdio>

#include "mcu_log_shim.h"

void WriteLogLine(const char* level, const char* tag, const char* format, const char* function,
                  unsigned int line, const char* source, ...) {
  char msg[330];
  va_list ap;
  va_start(ap, source);
  vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  std::printf("[%s %s L.%u]%s%s\n", source, function, line, level, msg);
}
