// Time for the controller update chain: real time, except that a wait of a second or more
// passes at once (after `longWaitRealNs` of real time). The update thread's settling wait of
// five seconds or more while the controller system is open is held until both controllers show
// as connected (at most 15 s), as the real wait lets them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "controller/zc_controller_exports.h"
#include "platform/clock.h"

namespace orvel::test {

class ControllerChainClock : public platform::Clock {
 public:
  explicit ControllerChainClock(int64_t longWaitRealNs = 1'000'000)
      : longWaitRealNs_(longWaitRealNs) {}
  int64_t NowNs() const override { return platform::MonotonicNowNs() + skipped_.load(); }
  int64_t WallNowNs() const override { return real_.WallNowNs() + skipped_.load(); }
  void SleepNs(int64_t ns) override {
    OnSleep();
    if (ns < 1'000'000'000) return real_.SleepNs(ns);
    skipped_.fetch_add(ns);
    real_.SleepNs(longWaitRealNs_);
    if (ns >= 5'000'000'000 && olSHM_ZCHT_GetInstance()) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (!(olSHM_ZCHTDiagCheckConnect(1) && olSHM_ZCHTDiagCheckConnect(2)) &&
             std::chrono::steady_clock::now() < until)
        real_.SleepNs(20'000'000);
    }
  }

 protected:
  // Called at the start of every sleep.
  virtual void OnSleep() {}

 private:
  const int64_t longWaitRealNs_;
  platform::SystemClock real_;
  std::atomic<int64_t> skipped_{0};
};

}  // namespace orvel::test
