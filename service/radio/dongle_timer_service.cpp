// Periodic callbacks of the radio-receiver protocol on one shared timer thread.
#include "service/radio/dongle_timer_service.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "platform/clock.h"
#include "service_common/async_logger.h"

namespace tamo {

namespace {
int64_t NowNs() { return orvel::platform::GetClock().NowNs(); }
}  // namespace

DongleTimer::DongleTimer(std::function<void()> callback, int32_t periodMs, bool repeat)
    : callback_(std::move(callback)), period_(periodMs), repeat_(repeat) {}

void DongleTimer::Start() {
  startTimeNs_.store(NowNs());
  active_.store(true);
}

void DongleTimer::Stop() { active_.store(false); }

bool DongleTimer::IsExpired() const {
  if (!active_.load()) return false;
  return (NowNs() - startTimeNs_.load()) / 1000000 >= period_;
}

void DongleTimer::Fire() {
  if (!active_.load()) return;
  // The period restarts after the callback, also when it throws.
  struct Rearm {
    DongleTimer* timer;
    ~Rearm() {
      if (timer->repeat_)
        timer->startTimeNs_.store(NowNs());
      else
        timer->active_.store(false);
    }
  } rearm{this};
  callback_();  // an empty callback is a programming error and throws std::bad_function_call
}

DongleTimerService& DongleTimerService::Instance() {
  static DongleTimerService service;
  return service;
}

DongleTimerService::DongleTimerService() {
  thread_ = std::thread([this] { Run(); });
}

DongleTimerService::~DongleTimerService() {
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (DongleTimer* t : timers_) delete t;
  timers_.clear();
}

DongleTimer* DongleTimerService::AddTimer(std::function<void()> callback, int32_t periodMs,
                                          bool repeat) {
  auto* timer = new DongleTimer(std::move(callback), periodMs, repeat);
  timer->Start();
  std::lock_guard<std::mutex> lock(listMutex_);
  timers_.push_back(timer);
  return timer;
}

void DongleTimerService::RemoveTimer(DongleTimer* timer) {
  if (!timer) return;
  std::unique_lock<std::mutex> lock(listMutex_);
  timer->Stop();
  auto it = std::find(timers_.begin(), timers_.end(), timer);
  if (it != timers_.end()) timers_.erase(it);
  if (firing_ == timer) {
    if (std::this_thread::get_id() == threadId_) {
      freeAfterFire_ = timer;  // its own callback removes it: free it once the callback returns
      return;
    }
    fired_.wait(lock, [&] { return firing_ != timer; });
  }
  delete timer;
}

void DongleTimerService::Run() {
  std::vector<DongleTimer*> due;
  std::unique_lock<std::mutex> lock(listMutex_);
  threadId_ = std::this_thread::get_id();
  while (!stop_.load()) {
    due.clear();
    for (DongleTimer* t : timers_)
      if (t->IsExpired()) due.push_back(t);
    for (DongleTimer* t : due) {
      // A timer removed since it was collected is gone (and maybe freed): fire only those still
      // listed. Marking it as firing under the lock makes RemoveTimer wait for its callback.
      if (std::find(timers_.begin(), timers_.end(), t) == timers_.end()) continue;
      firing_ = t;
      lock.unlock();
      // One failing callback must not end the thread every other timer depends on.
      try {
        t->Fire();
      } catch (const std::exception& e) {
        LogPrintf("%s error:timer callback failed: %s\n", "dongle_timer", e.what());
      } catch (...) {
        LogPrintf("%s error:timer callback failed\n", "dongle_timer");
      }
      lock.lock();
      firing_ = nullptr;
      if (freeAfterFire_ == t) {
        delete t;
        freeAfterFire_ = nullptr;
      }
      fired_.notify_all();
    }
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [](DongleTimer* t) { return !t->IsActive(); }),
                  timers_.end());
    wake_.wait_for(lock, std::chrono::milliseconds(kPassMs), [this] { return stop_.load(); });
  }
}

}  // namespace tamo
