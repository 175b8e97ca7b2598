// A line writer that records instead of printing.
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "mcu_log_shim.h"

namespace orvel::test {
namespace {
std::mutex gMutex;
std::vector<LoggedLine> gLines;
}  // namespace

std::vector<LoggedLine> LoggedLines() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLines;
}

void ClearLoggedLines() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.clear();
}

int CountLogged(const std::string& level, const std::string& message) {
  int n = 0;
  for (const auto& l : LoggedLines()) n += (l.level == level && l.message == message);
  return n;
}

}  // namespace orvel::test

void WriteLogLine(const char* level, const char* tag, const char* format, const char* function,
                  unsigned int line, const char* source, ...) {
  char msg[330];
  va_list ap;
  va_start(ap, source);
  vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(orvel::test::gMutex);
  orvel::test::gLines.push_back({level, function, msg});
}
