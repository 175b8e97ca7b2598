// The headset device (placeholder).
#include "sources/tav_tracked_hmd.h"

#include "sources/driver_context.h"

namespace orvel::driver {

vr::DriverPose_t PlaceholderPose(const DriverContext* context) {
  vr::DriverPose_t pose{};
  pose.qWorldFromDriverRotation.w = 1.0;
  pose.qDriverFromHeadRotation.w = 1.0;
  pose.qRotation.w = 1.0;
  pose.result = vr::TrackingResult_Uninitialized;
  pose.poseIsValid = false;
  pose.deviceIsConnected = context && context->Fresh();
  return pose;
}

TavTrackedHMD::TavTrackedHMD(DriverContext* context) : context_(context) {}

vr::EVRInitError TavTrackedHMD::Activate(uint32_t unObjectId) {
  objectId_.store(unObjectId, std::memory_order_relaxed);
  return vr::VRInitError_None;
}

void TavTrackedHMD::Deactivate() { objectId_.store(vr::k_unTrackedDeviceIndexInvalid, std::memory_order_relaxed); }

void* TavTrackedHMD::GetComponent(const char*) { return nullptr; }

void TavTrackedHMD::DebugRequest(const char*, char* pchResponseBuffer, uint32_t unResponseBufferSize) {
  if (pchResponseBuffer && unResponseBufferSize > 0) pchResponseBuffer[0] = '\0';
}

vr::DriverPose_t TavTrackedHMD::GetPose() { return PlaceholderPose(context_); }

}  // namespace orvel::driver
