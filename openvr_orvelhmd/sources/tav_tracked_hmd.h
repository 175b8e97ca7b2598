// The headset device. For now a placeholder that SteamVR can activate and query; its display,
// properties, pose thread and compositor come with the headset work.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "api/vr_interfaces.h"

namespace orvel::driver {

class DriverContext;
class TavDriverDirectModeComponent;

// The headset settings the placeholder uses: display geometry, identity and the lens parameters.
struct HmdDisplaySettings {
  int32_t windowX = 0, windowY = 0, windowWidth = 0, windowHeight = 0;
  int32_t renderWidth = 0, renderHeight = 0;
  float displayFrequency = 0;
  int32_t displayVidOld = 0, displayPidOld = 0, displayVidNew = 0, displayPidNew = 0;
  float projectionRaw[2][4] = {};  // left, right, top, bottom per eye
};

class TavTrackedHMD final : public vr::ITrackedDeviceServerDriver, public vr::IVRDisplayComponent {
 public:
  static constexpr const char* kSerialNumber = "NO SERIAL241208";

  explicit TavTrackedHMD(DriverContext* context);
  ~TavTrackedHMD() override;

  vr::EVRInitError Activate(uint32_t unObjectId) override;
  void Deactivate() override;
  void EnterStandby() override {}
  void* GetComponent(const char* pchComponentNameAndVersion) override;
  void DebugRequest(const char* pchRequest, char* pchResponseBuffer, uint32_t unResponseBufferSize) override;
  vr::DriverPose_t GetPose() override;

  // IVRDisplayComponent_003
  void GetWindowBounds(int32_t* pnX, int32_t* pnY, uint32_t* pnWidth, uint32_t* pnHeight) override;
  bool IsDisplayOnDesktop() override { return false; }
  bool IsDisplayRealDisplay() override { return true; }
  void GetRecommendedRenderTargetSize(uint32_t* pnWidth, uint32_t* pnHeight) override;
  void GetEyeOutputViewport(vr::EVREye eEye, uint32_t* pnX, uint32_t* pnY, uint32_t* pnWidth,
                            uint32_t* pnHeight) override;
  void GetProjectionRaw(vr::EVREye eEye, float* pfLeft, float* pfRight, float* pfTop,
                        float* pfBottom) override;
  vr::DistortionCoordinates_t ComputeDistortion(vr::EVREye eEye, float fU, float fV) override;
  bool ComputeInverseDistortion(vr::HmdVector2_t* pResult, vr::EVREye eEye, uint32_t unChannel,
                                float fU, float fV) override;

  const char* SerialNumber() const { return kSerialNumber; }
  TavDriverDirectModeComponent* DirectMode() { return directMode_.get(); }
  const HmdDisplaySettings& DisplaySettings() const { return settings_; }
  uint32_t ObjectId() const { return objectId_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> objectId_{vr::k_unTrackedDeviceIndexInvalid};
  DriverContext* context_;
  HmdDisplaySettings settings_;
  std::unique_ptr<TavDriverDirectModeComponent> directMode_;
};

// A pose that says "no data yet": identity rotations, not valid; connected while the context is
// fresh. Used by the placeholder headset.
vr::DriverPose_t PlaceholderPose(const DriverContext* context);

}  // namespace orvel::driver
