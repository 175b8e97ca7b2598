// The headset device. For now a placeholder that SteamVR can activate and query; its display,
// properties, pose thread and compositor come with the headset work.
#pragma once

#include <atomic>
#include <string>

#include "api/vr_interfaces.h"

namespace orvel::driver {

class DriverContext;

class TavTrackedHMD final : public vr::ITrackedDeviceServerDriver {
 public:
  static constexpr const char* kSerialNumber = "NO SERIAL241208";

  explicit TavTrackedHMD(DriverContext* context);
  ~TavTrackedHMD() override = default;

  vr::EVRInitError Activate(uint32_t unObjectId) override;
  void Deactivate() override;
  void EnterStandby() override {}
  void* GetComponent(const char* pchComponentNameAndVersion) override;
  void DebugRequest(const char* pchRequest, char* pchResponseBuffer, uint32_t unResponseBufferSize) override;
  vr::DriverPose_t GetPose() override;

  const char* SerialNumber() const { return kSerialNumber; }
  uint32_t ObjectId() const { return objectId_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> objectId_{vr::k_unTrackedDeviceIndexInvalid};
  DriverContext* context_;
};

// A pose that says "no data yet": identity rotations, not valid; connected while the context is
// fresh. Used by the placeholder headset.
vr::DriverPose_t PlaceholderPose(const DriverContext* context);

}  // namespace orvel::driver
