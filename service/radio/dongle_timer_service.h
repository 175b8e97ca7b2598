// Periodic callbacks of the radio-receiver protocol on one shared timer thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tamo {

// One timer. Its fields are touched by the timer thread while it fires and by its creator
// through Start/Stop; `active` is atomic, the rest is set before the timer joins the list.
class DongleTimer {
 public:
  DongleTimer(std::function<void()> callback, int32_t periodMs, bool repeat);

  void Start();
  void Stop();
  // False while inactive; otherwise whether a whole period (in milliseconds) has passed.
  bool IsExpired() const;
  // Runs the callback if active; a repeating timer measures its next period from the callback's
  // end, a one-shot timer becomes inactive.
  void Fire();
  bool IsActive() const { return active_.load(); }

 private:
  std::function<void()> callback_;
  int32_t period_;
  bool repeat_;
  std::atomic<bool> active_{false};
  std::atomic<int64_t> startTimeNs_{0};
};

// The process-wide timer thread. It looks at its timers every 50 ms; time is measured on the
// injectable monotonic clock (platform/clock.h), so a test clock decides when timers expire,
// while the 50 ms pass itself is paced in real time.
//
// Threads: AddTimer and RemoveTimer may be called from any thread, also from a callback on the
// timer thread. RemoveTimer never frees a timer whose callback is running: from another thread it
// waits until that firing has returned (and only for that timer, so removing the pair-status poll
// never waits for a long keep-alive tick); from the timer thread itself the record is freed once
// its callback has returned.
class DongleTimerService {
 public:
  static DongleTimerService& Instance();

  // Tests may run their own service; the product uses Instance().
  DongleTimerService();
  ~DongleTimerService();
  DongleTimerService(const DongleTimerService&) = delete;
  DongleTimerService& operator=(const DongleTimerService&) = delete;

  DongleTimer* AddTimer(std::function<void()> callback, int32_t periodMs, bool repeat);
  // Stops the timer, takes it out of the list if it is still there and frees it.
  void RemoveTimer(DongleTimer* timer);

  static constexpr int64_t kPassMs = 50;

 private:
  void Run();

  std::vector<DongleTimer*> timers_;  // guarded by listMutex_
  std::mutex listMutex_;
  DongleTimer* firing_ = nullptr;         // guarded by listMutex_: the timer whose callback runs
  DongleTimer* freeAfterFire_ = nullptr;  // guarded by listMutex_: removed by its own callback
  std::condition_variable fired_;         // firing_ changed
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::thread::id threadId_;  // guarded by listMutex_
  std::thread thread_;
};

}  // namespace tamo
