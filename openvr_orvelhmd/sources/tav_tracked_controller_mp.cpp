// A hand controller device (placeholder).
#include "tav_tracked_controller_mp.h"

#include "driver_context.h"
#include "tav_tracked_hmd.h"

namespace orvel::driver {

TavTrackedControllerMP::TavTrackedControllerMP(DriverContext* context, int32_t role)
    : context_(context), role_(role) {
  roleName_ = role == vr::TrackedControllerRole_LeftHand    ? "ORVEL_MPCONTROLLER_LEFT"
              : role == vr::TrackedControllerRole_RightHand ? "ORVEL_MPCONTROLLER_RIGHT"
                                                            : "ORVEL_MPCONTROLLER_NONE";
}

vr::EVRInitError TavTrackedControllerMP::Activate(uint32_t unObjectId) {
  objectId_.store(unObjectId, std::memory_order_relaxed);
  return vr::VRInitError_None;
}

void TavTrackedControllerMP::Deactivate() {
  objectId_.store(vr::k_unTrackedDeviceIndexInvalid, std::memory_order_relaxed);
}

void* TavTrackedControllerMP::GetComponent(const char*) { return nullptr; }

void TavTrackedControllerMP::DebugRequest(const char*, char* pchResponseBuffer, uint32_t unResponseBufferSize) {
  if (pchResponseBuffer && unResponseBufferSize > 0) pchResponseBuffer[0] = '\0';
}

vr::DriverPose_t TavTrackedControllerMP::GetPose() { return PlaceholderPose(context_); }

// Haptic requests need the controller's haptic component, which the placeholder does not have.
void TavTrackedControllerMP::HandleEvent(const vr::VREvent_t&, sShmOpenVRDriver*) {}

}  // namespace orvel::driver
