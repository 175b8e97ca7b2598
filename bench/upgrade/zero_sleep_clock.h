// Monotonic time that only sleeps move: every sleep returns at once without giving up the CPU
// (a test clock that yields in every sleep would measure the scheduler on a busy machine).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace orvel::bench {

class ZeroSleepClock final : public platform::Clock {
 public:
  int64_t NowNs() const override { return now_.load(); }
  int64_t WallNowNs() const override { return now_.load(); }
  void SleepNs(int64_t ns) override { now_.fetch_add(ns); }

 private:
  std::atomic<int64_t> now_{1'000'000'000};
};

}  // namespace orvel::bench
