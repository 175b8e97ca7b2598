// Helpers of the driver tests: a log capture, a clock that only the test's thread moves, and a
// bus created in this process as the headset server would.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/vr_interfaces.h"
#include "platform/clock.h"
#include "protocol/bus_records.h"
#include "shared_hmd_data_bus.h"

namespace orvel::driver::test {

class LogCapture final : public vr::IVRDriverLog {
 public:
  void Log(const char* line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line ? line : "");
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Time moves only when the owning thread sleeps (it advances the clock by the sleep and then runs
// the hook); other threads really sleep, at most 1 ms, and leave the time alone. So a wait on the
// test's thread is counted exactly, while the driver's own threads tick slowly in real time.
class HookClock final : public orvel::platform::Clock {
 public:
  explicit HookClock(int64_t startNs = 1'000'000'000)
      : now_(startNs), owner_(std::this_thread::get_id()) {}
  int64_t NowNs() const override { return now_.load(); }
  int64_t WallNowNs() const override { return now_.load(); }
  void SleepNs(int64_t ns) override {
    if (std::this_thread::get_id() != owner_) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(ns, 1'000'000)));
      return;
    }
    ownerSleeps_.push_back(ns);
    now_.fetch_add(ns);
    if (hook_) hook_(now_.load());
  }
  void SetHook(std::function<void(int64_t)> hook) { hook_ = std::move(hook); }
  const std::vector<int64_t>& OwnerSleeps() const { return ownerSleeps_; }

 private:
  std::atomic<int64_t> now_;
  std::thread::id owner_;
  std::vector<int64_t> ownerSleeps_;
  std::function<void(int64_t)> hook_;
};

// The headset server's side of the bus, in this process.
class ServerBus {
 public:
  bool Create() { return bus_.Initialize(true); }
  void Close() { bus_.Close(); }
  sShmOpenVRDriver* Record() { return bus_.ByteToOpenVRDriverDataPtr(bus_.GetData(eShmVrDriver)); }
  sShmHIDPackData* Hid() { return bus_.ByteToHIDPackDataPtr(bus_.GetData(eShmHmdData)); }
  uint8_t* Rgb() { return bus_.GetData(eShmRgb); }
  SharedHMDDataBus& Bus() { return bus_; }
  // Writes under the bus mutex, as the server does for the fields the driver reads under it.
  template <class F>
  void Locked(F&& f) {
    bus_.Mutex(1000);
    f(*Record());
    bus_.MutexRelease();
  }

 private:
  SharedHMDDataBus bus_;
};

}  // namespace orvel::driver::test
