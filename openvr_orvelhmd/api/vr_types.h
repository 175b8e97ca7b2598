// Numbers and plain structs of the tracking runtime's driver interface, as this driver and its
// host use them. Our own declaration: only what the driver's parts name, with the runtime's Linux
// layouts (a few structs are packed to 4 bytes there) and enum values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vr {

using TrackedDeviceIndex_t = uint32_t;
constexpr TrackedDeviceIndex_t k_unTrackedDeviceIndexInvalid = 0xFFFFFFFFu;

using PropertyContainerHandle_t = uint64_t;
constexpr PropertyContainerHandle_t k_ulInvalidPropertyContainer = 0;

using VRInputComponentHandle_t = uint64_t;
constexpr VRInputComponentHandle_t k_ulInvalidInputComponentHandle = 0;

using SharedTextureHandle_t = uint64_t;
using DriverHandle_t = uint64_t;

// Type tags of a property write.
using PropertyTypeTag_t = uint32_t;
constexpr PropertyTypeTag_t k_unInvalidPropertyTag = 0;
constexpr PropertyTypeTag_t k_unFloatPropertyTag = 1;
constexpr PropertyTypeTag_t k_unInt32PropertyTag = 2;
constexpr PropertyTypeTag_t k_unUint64PropertyTag = 3;
constexpr PropertyTypeTag_t k_unBoolPropertyTag = 4;
constexpr PropertyTypeTag_t k_unStringPropertyTag = 5;

// Interface versions the driver implements.
constexpr const char* IServerTrackedDeviceProvider_Version = "IServerTrackedDeviceProvider_004";
constexpr const char* IVRWatchdogProvider_Version = "IVRWatchdogProvider_001";
constexpr const char* ITrackedDeviceServerDriver_Version = "ITrackedDeviceServerDriver_005";
constexpr const char* IVRDisplayComponent_Version = "IVRDisplayComponent_003";
constexpr const char* IVRDriverDirectModeComponent_Version = "IVRDriverDirectModeComponent_009";
// Interface versions the host provides.
constexpr const char* IVRServerDriverHost_Version = "IVRServerDriverHost_006";
constexpr const char* IVRSettings_Version = "IVRSettings_003";
constexpr const char* IVRProperties_Version = "IVRProperties_001";
constexpr const char* IVRDriverLog_Version = "IVRDriverLog_001";
constexpr const char* IVRDriverManager_Version = "IVRDriverManager_001";
constexpr const char* IVRResources_Version = "IVRResources_001";
constexpr const char* IVRDriverInput_Version = "IVRDriverInput_003";
constexpr const char* IVRWatchdogHost_Version = "IVRWatchdogHost_002";
// Named only in the driver's interface-version table.
constexpr const char* IVRCameraComponent_Version = "IVRCameraComponent_003";
constexpr const char* IVRVirtualDisplay_Version = "IVRVirtualDisplay_002";
constexpr const char* IVRCompositorPluginProvider_Version = "IVRCompositorPluginProvider_001";
constexpr const char* IVRIPCResourceManagerClient_Version = "IVRIPCResourceManagerClient_001";

enum EVRInitError : int32_t {
  VRInitError_None = 0,
  VRInitError_Init_InterfaceNotFound = 105,
  VRInitError_Init_HmdNotFound = 108,
  VRInitError_Compositor_Failed = 400,
};

enum ETrackedDeviceClass : int32_t {
  TrackedDeviceClass_Invalid = 0,
  TrackedDeviceClass_HMD = 1,
  TrackedDeviceClass_Controller = 2,
};

enum ETrackedControllerRole : int32_t {
  TrackedControllerRole_Invalid = 0,
  TrackedControllerRole_LeftHand = 1,
  TrackedControllerRole_RightHand = 2,
};

enum ETrackingResult : int32_t {
  TrackingResult_Uninitialized = 1,
  TrackingResult_Running_OK = 200,
  TrackingResult_Running_OutOfRange = 201,
};

enum EVREye : int32_t {
  Eye_Left = 0,
  Eye_Right = 1,
};

