// Worker threads of a run. Each keeps its period and ends when runState reads 10; apart from the
// keep-alive's watchdog refresh, the work of each period is not here yet.
#include "lumoralinkserver/worker_threads.h"

#include <atomic>

#include "platform/clock.h"

using orvel::bus::AtomicLoad;

namespace orvel::server {
namespace {

void IdleUntilStopped(sShmOpenVRDriver* record, int64_t periodMs) {
  while (AtomicLoad(record->runState) != kRunStateStopped) platform::GetClock().SleepMs(periodMs);
}

}  // namespace

// Mirror/SteamVR mode, controllers, settings, thermal limits, detach: every 5 ms, no work yet.
void VRSystemThread(sShmOpenVRDriver* record) { IdleUntilStopped(record, 5); }
// Both watchdog values back to 5.0 every second (the driver counts its own down while a run is
// active). The tracking-quality warning is not here yet.
void VRKeepaliveThread(sShmOpenVRDriver* record) {
  while (AtomicLoad(record->runState) != kRunStateStopped) {
    std::atomic_ref<float>(record->serverHeartbeat).store(5.0f, std::memory_order_relaxed);
    std::atomic_ref<float>(record->driverWatchdog).store(5.0f, std::memory_order_relaxed);
    platform::GetClock().SleepMs(1000);
  }
}
// Stored play area applied as the chaperone: every 5 ms, no work yet.
void ChaperoneInitThread(sShmOpenVRDriver* record) { IdleUntilStopped(record, 5); }

}  // namespace orvel::server
