// The guard around a worker's pass: an exception thrown by the pass is reported in one line and
// goes no further, so that a worker thread keeps running (and no exception leaves a thread).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace orvel::platform {

// Runs `pass`. An exception it throws is handed to `report` as the line "exception runtime
// error: <what>" (a std::runtime_error) or "exception other error: <what>" (any other
// std::exception). True when the pass returned normally.
template <class Pass, class Report>
bool RunGuarded(Pass&& pass, Report&& report) {
  try {
    pass();
    return true;
  } catch (const std::runtime_error& e) {
    report(std::string("exception runtime error: ") + e.what());
  } catch (const std::exception& e) {
    report(std::string("exception other error: ") + e.what());
  }
  return false;
}

}  // namespace orvel::platform
