// A clock for tests against peers that answer in real time (simulated devices on their own
// threads or processes): time runs as the real clock does, except that a wait of a second or
// more passes at once and moves this clock on by its length.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace orvel::test {

class SkipLongWaitsClock final : public platform::Clock {
 public:
  int64_t NowNs() const override { return platform::MonotonicNowNs() + skipped_.load(); }
  int64_t WallNowNs() const override { return real_.WallNowNs() + skipped_.load(); }
  void SleepNs(int64_t ns) override {
    if (ns >= 1'000'000'000) {
      skipped_.fetch_add(ns);
      real_.SleepNs(1'000'000);
    } else {
      real_.SleepNs(ns);
    }
  }

 private:
  platform::SystemClock real_;
  std::atomic<int64_t> skipped_{0};
};

}  // namespace orvel::test
