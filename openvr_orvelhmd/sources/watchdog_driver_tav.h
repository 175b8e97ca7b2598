// The watchdog provider: a thread that wakes every five seconds and never asks the runtime to
// start.
#pragma once

#include <atomic>
#include <thread>

#include "api/vr_interfaces.h"

namespace orvel::driver {

// One static instance. Init and Cleanup run on the host's thread.
class CWatchdogDriver_Tav final : public vr::IVRWatchdogProvider {
 public:
  static constexpr int64_t kWakeNs = 5'000'000'000;

  CWatchdogDriver_Tav() = default;
  ~CWatchdogDriver_Tav() override;

  vr::EVRInitError Init(vr::IVRDriverContext* pDriverContext) override;
  // Stops and joins the thread; returns once the sleeping thread has woken (up to five seconds).
  void Cleanup() override;

  bool ThreadRunning() const { return thread_.joinable(); }

 private:
  void WatchdogThread();

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvel::driver
