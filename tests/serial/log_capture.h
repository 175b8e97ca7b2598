// Records the lines the serial classes log, for tests.
#pragma once

#include <string>
#include <vector>

namespace orvel::test {

struct LoggedLine {
  std::string level;
  std::string function;
  std::string message;
};

std::vector<LoggedLine> LoggedLines();
void ClearLoggedLines();
// Lines whose level and message are exactly these.
int CountLogged(const std::string& level, const std::string& message);

}  // namespace orvel::test
