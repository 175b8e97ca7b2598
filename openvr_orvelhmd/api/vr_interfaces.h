// The driver's interfaces (implemented by the plug-in) and the host's interfaces (implemented by
// the tracking runtime or orvel-vrhost), each whole and in the runtime's slot order. Our own
// declaration of the binary interface between the plug-in and its host.
#pragma once

#include <cstdint>

#include "api/vr_properties.h"
#include "api/vr_types.h"

namespace vr {

// ---- Host side ----------------------------------------------------------------------------

// Hands out the host's interfaces by version string. Any thread.
class IVRDriverContext {
 public:
  // Null and *peError = VRInitError_Init_InterfaceNotFound when the host has no such interface.
  virtual void* GetGenericInterface(const char* pchInterfaceVersion,
                                    EVRInitError* peError = nullptr) = 0;
  virtual DriverHandle_t GetDriverHandle() = 0;

 protected:
  virtual ~IVRDriverContext() = default;
};

class ITrackedDeviceServerDriver;

// "IVRServerDriverHost_006", in the runtime's slot order. Called from the host's thread and from
// the devices' own threads.
class IVRServerDriverHost {
 public:
  virtual bool TrackedDeviceAdded(const char* pchDeviceSerialNumber,
                                  ETrackedDeviceClass eDeviceClass,
                                  ITrackedDeviceServerDriver* pDriver) = 0;
  virtual void TrackedDevicePoseUpdated(uint32_t unWhichDevice, const DriverPose_t& newPose,
                                        uint32_t unPoseStructSize) = 0;
  virtual void VsyncEvent(double vsyncTimeOffsetSeconds) = 0;
  virtual void VendorSpecificEvent(uint32_t unWhichDevice, EVREventType eventType,
                                   const VREvent_Data_t& eventData, double eventTimeOffset) = 0;
  // True once the runtime is shutting down.
  virtual bool IsExiting() = 0;
  // Takes the next pending event into *pEvent (uncbVREvent bytes); false when none is pending.
  virtual bool PollNextEvent(VREvent_t* pEvent, uint32_t uncbVREvent) = 0;
  // The runtime's own view of every device's pose, `unTrackedDevicePoseArrayCount` entries.
  virtual void GetRawTrackedDevicePoses(float fPredictedSecondsFromNow,
                                        TrackedDevicePose_t* pTrackedDevicePoseArray,
                                        uint32_t unTrackedDevicePoseArrayCount) = 0;
  virtual void RequestRestart(const char* pchLocalizedReason, const char* pchExecutableToStart,
                              const char* pchArguments, const char* pchWorkingDirectory) = 0;
  // Fills up to nFrames timings, newest first; returns how many it filled.
  virtual uint32_t GetFrameTimings(Compositor_FrameTiming* pTiming, uint32_t nFrames) = 0;
  virtual void SetDisplayEyeToHead(TrackedDeviceIndex_t unWhichDevice,
                                   const HmdMatrix34_t& eyeToHeadLeft,
                                   const HmdMatrix34_t& eyeToHeadRight) = 0;
  virtual void SetDisplayProjectionRaw(TrackedDeviceIndex_t unWhichDevice,
                                       const HmdRect2_t& eyeLeft, const HmdRect2_t& eyeRight) = 0;
  virtual void SetRecommendedRenderTargetSize(TrackedDeviceIndex_t unWhichDevice, uint32_t nWidth,
                                              uint32_t nHeight) = 0;

 protected:
  virtual ~IVRServerDriverHost() = default;
};

// "IVRSettings_003", in the runtime's slot order: section/key values; a missing key gives a
// neutral value and an error. Every error pointer is optional, and the host may write through
// any one it is given.
class IVRSettings {
 public:
  virtual const char* GetSettingsErrorNameFromEnum(EVRSettingsError eError) = 0;
  virtual void SetBool(const char* pchSection, const char* pchSettingsKey, bool bValue,
                       EVRSettingsError* peError = nullptr) = 0;
  virtual void SetInt32(const char* pchSection, const char* pchSettingsKey, int32_t nValue,
                        EVRSettingsError* peError = nullptr) = 0;
  virtual void SetFloat(const char* pchSection, const char* pchSettingsKey, float flValue,
                        EVRSettingsError* peError = nullptr) = 0;
  virtual void SetString(const char* pchSection, const char* pchSettingsKey, const char* pchValue,
                         EVRSettingsError* peError = nullptr) = 0;
  virtual bool GetBool(const char* pchSection, const char* pchSettingsKey,
                       EVRSettingsError* peError = nullptr) = 0;
  virtual int32_t GetInt32(const char* pchSection, const char* pchSettingsKey,
                           EVRSettingsError* peError = nullptr) = 0;
  virtual float GetFloat(const char* pchSection, const char* pchSettingsKey,
                         EVRSettingsError* peError = nullptr) = 0;
  // Copies the value, cut to unValueLen - 1 bytes and terminated; "" when missing.
  virtual void GetString(const char* pchSection, const char* pchSettingsKey, char* pchValue,
                         uint32_t unValueLen, EVRSettingsError* peError = nullptr) = 0;
  virtual void RemoveSection(const char* pchSection, EVRSettingsError* peError = nullptr) = 0;
  virtual void RemoveKeyInSection(const char* pchSection, const char* pchSettingsKey,
                                  EVRSettingsError* peError = nullptr) = 0;

