// For test clocks whose long waits pass at once: a wait for input from a simulated peer (which
// answers in real time, within milliseconds) gives the peer `graceNs` of real time; when nothing
// came by then, `pass(ns)` lets the whole wait pass on the test clock and the line is looked at
// once more.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace orvel::test {

// Real time a simulated peer gets to answer before a wait for it passes.
inline constexpr int64_t kPeerGraceNs = 100'000'000;

template <class Pass>
bool WaitReadableThenPass(int fd, int64_t ns, int64_t graceNs, Pass pass) {
  if (ns <= graceNs) return platform::PollReadable(fd, ns);
  if (platform::PollReadable(fd, graceNs)) return true;
  pass(ns);
  return platform::PollReadable(fd, 0);
}

}  // namespace orvel::test