enum EVREventType : uint32_t {
  VREvent_None = 0,
  VREvent_DriverRequestedQuit = 704,
  VREvent_ChaperoneRoomSetupFinished = 807,
  VREvent_SteamVRSectionSettingChanged = 857,
  VREvent_Input_HapticVibration = 1700,
};

enum ETrackedPropertyError : int32_t {
  TrackedProp_Success = 0,
  TrackedProp_WrongDataType = 1,
  TrackedProp_BufferTooSmall = 3,
  TrackedProp_UnknownProperty = 4,
  TrackedProp_InvalidDevice = 5,
  TrackedProp_InvalidOperation = 11,
};

enum EPropertyWriteType : int32_t {
  PropertyWrite_Set = 0,
  PropertyWrite_Erase = 1,
  PropertyWrite_SetError = 2,
};

enum EVRSettingsError : int32_t {
  VRSettingsError_None = 0,
  VRSettingsError_IPCFailed = 1,
  VRSettingsError_WriteFailed = 2,
  VRSettingsError_ReadFailed = 3,
  VRSettingsError_JsonParseFailed = 4,
  VRSettingsError_UnsetSettingHasNoDefault = 5,
};

enum EVRInputError : int32_t {
  VRInputError_None = 0,
  VRInputError_InvalidHandle = 3,
};

enum EVRScalarType : int32_t {
  VRScalarType_Absolute = 0,
  VRScalarType_Relative = 1,
};

// The range an input's value takes: 0…1 (one-sided) or -1…1 (two-sided).
enum EVRScalarUnits : int32_t {
  VRScalarUnits_NormalizedOneSided = 0,
  VRScalarUnits_NormalizedTwoSided = 1,
};

enum EVRSkeletalTrackingLevel : int32_t {
  VRSkeletalTracking_Estimated = 0,
  VRSkeletalTracking_Partial = 1,
  VRSkeletalTracking_Full = 2,
};

enum EVRSkeletalMotionRange : int32_t {
  VRSkeletalMotionRange_WithController = 0,
  VRSkeletalMotionRange_WithoutController = 1,
};

constexpr int32_t HmdTrackingStyle_InsideOutCameras = 3;

struct HmdQuaternion_t {
  double w, x, y, z;
};
struct HmdQuaternionf_t {
  float w, x, y, z;
};
struct HmdVector2_t {
  float v[2];
};
struct HmdRect2_t {
  HmdVector2_t vTopLeft;
  HmdVector2_t vBottomRight;
};
struct HmdVector3_t {
  float v[3];
};
struct HmdVector4_t {
  float v[4];
};
struct HmdMatrix34_t {
  float m[3][4];
};
struct HmdMatrix44_t {
  float m[4][4];
};
struct DistortionCoordinates_t {
  float rfRed[2];
  float rfGreen[2];
  float rfBlue[2];
};

// One device pose as the driver reports it.
struct DriverPose_t {
  double poseTimeOffset;
  HmdQuaternion_t qWorldFromDriverRotation;
  double vecWorldFromDriverTranslation[3];
  HmdQuaternion_t qDriverFromHeadRotation;
  double vecDriverFromHeadTranslation[3];
  double vecPosition[3];
  double vecVelocity[3];
  double vecAcceleration[3];
  HmdQuaternion_t qRotation;
  double vecAngularVelocity[3];
  double vecAngularAcceleration[3];
  ETrackingResult result;
  bool poseIsValid;
  bool willDriftInYaw;
  bool shouldApplyHeadModel;
  bool deviceIsConnected;
};

struct VRBoneTransform_t {
  HmdVector4_t position;
  HmdQuaternionf_t orientation;
};

struct VRTextureBounds_t {
  float uMin, vMin, uMax, vMax;
};

struct VREvent_Reserved_t {
  uint64_t reserved0, reserved1, reserved2, reserved3, reserved4, reserved5;
};

struct VREvent_HapticVibration_t {
  uint64_t containerHandle;
  uint64_t componentHandle;
  float fDurationSeconds;
  float fFrequency;
  float fAmplitude;
};

union VREvent_Data_t {
  VREvent_Reserved_t reserved;
  VREvent_HapticVibration_t hapticVibration;
};

