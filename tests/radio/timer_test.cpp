// The timer service: periods measured on the injectable clock, removal while a pass is firing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "service/radio/dongle_timer_service.h"
#include "tests/common/test_env.h"

namespace tamo {
namespace {

using orvel::platform::ScopedClock;
using orvel::platform::TestClock;

// Advances the test clock in 10 ms steps, giving the timer thread (which looks every 50 ms of real
// time) the chance to see each step.
void RunFor(TestClock& clock, int64_t ms) {
  for (int64_t t = 0; t < ms; t += 10) {
    clock.AdvanceMs(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Advances the test clock in 10 ms steps until `until` holds; false after 20 s of real time (the
// timer thread may be held up for long on a busy machine).
bool AdvanceUntil(TestClock& clock, const std::function<bool()>& until) {
  return orvel::test::WaitFor(
      [&] {
        clock.AdvanceMs(10);
        return until();
      },
      20000);
}

TEST(DongleTimer, PeriodRestartsAfterTheCallback) {
  TestClock clock;
  ScopedClock scoped(clock);
  DongleTimerService service;
  std::mutex m;
  std::vector<int64_t> fired;  // test-clock ms at the start of each callback
  DongleTimer* timer = service.AddTimer(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        fired.push_back(clock.NowMs());
        clock.AdvanceMs(120);  // a callback that takes 120 ms
      },
      500, true);
  ASSERT_TRUE(orvel::test::WaitFor(
      [&] {
        clock.AdvanceMs(10);
        std::lock_guard<std::mutex> lock(m);
        return fired.size() >= 4;
      },
      20000));
  service.RemoveTimer(timer);
  std::lock_guard<std::mutex> lock(m);
  for (size_t i = 1; i < fired.size(); ++i) {
    const int64_t gap = fired[i] - fired[i - 1];
    EXPECT_GE(gap, 500 + 120) << "firing " << i;
  }
}

TEST(DongleTimer, ExpiryInWholeMillisecondsAndOneShot) {
  TestClock clock;
  ScopedClock scoped(clock);
  DongleTimer t([] {}, 500, false);
  EXPECT_FALSE(t.IsExpired());  // not started
  t.Start();
  clock.Advance(499'999'999);
  EXPECT_FALSE(t.IsExpired());
  clock.Advance(1);
  EXPECT_TRUE(t.IsExpired());
  t.Fire();
  EXPECT_FALSE(t.IsActive());  // one-shot
  EXPECT_FALSE(t.IsExpired());
}

TEST(DongleTimer, StoppedTimerIsDroppedAndNeverFiresAgain) {
  TestClock clock;
  ScopedClock scoped(clock);
  DongleTimerService service;
  std::atomic<int> count{0};
  DongleTimer* timer = service.AddTimer([&] { ++count; }, 100, true);
  timer->Stop();
  // A probe timer added after the stop: its second firing comes in a pass after the whole pass of
  // its first one, at whose end the stopped timer was dropped.
  std::atomic<int> probe{0};
  DongleTimer* probeTimer = service.AddTimer([&] { ++probe; }, 100, true);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return probe.load() >= 2; }));
  service.RemoveTimer(probeTimer);
  timer->Start();
  RunFor(clock, 500);
  EXPECT_EQ(count.load(), 0);
  service.RemoveTimer(timer);  // already out of the list: still freed (ASan checks)
}

TEST(DongleTimer, RemoveWaitsOnlyForItsOwnFiring) {
  TestClock clock;
  ScopedClock scoped(clock);
  DongleTimerService service;
  std::atomic<bool> inCallback{false}, release{false}, returned{false};
  std::atomic<bool> victimRemoved{false}, blockerRemoved{false};
  std::atomic<int> victimFiredAfterRemove{0};
  // Two timers collected in the same pass: the first blocks until released.
  DongleTimer* blocker = service.AddTimer(
      [&] {
        inCallback = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        returned = true;
      },
      100, true);
  DongleTimer* victim = service.AddTimer(
      [&] {
        if (victimRemoved) ++victimFiredAfterRemove;
      },
      100, true);
  clock.AdvanceMs(100);
  ASSERT_TRUE(orvel::test::WaitFor([&] { return inCallback.load(); }, 5000));

  // The victim is collected but not firing: its removal does not wait for the blocker.
  service.RemoveTimer(victim);
  victimRemoved = true;
  // The blocker is firing: its removal waits for the callback to return.
  std::thread remover([&] {
    service.RemoveTimer(blocker);
    blockerRemoved = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(blockerRemoved.load());
  release = true;
  remover.join();
  EXPECT_TRUE(returned.load());
  RunFor(clock, 400);
  EXPECT_EQ(victimFiredAfterRemove.load(), 0);
}

TEST(DongleTimer, ACallbackMayRemoveItsOwnTimer) {
  TestClock clock;
  ScopedClock scoped(clock);
  DongleTimerService service;
  std::atomic<int> fired{0};
  DongleTimer* self = nullptr;
  std::atomic<bool> ready{false};
  self = service.AddTimer(
      [&] {
        while (!ready) std::this_thread::yield();
        ++fired;
        service.RemoveTimer(self);  // freed once this callback has returned (ASan checks)
      },
      100, true);
  ready = true;
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return fired.load() >= 1; }));
  // Several more periods and passes: it never fires again.
  RunFor(clock, 600);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(fired.load(), 1);
}

TEST(DongleTimer, AThrowingCallbackLeavesTheOtherTimersRunning) {
  TestClock clock;
  ScopedClock scoped(clock);
  DongleTimerService service;
  std::atomic<int> throws{0};
  std::atomic<int> ticks{0};
  DongleTimer* failing = service.AddTimer(
      [&] {
        ++throws;
        throw std::runtime_error("receiver gone");
      },
      100, true);
  DongleTimer* healthy = service.AddTimer([&] { ++ticks; }, 100, true);
  AdvanceUntil(clock, [&] { return throws.load() >= 2 && ticks.load() >= 2; });
  EXPECT_GE(throws.load(), 2);  // the failing timer is re-armed like any other
  EXPECT_GE(ticks.load(), 2);
  service.RemoveTimer(failing);
  service.RemoveTimer(healthy);
}

TEST(DongleTimer, ShutdownWithoutTimersIsQuick) {
  auto start = std::chrono::steady_clock::now();
  { DongleTimerService service; }
  // The thread is woken rather than waited out; the bound leaves room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace tamo
