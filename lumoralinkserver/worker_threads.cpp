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

// HID reports and head pose publishing: every 1 ms, no work yet.
void IMUComputeThread(sShmOpenVRDriver* record) { IdleUntilStopped(record, 1); }
// Tracking-camera images into the bus: every 10 ms (the idle period), no work yet.
void StereoCameraComputeThread(sShmOpenVRDriver* record) { IdleUntilStopped(record, 10); }
// Colour-camera image into the bus: every 1 ms, no work yet.
void RGBCameraComputeThread(sShmOpenVRDriver* record) { IdleUntilStopped(record, 1); }
// Mirror/SteamVR mode, controllers, settings, thermal limits, detach: every 5 ms, no work yet.
void VRSystemThread(sShmOpenVRDriver* record) { IdleUntilStopped(record, 5); }
// Head tracking on the stereo pairs: every 3 ms, no work yet.
void VSLAMComputeThread(sShmOpenVRDriver* record) { IdleUntilStopped(record, 3); }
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
// Head data handed to the controller bridge: every 1 ms, no work yet.
void HeadDataSubmitThread(sShmOpenVRDriver* record) { IdleUntilStopped(record, 1); }

}  // namespace orvel::server
