// The watchdog provider.
#include "watchdog_driver_tav.h"

#include <cstdio>

#include "driver_log.h"
#include "interface_cache.h"
#include "platform/clock.h"

namespace orvel::driver {

CWatchdogDriver_Tav::~CWatchdogDriver_Tav() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

vr::EVRInitError CWatchdogDriver_Tav::Init(vr::IVRDriverContext* pDriverContext) {
  // Only the watchdog's own slot is forgotten: the provider's interfaces stay cached.
  InterfaceCache& cache = InterfaceCache::Get();
  cache.ResetForWatchdog(pDriverContext);
  for (auto slot : {InterfaceCache::kWatchdogHost, InterfaceCache::kSettings, InterfaceCache::kDriverLog}) {
    if (!cache.Fetch(slot)) {
      if (vr::IVRDriverLog* log = LogSink() ? LogSink() : VRDriverLog()) {
        char line[kLogBufferSize];
        std::snprintf(line, sizeof(line), "ORVEL_Lumora_R7 LOG: host interface %s not found\n",
                      InterfaceCache::Version(slot));
        log->Log(line);
      }
      return vr::VRInitError_Init_InterfaceNotFound;
    }
  }
  SetLogSinkIfEmpty(VRDriverLog());
  if (thread_.joinable()) return vr::VRInitError_None;  // already watching
  stop_.store(false, std::memory_order_release);
  thread_ = std::thread(&CWatchdogDriver_Tav::WatchdogThread, this);
  return vr::VRInitError_None;
}

void CWatchdogDriver_Tav::WatchdogThread() {
  auto& clock = orvel::platform::GetClock();
  while (!stop_.load(std::memory_order_acquire)) clock.SleepNs(kWakeNs);
}

void CWatchdogDriver_Tav::Cleanup() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  ClearLogSink();
  InterfaceCache::Get().ForgetWatchdogContext();
}

}  // namespace orvel::driver