// One device pose as the runtime reports it back (raw poses, frame timings).
struct TrackedDevicePose_t {
  HmdMatrix34_t mDeviceToAbsoluteTracking;
  HmdVector3_t vVelocity;
  HmdVector3_t vAngularVelocity;
  ETrackingResult eTrackingResult;
  bool bPoseIsValid;
  bool bDeviceIsConnected;
};

// The runtime packs these to 4 bytes on Linux (its 32-bit layout kept for 64-bit builds), so a
// 64-bit member may sit at an offset that is not a multiple of 8. Read such members by copying
// the struct or the member, never through a reference or pointer to the member.
#pragma pack(push, 4)

// One host event; the driver polls them with a buffer of sizeof(VREvent_t).
struct VREvent_t {
  uint32_t eventType;  // EVREventType
  TrackedDeviceIndex_t trackedDeviceIndex;
  float eventAgeSeconds;
  VREvent_Data_t data;
};

// One frame of the runtime's compositor, as IVRServerDriverHost::GetFrameTimings fills it.
struct Compositor_FrameTiming {
  uint32_t m_nSize;  // sizeof(Compositor_FrameTiming), set by the caller
  uint32_t m_nFrameIndex;
  uint32_t m_nNumFramePresents;
  uint32_t m_nNumMisPresented;
  uint32_t m_nNumDroppedFrames;
  uint32_t m_nReprojectionFlags;
  double m_flSystemTimeInSeconds;
  float m_flPreSubmitGpuMs;
  float m_flPostSubmitGpuMs;
  float m_flTotalRenderGpuMs;
  float m_flCompositorRenderGpuMs;
  float m_flCompositorRenderCpuMs;
  float m_flCompositorIdleCpuMs;
  float m_flClientFrameIntervalMs;
  float m_flPresentCallCpuMs;
  float m_flWaitForPresentCpuMs;
  float m_flSubmitFrameMs;
  float m_flWaitGetPosesCalledMs;
  float m_flNewPosesReadyMs;
  float m_flNewFrameReadyMs;
  float m_flCompositorUpdateStartMs;
  float m_flCompositorUpdateEndMs;
  float m_flCompositorRenderStartMs;
  TrackedDevicePose_t m_HmdPose;
  uint32_t m_nNumVSyncsReadyForUse;
  uint32_t m_nNumVSyncsToFirstView;
  float m_flTransferLatencyMs;
};

#pragma pack(pop)

struct DriverDirectMode_FrameTiming {
  uint32_t m_nSize;
  uint32_t m_nNumFramePresents;
  uint32_t m_nNumMisPresented;
  uint32_t m_nNumDroppedFrames;
  uint32_t m_nReprojectionFlags;
};

// How many frames the runtime asks the compositor to hold back and to predict further.
struct Throttling_t {
  uint32_t nFramesToThrottle;
  uint32_t nAdditionalFramesToPredict;
};

static_assert(sizeof(HmdQuaternion_t) == 32);
static_assert(sizeof(HmdQuaternionf_t) == 16);
static_assert(sizeof(HmdVector4_t) == 16);
static_assert(sizeof(HmdMatrix34_t) == 48);
static_assert(sizeof(HmdMatrix44_t) == 64);
static_assert(sizeof(DistortionCoordinates_t) == 24);
static_assert(sizeof(DriverPose_t) == 280);
static_assert(offsetof(DriverPose_t, qRotation) == 192);
static_assert(offsetof(DriverPose_t, result) == 272);
static_assert(offsetof(DriverPose_t, deviceIsConnected) == 279);
static_assert(sizeof(VRBoneTransform_t) == 32);
static_assert(sizeof(VREvent_Data_t) == 48);
static_assert(sizeof(VREvent_t) == 60);
static_assert(offsetof(VREvent_t, data) == 12);
static_assert(sizeof(TrackedDevicePose_t) == 80);
static_assert(sizeof(Compositor_FrameTiming) == 188);
static_assert(sizeof(HmdRect2_t) == 16);
static_assert(sizeof(Throttling_t) == 8);
static_assert(offsetof(VREvent_HapticVibration_t, fDurationSeconds) == 16);
static_assert(sizeof(DriverDirectMode_FrameTiming) == 20);

}  // namespace vr
