// The watchdog provider.
#include "sources/watchdog_driver_tav.h"

#include <cstdio>

#include "platform/clock.h"
#include "sources/driver_log.h"
#include "sources/interface_cache.h"

namespace orvel::driver {

// Keeps one background thread alive between Init and Cleanup; that thread only sleeps and tests a
// stop flag. Init gathers three host interfaces, publishes them to the shared cache and the log
// sink, then starts the thread. Shutdown raises stop_ and then joins, and the destructor repeats
// this pair in case Cleanup did not run, because destroying a joinable std::thread ends the
// process.
CWatchdogDriver_Tav::~CWatchdogDriver_Tav() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

vr::EVRInitError CWatchdogDriver_Tav::Init(vr::IVRDriverContext* pDriverContext) {
  // The watchdog's interfaces come from its own context. They go into the shared cache only
  // where a slot is empty: the provider's interfaces stay as the provider fetched them.
  InterfaceCache& cache = InterfaceCache::Get();
  cache.ResetForWatchdog(pDriverContext);
  // Results are read by position below (0 host, 1 settings, 2 log), so both arrays must keep the
  // same order. With a null context all three stay null and Init returns the not-found error.
  void* found[3] = {};
  const InterfaceCache::Slot slots[3] = {InterfaceCache::kWatchdogHost, InterfaceCache::kSettings,
                                         InterfaceCache::kDriverLog};
  for (int i = 0; i < 3; ++i) {
    vr::EVRInitError error = vr::VRInitError_None;
    found[i] = pDriverContext
                   ? pDriverContext->GetGenericInterface(InterfaceCache::Version(slots[i]), &error)
                   : nullptr;
  }
  auto* log = static_cast<vr::IVRDriverLog*>(found[2]);
  for (int i = 0; i < 3; ++i) {
    if (found[i]) continue;
    if (log) {
      char line[kLogBufferSize];
      std::snprintf(line, sizeof(line), "ORVEL_Lumora_R7 LOG: host interface %s not found\n",
                    InterfaceCache::Version(slots[i]));
      log->Log(line);
    }
    return vr::VRInitError_Init_InterfaceNotFound;
  }
  cache.SetSlot(InterfaceCache::kWatchdogHost, found[0]);
  cache.FillIfEmpty(InterfaceCache::kSettings, found[1]);
  cache.FillIfEmpty(InterfaceCache::kDriverLog, found[2]);
  SetLogSinkIfEmpty(log);
  // Assigning over a joinable std::thread would terminate the process, so a repeated Init stops
  // here.
  if (thread_.joinable()) return vr::VRInitError_None;  // already watching
  // Lowered before the start, or the new thread would see the flag left by an earlier Cleanup and
  // exit at once.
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