 protected:
  virtual ~IVRSettings() = default;
};

// "IVRProperties_001", in the runtime's slot order.
class IVRProperties {
 public:
  virtual ETrackedPropertyError ReadPropertyBatch(PropertyContainerHandle_t ulContainerHandle,
                                                  PropertyRead_t* pBatch,
                                                  uint32_t unBatchEntryCount) = 0;
  virtual ETrackedPropertyError WritePropertyBatch(PropertyContainerHandle_t ulContainerHandle,
                                                   PropertyWrite_t* pBatch,
                                                   uint32_t unBatchEntryCount) = 0;
  virtual const char* GetPropErrorNameFromEnum(ETrackedPropertyError error) = 0;
  virtual PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
      TrackedDeviceIndex_t nDevice) = 0;

 protected:
  virtual ~IVRProperties() = default;
};

// "IVRDriverLog_001": one finished line of text per call.
class IVRDriverLog {
 public:
  virtual void Log(const char* pchLogMessage) = 0;

 protected:
  virtual ~IVRDriverLog() = default;
};

// "IVRDriverInput_003": every Create call hands out a new handle.
class IVRDriverInput {
 public:
  virtual EVRInputError CreateBooleanComponent(PropertyContainerHandle_t ulContainer,
                                               const char* pchName,
                                               VRInputComponentHandle_t* pHandle) = 0;
  virtual EVRInputError UpdateBooleanComponent(VRInputComponentHandle_t ulComponent, bool bNewValue,
                                               double fTimeOffset) = 0;
  virtual EVRInputError CreateScalarComponent(PropertyContainerHandle_t ulContainer,
                                              const char* pchName,
                                              VRInputComponentHandle_t* pHandle,
                                              EVRScalarType eType, EVRScalarUnits eUnits) = 0;
  virtual EVRInputError UpdateScalarComponent(VRInputComponentHandle_t ulComponent, float fNewValue,
                                              double fTimeOffset) = 0;
  virtual EVRInputError CreateHapticComponent(PropertyContainerHandle_t ulContainer,
                                              const char* pchName,
                                              VRInputComponentHandle_t* pHandle) = 0;
  virtual EVRInputError CreateSkeletonComponent(PropertyContainerHandle_t ulContainer,
                                                const char* pchName, const char* pchSkeletonPath,
                                                const char* pchBasePosePath,
                                                EVRSkeletalTrackingLevel eSkeletalTrackingLevel,
                                                const VRBoneTransform_t* pGripLimitTransforms,
                                                uint32_t unGripLimitTransformCount,
                                                VRInputComponentHandle_t* pHandle) = 0;
  virtual EVRInputError UpdateSkeletonComponent(VRInputComponentHandle_t ulComponent,
                                                EVRSkeletalMotionRange eMotionRange,
                                                const VRBoneTransform_t* pTransforms,
                                                uint32_t unTransformCount) = 0;

 protected:
  virtual ~IVRDriverInput() = default;
};

// "IVRWatchdogHost_002". This driver never calls it.
class IVRWatchdogHost {
 public:
  virtual void WatchdogWakeUp(ETrackedDeviceClass eDeviceClass) = 0;

 protected:
  virtual ~IVRWatchdogHost() = default;
};

// "IVRDriverManager_001" and "IVRResources_001": fetched at start-up, never called.
class IVRDriverManager {
 protected:
  virtual ~IVRDriverManager() = default;
};
class IVRResources {
 protected:
  virtual ~IVRResources() = default;
};

// ---- Driver side --------------------------------------------------------------------------

// "ITrackedDeviceServerDriver_005": one device.
class ITrackedDeviceServerDriver {
 public:
  virtual EVRInitError Activate(uint32_t unObjectId) = 0;
  virtual void Deactivate() = 0;
  virtual void EnterStandby() = 0;
  virtual void* GetComponent(const char* pchComponentNameAndVersion) = 0;
  virtual void DebugRequest(const char* pchRequest, char* pchResponseBuffer,
                            uint32_t unResponseBufferSize) = 0;
  virtual DriverPose_t GetPose() = 0;

