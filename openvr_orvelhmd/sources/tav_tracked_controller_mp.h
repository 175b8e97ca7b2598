// A hand controller device. For now a placeholder with its role and serial number; inputs,
// skeleton, poses and haptics come with the controller work.
#pragma once

#include <atomic>
#include <string>

#include "api/vr_interfaces.h"
#include "protocol/bus_records.h"

namespace orvel::driver {

class DriverContext;

class TavTrackedControllerMP final : public vr::ITrackedDeviceServerDriver {
 public:
  TavTrackedControllerMP(DriverContext* context, int32_t role);
  ~TavTrackedControllerMP() override = default;

  vr::EVRInitError Activate(uint32_t unObjectId) override;
  void Deactivate() override;
  void EnterStandby() override {}
  void* GetComponent(const char* pchComponentNameAndVersion) override;
  void DebugRequest(const char* pchRequest, char* pchResponseBuffer, uint32_t unResponseBufferSize) override;
  vr::DriverPose_t GetPose() override;

  // A host event handed on by the provider's RunFrame; `record` is null while the bus is closed.
  void HandleEvent(const vr::VREvent_t& event, sShmOpenVRDriver* record);

  // "ORVEL_MPCONTROLLER_LEFT" (role 1), "ORVEL_MPCONTROLLER_RIGHT" (role 2),
  // "ORVEL_MPCONTROLLER_NONE" otherwise; also the serial number.
  const std::string& RoleName() const { return roleName_; }
  int32_t Role() const { return role_; }
  uint32_t ObjectId() const { return objectId_.load(std::memory_order_relaxed); }

 private:
  DriverContext* context_;
  int32_t role_;
  std::string roleName_;
  std::atomic<uint32_t> objectId_{vr::k_unTrackedDeviceIndexInvalid};
};

}  // namespace orvel::driver
