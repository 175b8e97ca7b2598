// Time for the controller update chain: real time, except that a wait of a second or more
// passes at once (after `longWaitRealNs` of real time) and moves on the time of the thread that
// waited. Each thread keeps its own lead over real time: a thread polling in long waits (the
// server's request loop looks at the update every second) does not run out the short deadlines
// of another (the bridge gives the service it starts five seconds to come up). The update thread's
// settling wait of five seconds or more while the controller system is open is held until both
// controllers show as connected (at most 15 s), as the real wait lets them.
#pragma once

#include <chrono>
#include <cstdint>

#include "controller/zc_controller.h"
#include "controller/zc_controller_exports.h"
#include "platform/clock.h"
#include "tests/common/quick_silent_wait.h"

namespace orvel::test {

class ControllerChainClock : public platform::Clock {
 public:
  // With `skipUpdateWaits`, the waits of a tenth of a second or more while the controller bridge
  // has a firmware update running pass at once too: a service that never ends its update runs out
  // the bridge's bound in test time. An update that does end would run it out as well when it takes
  // real seconds, so only tests of the bound ask for it.
  explicit ControllerChainClock(int64_t longWaitRealNs = 1'000'000, bool skipUpdateWaits = false)
      : longWaitRealNs_(longWaitRealNs), skipUpdateWaits_(skipUpdateWaits) {}
  int64_t NowNs() const override { return platform::MonotonicNowNs() + Skipped(); }
  int64_t WallNowNs() const override { return real_.WallNowNs() + Skipped(); }
  void SleepNs(int64_t ns) override {
    OnSleep();
    if (skipUpdateWaits_ && ns >= 100'000'000 && ns < 1'000'000'000 &&
        g_ZCFwUpdateState.load() == ZC_FW_RUNNING) {
      Skipped() += ns;
      return real_.SleepNs(1'000'000);  // a bound of twenty minutes in 300 ms polls: a few seconds
    }
    if (ns < 1'000'000'000) return real_.SleepNs(ns);
    Skipped() += ns;
    real_.SleepNs(longWaitRealNs_);
    if (ns >= 5'000'000'000 && olSHM_ZCHT_GetInstance()) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (!(olSHM_ZCHTDiagCheckConnect(1) && olSHM_ZCHTDiagCheckConnect(2)) &&
             std::chrono::steady_clock::now() < until)
        real_.SleepNs(20'000'000);
    }
  }
  // A wait for a serial line (a reply, or the silence that ends one) passes once the peer has
  // had its grace, and moves this thread's time on by its length.
  bool WaitReadable(int fd, int64_t ns) override {
    return WaitReadableThenPass(fd, ns, kPeerGraceNs, [](int64_t n) { Skipped() += n; });
  }

 protected:
  // Called at the start of every sleep.
  virtual void OnSleep() {}

 private:
  // The calling thread's lead over real time.
  static int64_t& Skipped() {
    thread_local int64_t skipped = 0;
    return skipped;
  }

  const int64_t longWaitRealNs_;
  const bool skipUpdateWaits_;
  platform::SystemClock real_;
};

}  // namespace orvel::test
