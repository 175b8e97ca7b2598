// The tracking runtime's side of the driver interface, played in-process: driver context, server
// driver host, settings, properties, log, input, watchdog host and the two marker interfaces.
// orvel-vrhost runs a driver on it; tests drive the driver through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/vr_interfaces.h"
#include "vrhost/host_settings.h"

namespace orvel::vrhost {

struct DeviceEntry {
  std::string serial;
  vr::ETrackedDeviceClass deviceClass = vr::TrackedDeviceClass_Invalid;
  vr::ITrackedDeviceServerDriver* driver = nullptr;
  bool activated = false;
  vr::EVRInitError activateResult = vr::VRInitError_None;
};

// Per device: how many poses arrived and the last one.
struct PoseEntry {
  uint64_t count = 0;
  vr::DriverPose_t last{};
};

// Per device: the display geometry its driver handed the host, and how often.
struct DisplayEntry {
  uint64_t eyeToHeadCalls = 0, projectionCalls = 0, renderTargetCalls = 0;
  vr::HmdMatrix34_t eyeToHead[2]{};
  vr::HmdRect2_t projection[2]{};
  uint32_t renderWidth = 0, renderHeight = 0;
};

// A restart the driver asked the host for.
struct RestartRequest {
  std::string reason, executable, arguments, workingDirectory;
};

// Per (device, event type): how many vendor events arrived and the last data. A device asking
// the runtime to quit may send one every millisecond, so nothing else is kept.
struct VendorEventEntry {
  uint64_t count = 0;
  vr::VREvent_Data_t lastData{};
  double lastOffset = 0.0;
};

struct InputEntry {
  enum Kind { kBoolean, kScalar, kHaptic, kSkeleton };
  vr::PropertyContainerHandle_t container = 0;
  std::string name;
  Kind kind = kBoolean;
  uint64_t updates = 0;
  bool boolValue = false;
  float scalarValue = 0.0f;
  vr::EVRScalarType scalarType = vr::VRScalarType_Absolute;
  vr::EVRScalarUnits scalarUnits = vr::VRScalarUnits_NormalizedOneSided;
  std::string skeletonPath, basePosePath;
  vr::EVRSkeletalTrackingLevel trackingLevel = vr::VRSkeletalTracking_Estimated;
  bool gripLimitGiven = false;  // a non-null grip-limit array was passed
  uint32_t gripLimitCount = 0;
  vr::EVRSkeletalMotionRange lastMotionRange = vr::VRSkeletalMotionRange_WithController;
  uint32_t lastBoneCount = 0;
  uint64_t rangeUpdates[2] = {0, 0};  // with and without controller
  std::string lastBonesText;          // thumb and index bones as the status shows them
  std::vector<vr::VRBoneTransform_t> lastBones;
};

struct PropertyValue {
  vr::PropertyTypeTag_t tag = vr::k_unInvalidPropertyTag;
  std::vector<uint8_t> bytes;
  std::string AsString() const;
};

// Every method may be called from any thread: the driver's devices call in from their own
// threads (poses at 1 kHz). Interfaces named with Withhold() are refused by
// GetGenericInterface, as a runtime without them would.
class VrHost final : public vr::IVRDriverContext,
                     public vr::IVRServerDriverHost,
                     public vr::IVRProperties,
                     public vr::IVRDriverLog,
                     public vr::IVRDriverInput,
                     public vr::IVRWatchdogHost,
                     public vr::IVRDriverManager,
                     public vr::IVRResources {
 public:
  VrHost() = default;
  ~VrHost() override = default;
  VrHost(const VrHost&) = delete;
  VrHost& operator=(const VrHost&) = delete;

  void Withhold(const std::string& version);
  HostSettings& Settings() { return settings_; }
  // Each log line also goes to this callback (set before the driver runs).
  void SetLogEcho(std::function<void(const std::string&)> echo) { echo_ = std::move(echo); }
  // A host-side line in the same log (settings files and the like).
  void HostLog(const std::string& line);
  // Each change of an input's or a property's value (and its first value) also goes to this
  // callback as one line, "change <serial> <component>=<value>" or "change <serial> property
  // <number>=<value>"; a skeleton's line shows the thumb's and the index finger's proximal bones
  // as the status does, and counts as changed when that text does. Set before the driver runs;
  // called on the thread that makes the change.
  void SetInputChangeEcho(std::function<void(const std::string&)> echo) {
    changeEcho_ = std::move(echo);
  }
  // Each pose the driver sends also goes to this callback with its device (set before the driver
  // runs; called on the driver's thread, without the host's lock held).
  void SetPoseEcho(std::function<void(const DeviceEntry&, const vr::DriverPose_t&)> echo) {
    poseEcho_ = std::move(echo);
  }

  // Queues an event for the driver's PollNextEvent.
  void PushEvent(const vr::VREvent_t& event);
  // What IsExiting answers from now on (false at first).
  void SetExiting(bool exiting) { exiting_.store(exiting); }
  // How often the driver asked for an event, and how often it asked whether the host is exiting.
  uint64_t PollCount() const;
  uint64_t IsExitingCount() const;
  // Queues a haptic vibration event for every haptic component; returns the devices' serials.
  std::vector<std::string> PushHapticToAll(float durationSeconds, float frequency, float amplitude);
  // Activates every announced device not yet activated, in announcement order.
  void ActivateDevices();
  void DeactivateDevices();

  std::vector<DeviceEntry> Devices() const;
  PoseEntry Pose(uint32_t index) const;
  VendorEventEntry VendorEvent(uint32_t index, vr::EVREventType type) const;
  uint64_t VsyncCount() const;
  DisplayEntry Display(uint32_t index) const;
  std::vector<RestartRequest> Restarts() const;
  std::vector<InputEntry> Inputs() const;
  bool Property(vr::PropertyContainerHandle_t container, vr::ETrackedDeviceProperty prop,
                PropertyValue* out) const;
  // The properties of a container in the order of their first write, and how often one was set.
  std::vector<int32_t> PropertyOrder(vr::PropertyContainerHandle_t container) const;
  uint64_t PropertyWrites(vr::PropertyContainerHandle_t container,
                          vr::ETrackedDeviceProperty prop) const;
  std::vector<std::string> LogLines() const;  // the latest kLogKeep lines
  uint64_t LogCount() const;
  uint64_t WatchdogWakeUps() const;
  size_t PendingEvents() const;
  // A few lines: devices, poses, inputs, vendor events.
  std::string StatusText() const;

  static constexpr size_t kLogKeep = 4096;

  // IVRDriverContext
  void* GetGenericInterface(const char* pchInterfaceVersion, vr::EVRInitError* peError) override;
  vr::DriverHandle_t GetDriverHandle() override { return 1; }
  // IVRServerDriverHost
  bool TrackedDeviceAdded(const char* pchDeviceSerialNumber, vr::ETrackedDeviceClass eDeviceClass,
                          vr::ITrackedDeviceServerDriver* pDriver) override;
  void TrackedDevicePoseUpdated(uint32_t unWhichDevice, const vr::DriverPose_t& newPose,
                                uint32_t unPoseStructSize) override;
  void VsyncEvent(double vsyncTimeOffsetSeconds) override;
  void VendorSpecificEvent(uint32_t unWhichDevice, vr::EVREventType eventType,
                           const vr::VREvent_Data_t& eventData, double eventTimeOffset) override;
  bool IsExiting() override;
  bool PollNextEvent(vr::VREvent_t* pEvent, uint32_t uncbVREvent) override;
  // The latest pose each device sent, in the host's world (world-from-driver, the pose, then
  // driver-from-head), without prediction; a device with no pose yet reads as not connected.
  void GetRawTrackedDevicePoses(float fPredictedSecondsFromNow,
                                vr::TrackedDevicePose_t* pTrackedDevicePoseArray,
                                uint32_t unTrackedDevicePoseArrayCount) override;
  // Kept and logged; this host never restarts.
  void RequestRestart(const char* pchLocalizedReason, const char* pchExecutableToStart,
                      const char* pchArguments, const char* pchWorkingDirectory) override;
  // This host has no compositor of its own: no timing is filled.
  uint32_t GetFrameTimings(vr::Compositor_FrameTiming* pTiming, uint32_t nFrames) override;
  void SetDisplayEyeToHead(vr::TrackedDeviceIndex_t unWhichDevice,
                           const vr::HmdMatrix34_t& eyeToHeadLeft,
                           const vr::HmdMatrix34_t& eyeToHeadRight) override;
  void SetDisplayProjectionRaw(vr::TrackedDeviceIndex_t unWhichDevice,
                               const vr::HmdRect2_t& eyeLeft,
                               const vr::HmdRect2_t& eyeRight) override;
  void SetRecommendedRenderTargetSize(vr::TrackedDeviceIndex_t unWhichDevice, uint32_t nWidth,
                                      uint32_t nHeight) override;
  // IVRProperties
  vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t ulContainerHandle,
                                              vr::PropertyRead_t* pBatch,
                                              uint32_t unBatchEntryCount) override;
  vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t ulContainerHandle,
                                               vr::PropertyWrite_t* pBatch,
                                               uint32_t unBatchEntryCount) override;
  const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError error) override;
  vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
      vr::TrackedDeviceIndex_t nDevice) override;
  // IVRDriverLog
  void Log(const char* pchLogMessage) override;
  // IVRDriverInput
  vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t ulContainer,
                                           const char* pchName,
                                           vr::VRInputComponentHandle_t* pHandle) override;
  vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t ulComponent, bool bNewValue,
                                           double fTimeOffset) override;
  vr::EVRInputError CreateScalarComponent(vr::PropertyContainerHandle_t ulContainer,
                                          const char* pchName,
                                          vr::VRInputComponentHandle_t* pHandle,
                                          vr::EVRScalarType eType,
                                          vr::EVRScalarUnits eUnits) override;
  vr::EVRInputError UpdateScalarComponent(vr::VRInputComponentHandle_t ulComponent, float fNewValue,
                                          double fTimeOffset) override;
  vr::EVRInputError CreateHapticComponent(vr::PropertyContainerHandle_t ulContainer,
                                          const char* pchName,
                                          vr::VRInputComponentHandle_t* pHandle) override;
  vr::EVRInputError CreateSkeletonComponent(vr::PropertyContainerHandle_t ulContainer,
                                            const char* pchName, const char* pchSkeletonPath,
                                            const char* pchBasePosePath,
                                            vr::EVRSkeletalTrackingLevel eSkeletalTrackingLevel,
                                            const vr::VRBoneTransform_t* pGripLimitTransforms,
                                            uint32_t unGripLimitTransformCount,
                                            vr::VRInputComponentHandle_t* pHandle) override;
  vr::EVRInputError UpdateSkeletonComponent(vr::VRInputComponentHandle_t ulComponent,
                                            vr::EVRSkeletalMotionRange eMotionRange,
                                            const vr::VRBoneTransform_t* pTransforms,
                                            uint32_t unTransformCount) override;
  // IVRWatchdogHost
  void WatchdogWakeUp(vr::ETrackedDeviceClass eDeviceClass) override;

 private:
  vr::EVRInputError AddComponent(InputEntry entry, vr::VRInputComponentHandle_t* pHandle);
  InputEntry* FindInput(vr::VRInputComponentHandle_t handle);           // mutex_ held
  std::string SerialOf(vr::PropertyContainerHandle_t container) const;  // mutex_ held
  vr::ETrackedPropertyError WriteProperties(vr::PropertyContainerHandle_t container,
                                            vr::PropertyWrite_t* batch, uint32_t count,
                                            std::vector<std::string>* changes);
  void EchoChange(const std::string& line) const;

  mutable std::mutex mutex_;
  std::set<std::string> withheld_;
  HostSettings settings_;
  std::function<void(const std::string&)> echo_;
  std::function<void(const std::string&)> changeEcho_;
  std::function<void(const DeviceEntry&, const vr::DriverPose_t&)> poseEcho_;
  std::vector<DeviceEntry> devices_;
  std::map<uint32_t, PoseEntry> poses_;
  std::map<std::pair<uint32_t, uint32_t>, VendorEventEntry> vendorEvents_;
  uint64_t vsyncCount_ = 0;
  std::map<uint32_t, DisplayEntry> displays_;
  std::vector<RestartRequest> restarts_;
  std::atomic<bool> exiting_{false};
  uint64_t pollCount_ = 0;
  uint64_t isExitingCount_ = 0;
  std::deque<vr::VREvent_t> events_;
  std::map<vr::VRInputComponentHandle_t, InputEntry> inputs_;
  vr::VRInputComponentHandle_t nextHandle_ = 1;
  std::map<vr::PropertyContainerHandle_t, std::map<int32_t, PropertyValue>> properties_;
  std::map<vr::PropertyContainerHandle_t, std::vector<int32_t>> propertyOrder_;
  std::map<std::pair<vr::PropertyContainerHandle_t, int32_t>, uint64_t> propertyWrites_;
  std::deque<std::string> log_;
  uint64_t logCount_ = 0;
  uint64_t watchdogWakeUps_ = 0;
};

}  // namespace orvel::vrhost
