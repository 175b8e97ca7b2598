// A hand controller device: its properties, icons and input components, a 10 ms update thread
// that publishes inputs, hand skeleton and pose from the driver record, and the haptic requests
// it posts back to the headset server.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "api/vr_interfaces.h"
#include "protocol/bus_records.h"
#include "sources/controller_input.h"
#include "sources/hand_skeleton.h"

namespace orvel::driver {

class DriverContext;

// Threads: Activate, Deactivate and the haptic handler run on the host's threads; the update
// thread runs every 10 ms between them; GetPose is called by the host's threads and by the update
// thread. The pose state is a set of relaxed atomics (a reader may see it half updated, never
// undefined); the decoded tables and the handles are the update thread's own once it runs.
class TavTrackedControllerMP final : public vr::ITrackedDeviceServerDriver {
 public:
  static constexpr int64_t kUpdatePeriodNs = 10'000'000;
  // Boolean components in creation order.
  enum BooleanSlot {
    kAClick,
    kBClick,
    kXClick,
    kYClick,
    kGripButton,
    kTriggerButton,
    kSystemClickFirst,
    kSystemClickSecond,
    kJoystickClick,
    kATouch,
    kBTouch,
    kXTouch,
    kYTouch,
    kTriggerTouch,
    kJoystickTouch,
    kGripTouch,
    kThumbRestTouch,
    kBooleanCount
  };
  enum ScalarSlot { kTriggerValue, kGripValue, kJoystickX, kJoystickY, kScalarCount };

  TavTrackedControllerMP(DriverContext* context, int32_t role);
  // Stops and joins the update thread if the host never deactivated the device.
  ~TavTrackedControllerMP() override;
  TavTrackedControllerMP(const TavTrackedControllerMP&) = delete;
  TavTrackedControllerMP& operator=(const TavTrackedControllerMP&) = delete;

  vr::EVRInitError Activate(uint32_t unObjectId) override;
  void Deactivate() override;
  void EnterStandby() override {}
  void* GetComponent(const char* pchComponentNameAndVersion) override;
  void DebugRequest(const char* pchRequest, char* pchResponseBuffer,
                    uint32_t unResponseBufferSize) override;
  vr::DriverPose_t GetPose() override;

  // A host event handed on by the provider's RunFrame; `record` is null while the bus is closed.
  // A haptic vibration on this controller's haptic component becomes its haptic request.
  void HandleEvent(const vr::VREvent_t& event, sShmOpenVRDriver* record);

  // One pass of the update thread for device `objectId`: battery, inputs, skeleton and pose from
  // the record, then the pose to the host. Not to be called while the update thread runs.
  void UpdatePass(uint32_t objectId);

  // "ORVEL_MPCONTROLLER_LEFT" (role 1), "ORVEL_MPCONTROLLER_RIGHT" (role 2),
  // "ORVEL_MPCONTROLLER_NONE" otherwise; also the serial number.
  const std::string& RoleName() const { return roleName_; }
  int32_t Role() const { return role_; }
  uint32_t ObjectId() const { return objectId_.load(std::memory_order_relaxed); }
  vr::VRInputComponentHandle_t HapticHandle() const {
    return hapticHandle_.load(std::memory_order_relaxed);
  }

 private:
  void UpdateThread();
  void CreateComponents();
  void PublishInputs();
  void UpdateSkeleton();

  DriverContext* context_;
  std::atomic<uint32_t> objectId_{vr::k_unTrackedDeviceIndexInvalid};
  vr::PropertyContainerHandle_t propertyContainer_ = vr::k_ulInvalidPropertyContainer;
  vr::VRInputComponentHandle_t skeletonHandle_ = vr::k_ulInvalidInputComponentHandle;
  vr::VRInputComponentHandle_t booleanHandles_[kBooleanCount] = {};
  vr::VRInputComponentHandle_t scalarHandles_[kScalarCount] = {};
  std::atomic<vr::VRInputComponentHandle_t> hapticHandle_{vr::k_ulInvalidInputComponentHandle};
  std::string roleName_;
  int32_t role_;
  std::atomic<bool> running_{false};
  std::thread updateThread_;
  // Position x, y, z, the constant 1, then the orientation w, x, y, z.
  std::atomic<float> poseState_[8] = {};
  ControllerInputTables tables_;
  vr::VRBoneTransform_t bones_[kHandBoneCount] = {};
  const float driverFromHeadAngleX_ = 90.0f;
  const float worldRotationZ_ = 90.0f;
  const double driverFromHeadOffsetY_ = 0.068;
  const float wristTiltX_ = 0.0f;
  const float wristTwistLeft_ = -40.0f;
  const float wristTwistRight_ = 40.0f;
};

}  // namespace orvel::driver
