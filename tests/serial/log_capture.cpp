// Records the runtime library's log lines through its host text callback.
#include "tests/serial/log_capture.h"

#include <mutex>

#include "orvelhmd_log.h"

namespace orvel::test {
namespace {
// Keeps the log lines that parse in one shared list for tests to read back. ClearLoggedLines
// registers OnLine as the library's callback, OnLine cuts a line into text and function, and the
// two counters walk the copy that LoggedLines returns. The mutex guards every access to the list.
std::mutex gMutex;
std::vector<LoggedLine> gLines;

// A line reads "<time>[<file> <function> L.<line>]<level><message>".
void OnLine(const char* text, uint64_t size) {
  std::string line(text, size);
  size_t open = line.find('[');
  size_t mark = line.find(" L.", open);
  size_t close = line.find(']', mark);
  if (open == std::string::npos || mark == std::string::npos || close == std::string::npos) return;
  // The first space after the bracket ends the file name: "[a.cpp Foo L.12][INFO]hi" gives
  // function "Foo" and rest "[INFO]hi".
  size_t blank = line.find(' ', open);
  std::string function = line.substr(blank + 1, mark - blank - 1);
  std::string rest = line.substr(close + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.push_back({rest, function});
}
}  // namespace

std::vector<LoggedLine> LoggedLines() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLines;
}

void ClearLoggedLines() {
  RegisterDebugCallback(&OnLine);
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.clear();
}

int CountLogged(const std::string& level, const std::string& message) {
  int n = 0;
  for (const auto& l : LoggedLines()) n += l.text == level + message;
  return n;
}

int CountLevel(const std::string& level) {
  int n = 0;
  for (const auto& l : LoggedLines()) n += l.text.rfind(level, 0) == 0;
  return n;
}

}  // namespace orvel::test
