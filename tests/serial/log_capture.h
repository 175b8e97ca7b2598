// Records the lines the runtime library logs, for tests.
#pragma once

#include <string>
#include <vector>

namespace orvel::test {

struct LoggedLine {
  std::string text;      // level and message as the line carries them, e.g. "[ERROR]param=9 ..."
  std::string function;  // the function the line names
};

std::vector<LoggedLine> LoggedLines();
// Starts recording (registers the callback) and forgets what was recorded.
void ClearLoggedLines();
// Lines whose level and message are exactly these.
int CountLogged(const std::string& level, const std::string& message);
// Lines of a level.
int CountLevel(const std::string& level);

}  // namespace orvel::test
