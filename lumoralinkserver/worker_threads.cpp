// Worker threads of a run. Each keeps its period and ends when runState reads 10; apart from the
// threads built elsewhere (VR system, keep-alive, chaperone), the work of each period is not here
// yet.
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
// Head tracking on the stereo pairs: every 3 ms, no work yet.
void VSLAMComputeThread(sShmOpenVRDriver* record) { IdleUntilStopped(record, 3); }
// Head data handed to the controller bridge: every 1 ms, no work yet.
void HeadDataSubmitThread(sShmOpenVRDriver* record) { IdleUntilStopped(record, 1); }

}  // namespace orvel::server