 protected:
  virtual ~ITrackedDeviceServerDriver() = default;
};

// "IVRDisplayComponent_003": the headset's display geometry and lens distortion.
class IVRDisplayComponent {
 public:
  virtual void GetWindowBounds(int32_t* pnX, int32_t* pnY, uint32_t* pnWidth,
                               uint32_t* pnHeight) = 0;
  virtual bool IsDisplayOnDesktop() = 0;
  virtual bool IsDisplayRealDisplay() = 0;
  virtual void GetRecommendedRenderTargetSize(uint32_t* pnWidth, uint32_t* pnHeight) = 0;
  virtual void GetEyeOutputViewport(EVREye eEye, uint32_t* pnX, uint32_t* pnY, uint32_t* pnWidth,
                                    uint32_t* pnHeight) = 0;
  virtual void GetProjectionRaw(EVREye eEye, float* pfLeft, float* pfRight, float* pfTop,
                                float* pfBottom) = 0;
  virtual DistortionCoordinates_t ComputeDistortion(EVREye eEye, float fU, float fV) = 0;
  virtual bool ComputeInverseDistortion(HmdVector2_t* pResult, EVREye eEye, uint32_t unChannel,
                                        float fU, float fV) = 0;

 protected:
  virtual ~IVRDisplayComponent() = default;
};

// "IVRDriverDirectModeComponent_009": the runtime hands its eye images to the driver's compositor.
class IVRDriverDirectModeComponent {
 public:
  struct SwapTextureSetDesc_t {
    uint32_t nWidth;
    uint32_t nHeight;
    uint32_t nFormat;
    uint32_t nSampleCount;
  };
  struct SwapTextureSet_t {
    SharedTextureHandle_t rSharedTextureHandles[3];
    uint32_t unTextureFlags;
  };
  struct SubmitLayerPerEye_t {
    SharedTextureHandle_t hTexture;
    SharedTextureHandle_t hDepthTexture;
    VRTextureBounds_t bounds;
    HmdMatrix44_t mProjection;
    HmdMatrix34_t mHmdPose;
    float flHmdPosePredictionTimeInSecondsFromNow;
  };

  virtual void CreateSwapTextureSet(uint32_t unPid, const SwapTextureSetDesc_t* pSwapTextureSetDesc,
                                    SwapTextureSet_t* pOutSwapTextureSet) = 0;
  virtual void DestroySwapTextureSet(SharedTextureHandle_t sharedTextureHandle) = 0;
  virtual void DestroyAllSwapTextureSets(uint32_t unPid) = 0;
  virtual void GetNextSwapTextureSetIndex(SharedTextureHandle_t sharedTextureHandles[2],
                                          uint32_t (*pIndices)[2]) = 0;
  virtual void SubmitLayer(const SubmitLayerPerEye_t (&perEye)[2]) = 0;
  virtual void Present(SharedTextureHandle_t syncTexture) = 0;
  // `pThrottling` may be null; this compositor does not throttle.
  virtual void PostPresent(const Throttling_t* pThrottling) = 0;
  virtual void GetFrameTiming(DriverDirectMode_FrameTiming* pFrameTiming) = 0;

 protected:
  virtual ~IVRDriverDirectModeComponent() = default;
};

// "IServerTrackedDeviceProvider_004": the driver's device provider.
class IServerTrackedDeviceProvider {
 public:
  virtual EVRInitError Init(IVRDriverContext* pDriverContext) = 0;
  virtual void Cleanup() = 0;
  virtual const char* const* GetInterfaceVersions() = 0;
  virtual void RunFrame() = 0;
  virtual bool ShouldBlockStandbyMode() = 0;
  virtual void EnterStandby() = 0;
  virtual void LeaveStandby() = 0;

 protected:
  virtual ~IServerTrackedDeviceProvider() = default;
};

// "IVRWatchdogProvider_001".
class IVRWatchdogProvider {
 public:
  virtual EVRInitError Init(IVRDriverContext* pDriverContext) = 0;
  virtual void Cleanup() = 0;

 protected:
  virtual ~IVRWatchdogProvider() = default;
};

// The plug-in's one export: the provider objects by interface version.
using HmdDriverFactoryFn = void* (*)(const char* pInterfaceName, int* pReturnCode);
constexpr const char* kHmdDriverFactoryName = "HmdDriverFactory";

}  // namespace vr
