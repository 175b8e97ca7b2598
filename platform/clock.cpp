// Real and test clocks.
#include "platform/clock.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "platform/wake_word.h"

namespace orvel::platform {
namespace {
// Supplies time, sleeps and waits through a replaceable process-wide clock. GetClock returns the
// installed clock, or gSystemClock while gClock is null; the pointer is not owned, so an installed
// clock must stay alive until it is replaced. The waits of the base class run on real time,
// whereas TestClock's sleep and word wait advance its own counter.
SystemClock gSystemClock;
std::atomic<Clock*> gClock{nullptr};

int64_t ReadClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

int64_t MonotonicNowNs() { return ReadClock(CLOCK_MONOTONIC); }

bool PollReadable(int fd, int64_t ns) {
  const int64_t deadline = MonotonicNowNs() + std::max<int64_t>(ns, 0);
  for (;;) {
    // Recomputed on each pass, so a signal that interrupts ppoll does not restart the full wait.
    const int64_t left = std::max<int64_t>(0, deadline - MonotonicNowNs());
    pollfd pfd{fd, POLLIN, 0};
    // ppoll, not poll: a wait shorter than a millisecond keeps its length.
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
    const int rc = ppoll(&pfd, 1, &timeout, nullptr);
    // A hang-up or an error can arrive without POLLIN, so any bit counts.
    if (rc > 0) return pfd.revents != 0;
    if (rc == 0 || errno != EINTR) return false;
  }
}

bool Clock::WaitReadable(int fd, int64_t ns) { return PollReadable(fd, ns); }

bool Clock::WaitForChange(const std::atomic<uint32_t>& word, uint32_t seen, int64_t ns) {
  const int64_t deadline = MonotonicNowNs() + ns;
  for (;;) {
    // The word is compared again each time FutexWait returns, so an early wake-up does not pass
    // for a change.
    if (word.load(std::memory_order_acquire) != seen) return true;
    const int64_t left = deadline - MonotonicNowNs();
    if (left <= 0) return false;
    FutexWait(word, seen, left);
  }
}

int64_t SystemClock::NowNs() const { return ReadClock(CLOCK_MONOTONIC); }
int64_t SystemClock::WallNowNs() const { return ReadClock(CLOCK_REALTIME); }
void SystemClock::SleepNs(int64_t ns) {
  if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

void TestClock::SleepNs(int64_t ns) {
  sleeps_.fetch_add(1);
  if (ns > 0) now_.fetch_add(ns);
  std::this_thread::yield();
}

bool TestClock::WaitForChange(const std::atomic<uint32_t>& word, uint32_t seen, int64_t ns) {
  if (word.load(std::memory_order_acquire) != seen) return true;
  // Counts as a sleep, and the yield inside it gives a publishing thread a chance to change the
  // word before the second look.
  SleepNs(ns);
  return word.load(std::memory_order_acquire) != seen;
}

Clock& GetClock() {
  Clock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : gSystemClock;
}

void SetClock(Clock* clock) { gClock.store(clock, std::memory_order_release); }

}  // namespace orvel::platform
