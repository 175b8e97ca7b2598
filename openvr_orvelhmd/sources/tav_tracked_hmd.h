// The headset device: its settings, properties, audio endpoints and proximity input, the display
// interface, the direct-mode compositor it owns, and a 1 ms pose thread that reports the head
// pose from the driver context with the notices the compositor shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/vr_interfaces.h"
#include "protocol/bus_records.h"
#include "sources/hmd_settings.h"

class AudioBackend;

namespace orvel::driver {

class DriverContext;
class TavDriverDirectModeComponent;

// Threads: Activate and Deactivate run on the host's thread; the pose thread runs between them;
// GetPose runs on the pose thread and on the host's threads at once. The notice state is a set
// of relaxed atomics shared by those calls: two calls at the same moment may both raise the same
// notice, as the design allows, but never read a torn value.
class TavTrackedHMD final : public vr::ITrackedDeviceServerDriver, public vr::IVRDisplayComponent {
 public:
  static constexpr const char* kSerialNumber = "NO SERIAL241208";
  static constexpr const char* kModelNumber = "ORVEL_Lumora_R7";
  static constexpr const char* kDriverVersion = "241208";
  static constexpr int64_t kPosePeriodNs = 1'000'000;
  // A battery notice is hidden after this many GetPose calls, an event notice after 10 s.
  static constexpr int32_t kBatteryNoticeCalls = 900;
  static constexpr int64_t kEventNoticeTicks = 100'000'000;  // 10 s in 100 ns units
  // Notice indices of the compositor (-1 hides).
  static constexpr int32_t kNoticeHidden = -1;
  static constexpr int32_t kNoticeHeadset = 10;
  static constexpr int32_t kNoticePassThroughHot = 11;
  static constexpr int32_t kNoticeThermal = 12;
  static constexpr int32_t kNoticeHotStage1 = 13;
  static constexpr int32_t kNoticeHotStage2 = 14;
  static constexpr int32_t kNoticeCooled = 15;

  // The connection to the sound server the audio step opens; libpulse when none is given.
  using AudioBackendFactory = std::function<std::unique_ptr<AudioBackend>()>;

  explicit TavTrackedHMD(DriverContext* context, AudioBackendFactory audio = {});
  // Joins a pose thread the host left running and stops the display core.
  ~TavTrackedHMD() override;
  TavTrackedHMD(const TavTrackedHMD&) = delete;
  TavTrackedHMD& operator=(const TavTrackedHMD&) = delete;

  vr::EVRInitError Activate(uint32_t unObjectId) override;
  void Deactivate() override;
  void EnterStandby() override {}
  void* GetComponent(const char* pchComponentNameAndVersion) override;
  void DebugRequest(const char* pchRequest, char* pchResponseBuffer,
                    uint32_t unResponseBufferSize) override;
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
  const HmdLensSettings& LensSettings() const { return lens_; }
  uint32_t ObjectId() const { return objectId_.load(std::memory_order_relaxed); }
  bool PoseThreadRunning() const { return poseThreadRunning_.load(std::memory_order_acquire); }
  vr::VRInputComponentHandle_t ProximityHandle() const { return proximityHandle_; }
  // The notice index and pass-through mode last handed to the compositor.
  int32_t NoticeIndex() const { return noticeIndex_.load(std::memory_order_relaxed); }
  int32_t PassThroughMode() const { return passThroughMode_.load(std::memory_order_relaxed); }

  // The notice state every headset of the process shares, as in a freshly loaded driver.
  static void ResetSharedNoticeState();

 private:
  void PoseThread();
  void WriteProperties();
  void ReadAudioEndpoints(std::string* playback, std::string* recording);
  // The notice step of GetPose on the driver record.
  void UpdateNotices(sShmOpenVRDriver& record);
  void SetNotice(int32_t index);

  std::atomic<uint32_t> objectId_{vr::k_unTrackedDeviceIndexInvalid};
  vr::PropertyContainerHandle_t propertyContainer_ = vr::k_ulInvalidPropertyContainer;
  std::unique_ptr<TavDriverDirectModeComponent> directMode_;
  DriverContext* context_;
  AudioBackendFactory audio_;
  HmdDisplaySettings settings_;
  HmdLensSettings lens_;
  vr::VRInputComponentHandle_t proximityHandle_ = vr::k_ulInvalidInputComponentHandle;
  // Set only once the pose thread has started; Deactivate joins only a started thread.
  std::atomic<bool> poseThreadRunning_{false};
  std::thread poseThread_;

  std::atomic<bool> batteryPopupActive_{false};
  std::atomic<int32_t> batteryPopupCalls_{0};
  std::atomic<int32_t> levelLeft_{-1}, levelRight_{-1}, prevLevelLeft_{-1}, prevLevelRight_{-1};
  std::atomic<int64_t> eventPopupTime_{0};  // monotonic, 100 ns units
  std::atomic<int32_t> noticeIndex_{kNoticeHidden};
  std::atomic<int32_t> passThroughMode_{0};
};

}  // namespace orvel::driver
