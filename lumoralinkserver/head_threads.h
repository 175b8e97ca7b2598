// The camera, head-tracking and head-data threads of a run, and the state they share with the
// IMU thread and the VR system thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "controller/zc_controller.h"
#include "lumoralinkserver/bridge_holder.h"
#include "lumoralinkserver/tracking_reset.h"  // slamResetRequest
#include "protocol/bus_records.h"

namespace orvel::server {

// Regions 0 and 1 are written and read under stereoImageMutex; the stereo thread sets
// stereoPairReady after writing a pair, the head-tracking thread clears it after copying one, and
// any thread that stops the stereo stream clears it.
extern std::mutex stereoImageMutex;
extern std::atomic<uint8_t> stereoPairReady;

// The latest head pose and IMU values for the controller bridge, guarded by headDataMutex. The
// IMU thread writes all but the time stamp; the head-data thread copies it whole.
extern std::mutex headDataMutex;
extern ZCHeadTrackingData headData;

// Side-by-side images handed to the controller bridge this run (the stereo thread's count).
extern std::atomic<uint32_t> stereoImageCount;

// The controller bridge while the holder has one and either controller is connected, else null.
BridgeHandle ConnectedBridge(sShmOpenVRDriver* record);

void StereoCameraComputeThread(sShmOpenVRDriver* record);
void RGBCameraComputeThread(sShmOpenVRDriver* record);
void VSLAMComputeThread(sShmOpenVRDriver* record);
void HeadDataSubmitThread(sShmOpenVRDriver* record);

}  // namespace orvel::server
