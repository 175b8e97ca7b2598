// Injectable monotonic clock and sleep: every wait, period and time-out goes through it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvel::platform {

// Thread-safe; may be called from any thread. Monotonic time is CLOCK_MONOTONIC in nanoseconds,
// shared by all processes on the machine; wall time (CLOCK_REALTIME) is only for log lines.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowNs() const = 0;
  virtual int64_t WallNowNs() const = 0;
  // Blocks the calling thread for `ns` (a test clock advances instead of waiting).
  virtual void SleepNs(int64_t ns) = 0;
  // Waits until `fd` has input, a hang-up or an error, or until `ns` have passed; true in the
  // first case. Waits in poll() on real time; a test clock may let a long wait for a peer that
  // stays silent pass sooner, as it does its sleeps.
  virtual bool WaitReadable(int fd, int64_t ns);
  // Waits until `word` no longer holds `seen` (true) or until `ns` have passed (false). Sleeps in
  // a futex on real time; a test clock advances by `ns` when the word has not changed, as it does
  // for a sleep. The publisher wakes the sleeper through FutexWakeAll (platform/wake_word.h).
  virtual bool WaitForChange(const std::atomic<uint32_t>& word, uint32_t seen, int64_t ns);

  int64_t NowMs() const { return NowNs() / 1000000; }
  void SleepMs(int64_t ms) { SleepNs(ms * 1000000); }
  template <class Rep, class Period>
  void SleepFor(std::chrono::duration<Rep, Period> d) {
    SleepNs(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
};

// The real clock.
class SystemClock final : public Clock {
 public:
  int64_t NowNs() const override;
  int64_t WallNowNs() const override;
  void SleepNs(int64_t ns) override;
};

// A clock for tests: time moves only through Advance() and SleepNs(), which returns at once
// after advancing the clock by the requested amount. Wall time moves with monotonic time.
class TestClock final : public Clock {
 public:
  explicit TestClock(int64_t startNs = 1'000'000'000,
                     int64_t wallStartNs = 1'700'000'000'000'000'000)
      : now_(startNs), wallOffset_(wallStartNs - startNs) {}
  int64_t NowNs() const override { return now_.load(); }
  int64_t WallNowNs() const override { return now_.load() + wallOffset_; }
  void SleepNs(int64_t ns) override;
  bool WaitForChange(const std::atomic<uint32_t>& word, uint32_t seen, int64_t ns) override;
  void Advance(int64_t ns) { now_.fetch_add(ns); }
  void AdvanceMs(int64_t ms) { Advance(ms * 1000000); }
  // Number of SleepNs calls so far (lets a test wait until a worker is parked in a sleep).
  int64_t SleepCount() const { return sleeps_.load(); }

 private:
  std::atomic<int64_t> now_;
  int64_t wallOffset_;
  std::atomic<int64_t> sleeps_{0};
};

// The process-wide clock used by code that is not handed one explicitly. Defaults to the system
// clock; tests swap it with ScopedClock.
Clock& GetClock();
void SetClock(Clock* clock);  // nullptr restores the system clock

class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) { SetClock(&clock); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// Monotonic time of the real clock, regardless of any injected clock (for deadlines that a
// kernel call such as poll() must honour).
int64_t MonotonicNowNs();

// Waits in poll() on real time, regardless of any injected clock, until `fd` has input, a hang-up
// or an error (true), or until `ns` have passed (false; also when poll fails).
bool PollReadable(int fd, int64_t ns);

}  // namespace orvel::platform
