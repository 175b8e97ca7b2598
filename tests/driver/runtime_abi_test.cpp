// Our declaration of the tracking runtime's driver interface against the runtime's published
// binary interface on Linux: every method's vtable slot (read from its member-function pointer as
// the Itanium C++ ABI lays it out), every struct's size and field offsets, and every enum value.
// The expected figures are typed here from the runtime's ABI, not taken from our headers, so a
// declaration that drifts fails here even though the plug-in and orvel-vrhost would still agree.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "api/vr_interfaces.h"

namespace {

// Itanium C++ ABI, x86-64: a pointer to a virtual member function holds 1 + the method's byte
// offset in the vtable, and a this-adjustment; a non-virtual one holds the function's address
// (even). -1 for a method that is not virtual.
template <class Method>
int Slot(Method method) {
  static_assert(sizeof(Method) == 2 * sizeof(void*));
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  std::memcpy(&rep, &method, sizeof(rep));
  if ((rep.ptr & 1) == 0) return -1;
  return int((rep.ptr - 1) / sizeof(void*));
}

struct SlotFact {
  const char* method;
  int slot;
  int expected;
};

#define SLOT(Class, Method, n) \
  SlotFact { #Class "::" #Method, Slot(&vr::Class::Method), n }

TEST(RuntimeAbi, MethodsSitInTheRuntimesSlots) {
  const SlotFact facts[] = {
      // Host side.
      SLOT(IVRDriverContext, GetGenericInterface, 0),
      SLOT(IVRDriverContext, GetDriverHandle, 1),
      SLOT(IVRServerDriverHost, TrackedDeviceAdded, 0),
      SLOT(IVRServerDriverHost, TrackedDevicePoseUpdated, 1),
      SLOT(IVRServerDriverHost, VsyncEvent, 2),
      SLOT(IVRServerDriverHost, VendorSpecificEvent, 3),
      SLOT(IVRServerDriverHost, IsExiting, 4),
      SLOT(IVRServerDriverHost, PollNextEvent, 5),
      SLOT(IVRServerDriverHost, GetRawTrackedDevicePoses, 6),
      SLOT(IVRServerDriverHost, RequestRestart, 7),
      SLOT(IVRServerDriverHost, GetFrameTimings, 8),
      SLOT(IVRServerDriverHost, SetDisplayEyeToHead, 9),
      SLOT(IVRServerDriverHost, SetDisplayProjectionRaw, 10),
      SLOT(IVRServerDriverHost, SetRecommendedRenderTargetSize, 11),
      SLOT(IVRSettings, GetSettingsErrorNameFromEnum, 0),
      SLOT(IVRSettings, SetBool, 1),
      SLOT(IVRSettings, SetInt32, 2),
      SLOT(IVRSettings, SetFloat, 3),
      SLOT(IVRSettings, SetString, 4),
      SLOT(IVRSettings, GetBool, 5),
      SLOT(IVRSettings, GetInt32, 6),
      SLOT(IVRSettings, GetFloat, 7),
      SLOT(IVRSettings, GetString, 8),
      SLOT(IVRSettings, RemoveSection, 9),
      SLOT(IVRSettings, RemoveKeyInSection, 10),
      SLOT(IVRProperties, ReadPropertyBatch, 0),
      SLOT(IVRProperties, WritePropertyBatch, 1),
      SLOT(IVRProperties, GetPropErrorNameFromEnum, 2),
      SLOT(IVRProperties, TrackedDeviceToPropertyContainer, 3),
      SLOT(IVRDriverLog, Log, 0),
      SLOT(IVRDriverInput, CreateBooleanComponent, 0),
      SLOT(IVRDriverInput, UpdateBooleanComponent, 1),
      SLOT(IVRDriverInput, CreateScalarComponent, 2),
      SLOT(IVRDriverInput, UpdateScalarComponent, 3),
      SLOT(IVRDriverInput, CreateHapticComponent, 4),
      SLOT(IVRDriverInput, CreateSkeletonComponent, 5),
      SLOT(IVRDriverInput, UpdateSkeletonComponent, 6),
      SLOT(IVRWatchdogHost, WatchdogWakeUp, 0),
      // Driver side.
      SLOT(IServerTrackedDeviceProvider, Init, 0),
      SLOT(IServerTrackedDeviceProvider, Cleanup, 1),
      SLOT(IServerTrackedDeviceProvider, GetInterfaceVersions, 2),
      SLOT(IServerTrackedDeviceProvider, RunFrame, 3),
      SLOT(IServerTrackedDeviceProvider, ShouldBlockStandbyMode, 4),
      SLOT(IServerTrackedDeviceProvider, EnterStandby, 5),
      SLOT(IServerTrackedDeviceProvider, LeaveStandby, 6),
      SLOT(IVRWatchdogProvider, Init, 0),
      SLOT(IVRWatchdogProvider, Cleanup, 1),
      SLOT(ITrackedDeviceServerDriver, Activate, 0),
      SLOT(ITrackedDeviceServerDriver, Deactivate, 1),
      SLOT(ITrackedDeviceServerDriver, EnterStandby, 2),
      SLOT(ITrackedDeviceServerDriver, GetComponent, 3),
      SLOT(ITrackedDeviceServerDriver, DebugRequest, 4),
      SLOT(ITrackedDeviceServerDriver, GetPose, 5),
      SLOT(IVRDisplayComponent, GetWindowBounds, 0),
      SLOT(IVRDisplayComponent, IsDisplayOnDesktop, 1),
      SLOT(IVRDisplayComponent, IsDisplayRealDisplay, 2),
      SLOT(IVRDisplayComponent, GetRecommendedRenderTargetSize, 3),
      SLOT(IVRDisplayComponent, GetEyeOutputViewport, 4),
      SLOT(IVRDisplayComponent, GetProjectionRaw, 5),
      SLOT(IVRDisplayComponent, ComputeDistortion, 6),
      SLOT(IVRDisplayComponent, ComputeInverseDistortion, 7),
      SLOT(IVRDriverDirectModeComponent, CreateSwapTextureSet, 0),
      SLOT(IVRDriverDirectModeComponent, DestroySwapTextureSet, 1),
      SLOT(IVRDriverDirectModeComponent, DestroyAllSwapTextureSets, 2),
      SLOT(IVRDriverDirectModeComponent, GetNextSwapTextureSetIndex, 3),
      SLOT(IVRDriverDirectModeComponent, SubmitLayer, 4),
      SLOT(IVRDriverDirectModeComponent, Present, 5),
      SLOT(IVRDriverDirectModeComponent, PostPresent, 6),
      SLOT(IVRDriverDirectModeComponent, GetFrameTiming, 7),
  };
  for (const SlotFact& f : facts) EXPECT_EQ(f.slot, f.expected) << f.method;
}

#undef SLOT

// The argument lists of the methods whose declarations changed shape, as the runtime passes them.
TEST(RuntimeAbi, MethodSignatures) {
  using Host = vr::IVRServerDriverHost;
  static_assert(std::is_same_v<decltype(&Host::IsExiting), bool (Host::*)()>);
  static_assert(
      std::is_same_v<decltype(&Host::PollNextEvent), bool (Host::*)(vr::VREvent_t*, uint32_t)>);
  static_assert(std::is_same_v<decltype(&Host::GetRawTrackedDevicePoses),
                               void (Host::*)(float, vr::TrackedDevicePose_t*, uint32_t)>);
  static_assert(std::is_same_v<decltype(&Host::RequestRestart),
                               void (Host::*)(const char*, const char*, const char*, const char*)>);
  static_assert(std::is_same_v<decltype(&Host::GetFrameTimings),
                               uint32_t (Host::*)(vr::Compositor_FrameTiming*, uint32_t)>);
  static_assert(
      std::is_same_v<decltype(&Host::SetDisplayEyeToHead),
                     void (Host::*)(uint32_t, const vr::HmdMatrix34_t&, const vr::HmdMatrix34_t&)>);
  static_assert(
      std::is_same_v<decltype(&Host::SetDisplayProjectionRaw),
                     void (Host::*)(uint32_t, const vr::HmdRect2_t&, const vr::HmdRect2_t&)>);
  static_assert(std::is_same_v<decltype(&Host::SetRecommendedRenderTargetSize),
                               void (Host::*)(uint32_t, uint32_t, uint32_t)>);
  using Settings = vr::IVRSettings;
  static_assert(std::is_same_v<decltype(&Settings::GetSettingsErrorNameFromEnum),
                               const char* (Settings::*)(vr::EVRSettingsError)>);
  static_assert(
      std::is_same_v<decltype(&Settings::SetBool),
                     void (Settings::*)(const char*, const char*, bool, vr::EVRSettingsError*)>);
  static_assert(
      std::is_same_v<decltype(&Settings::SetInt32),
                     void (Settings::*)(const char*, const char*, int32_t, vr::EVRSettingsError*)>);
  static_assert(
      std::is_same_v<decltype(&Settings::SetFloat),
                     void (Settings::*)(const char*, const char*, float, vr::EVRSettingsError*)>);
  static_assert(std::is_same_v<decltype(&Settings::SetString),
                               void (Settings::*)(const char*, const char*, const char*,
                                                  vr::EVRSettingsError*)>);
  static_assert(std::is_same_v<decltype(&Settings::GetString),
                               void (Settings::*)(const char*, const char*, char*, uint32_t,
                                                  vr::EVRSettingsError*)>);
  static_assert(std::is_same_v<decltype(&Settings::RemoveSection),
                               void (Settings::*)(const char*, vr::EVRSettingsError*)>);
  static_assert(
      std::is_same_v<decltype(&Settings::RemoveKeyInSection),
                     void (Settings::*)(const char*, const char*, vr::EVRSettingsError*)>);
  using Props = vr::IVRProperties;
  static_assert(std::is_same_v<decltype(&Props::ReadPropertyBatch),
                               vr::ETrackedPropertyError (Props::*)(uint64_t, vr::PropertyRead_t*,
                                                                    uint32_t)>);
  static_assert(std::is_same_v<decltype(&Props::GetPropErrorNameFromEnum),
                               const char* (Props::*)(vr::ETrackedPropertyError)>);
  static_assert(std::is_same_v<decltype(&Props::TrackedDeviceToPropertyContainer),
                               uint64_t (Props::*)(uint32_t)>);
  using Direct = vr::IVRDriverDirectModeComponent;
  static_assert(
      std::is_same_v<decltype(&Direct::PostPresent), void (Direct::*)(const vr::Throttling_t*)>);
  SUCCEED();
}

struct LayoutFact {
  const char* what;
  size_t actual;
  size_t expected;
};

#define SIZE(T, n) \
  LayoutFact { "sizeof " #T, sizeof(vr::T), n }
#define ALIGN(T, n) \
  LayoutFact { "alignof " #T, alignof(vr::T), n }
#define AT(T, field, n) \
  LayoutFact { #T "::" #field, offsetof(vr::T, field), n }

TEST(RuntimeAbi, StructsHaveTheRuntimesLinuxLayout) {
  using SubmitLayerPerEye_t = vr::IVRDriverDirectModeComponent::SubmitLayerPerEye_t;
  using SwapTextureSetDesc_t = vr::IVRDriverDirectModeComponent::SwapTextureSetDesc_t;
  using SwapTextureSet_t = vr::IVRDriverDirectModeComponent::SwapTextureSet_t;
  const LayoutFact facts[] = {
      SIZE(HmdQuaternion_t, 32),
      SIZE(HmdQuaternionf_t, 16),
      SIZE(HmdVector2_t, 8),
      SIZE(HmdVector3_t, 12),
      SIZE(HmdVector4_t, 16),
      SIZE(HmdMatrix34_t, 48),
      SIZE(HmdMatrix44_t, 64),
      SIZE(HmdRect2_t, 16),
      AT(HmdRect2_t, vBottomRight, 8),
      SIZE(DistortionCoordinates_t, 24),
      SIZE(DriverPose_t, 280),
      AT(DriverPose_t, qWorldFromDriverRotation, 8),
      AT(DriverPose_t, vecWorldFromDriverTranslation, 40),
      AT(DriverPose_t, qDriverFromHeadRotation, 64),
      AT(DriverPose_t, vecDriverFromHeadTranslation, 96),
      AT(DriverPose_t, vecPosition, 120),
      AT(DriverPose_t, vecVelocity, 144),
      AT(DriverPose_t, vecAcceleration, 168),
      AT(DriverPose_t, qRotation, 192),
      AT(DriverPose_t, vecAngularVelocity, 224),
      AT(DriverPose_t, vecAngularAcceleration, 248),
      AT(DriverPose_t, result, 272),
      AT(DriverPose_t, poseIsValid, 276),
      AT(DriverPose_t, willDriftInYaw, 277),
      AT(DriverPose_t, shouldApplyHeadModel, 278),
      AT(DriverPose_t, deviceIsConnected, 279),
      SIZE(TrackedDevicePose_t, 80),
      AT(TrackedDevicePose_t, vVelocity, 48),
      AT(TrackedDevicePose_t, vAngularVelocity, 60),
      AT(TrackedDevicePose_t, eTrackingResult, 72),
      AT(TrackedDevicePose_t, bPoseIsValid, 76),
      AT(TrackedDevicePose_t, bDeviceIsConnected, 77),
      SIZE(PropertyWrite_t, 40),
      AT(PropertyWrite_t, writeType, 4),
      AT(PropertyWrite_t, eSetError, 8),
      AT(PropertyWrite_t, pvBuffer, 16),
      AT(PropertyWrite_t, unBufferSize, 24),
      AT(PropertyWrite_t, unTag, 28),
      AT(PropertyWrite_t, eError, 32),
      SIZE(PropertyRead_t, 32),
      AT(PropertyRead_t, pvBuffer, 8),
      AT(PropertyRead_t, unBufferSize, 16),
      AT(PropertyRead_t, unTag, 20),
      AT(PropertyRead_t, unRequiredBufferSize, 24),
      AT(PropertyRead_t, eError, 28),
      SIZE(VRBoneTransform_t, 32),
      AT(VRBoneTransform_t, orientation, 16),
      SIZE(VRTextureBounds_t, 16),
      SIZE(VREvent_Data_t, 48),
      AT(VREvent_HapticVibration_t, componentHandle, 8),
      AT(VREvent_HapticVibration_t, fDurationSeconds, 16),
      AT(VREvent_HapticVibration_t, fFrequency, 20),
      AT(VREvent_HapticVibration_t, fAmplitude, 24),
      // Packed to 4 bytes on Linux.
      SIZE(VREvent_t, 60),
      ALIGN(VREvent_t, 4),
      AT(VREvent_t, trackedDeviceIndex, 4),
      AT(VREvent_t, eventAgeSeconds, 8),
      AT(VREvent_t, data, 12),
      SIZE(Compositor_FrameTiming, 188),
      ALIGN(Compositor_FrameTiming, 4),
      AT(Compositor_FrameTiming, m_nFrameIndex, 4),
      AT(Compositor_FrameTiming, m_nReprojectionFlags, 20),
      AT(Compositor_FrameTiming, m_flSystemTimeInSeconds, 24),
      AT(Compositor_FrameTiming, m_flPreSubmitGpuMs, 32),
      AT(Compositor_FrameTiming, m_flCompositorRenderStartMs, 92),
      AT(Compositor_FrameTiming, m_HmdPose, 96),
      AT(Compositor_FrameTiming, m_nNumVSyncsReadyForUse, 176),
      AT(Compositor_FrameTiming, m_nNumVSyncsToFirstView, 180),
      AT(Compositor_FrameTiming, m_flTransferLatencyMs, 184),
      SIZE(Throttling_t, 8),
      AT(Throttling_t, nAdditionalFramesToPredict, 4),
      SIZE(DriverDirectMode_FrameTiming, 20),
      LayoutFact{"sizeof SubmitLayerPerEye_t", sizeof(SubmitLayerPerEye_t), 152},
      LayoutFact{"SubmitLayerPerEye_t::bounds", offsetof(SubmitLayerPerEye_t, bounds), 16},
      LayoutFact{"SubmitLayerPerEye_t::mProjection", offsetof(SubmitLayerPerEye_t, mProjection),
                 32},
      LayoutFact{"SubmitLayerPerEye_t::mHmdPose", offsetof(SubmitLayerPerEye_t, mHmdPose), 96},
      LayoutFact{"SubmitLayerPerEye_t::flHmdPosePredictionTimeInSecondsFromNow",
                 offsetof(SubmitLayerPerEye_t, flHmdPosePredictionTimeInSecondsFromNow), 144},
      LayoutFact{"sizeof SwapTextureSetDesc_t", sizeof(SwapTextureSetDesc_t), 16},
      LayoutFact{"sizeof SwapTextureSet_t", sizeof(SwapTextureSet_t), 32},
      LayoutFact{"SwapTextureSet_t::unTextureFlags", offsetof(SwapTextureSet_t, unTextureFlags),
                 24},
  };
  for (const LayoutFact& f : facts) EXPECT_EQ(f.actual, f.expected) << f.what;
}

#undef SIZE
#undef ALIGN
#undef AT

TEST(RuntimeAbi, EnumValuesAreTheRuntimes) {
  struct Fact {
    const char* name;
    int64_t actual;
    int64_t expected;
  };
#define V(name, n) \
  Fact { #name, int64_t(vr::name), n }
  const Fact facts[] = {
      V(TrackedProp_Success, 0),
      V(TrackedProp_WrongDataType, 1),
      V(TrackedProp_BufferTooSmall, 3),
      V(TrackedProp_UnknownProperty, 4),
      V(TrackedProp_InvalidDevice, 5),
      V(TrackedProp_InvalidOperation, 11),
      V(VRSettingsError_None, 0),
      V(VRSettingsError_IPCFailed, 1),
      V(VRSettingsError_WriteFailed, 2),
      V(VRSettingsError_ReadFailed, 3),
      V(VRSettingsError_JsonParseFailed, 4),
      V(VRSettingsError_UnsetSettingHasNoDefault, 5),
      V(VRScalarUnits_NormalizedOneSided, 0),
      V(VRScalarUnits_NormalizedTwoSided, 1),
      V(VRScalarType_Absolute, 0),
      V(VRScalarType_Relative, 1),
      V(VRInitError_None, 0),
      V(VRInitError_Init_InterfaceNotFound, 105),
      V(VRInitError_Init_HmdNotFound, 108),
      V(VRInitError_Compositor_Failed, 400),
      V(TrackedDeviceClass_HMD, 1),
      V(TrackedDeviceClass_Controller, 2),
      V(TrackedControllerRole_LeftHand, 1),
      V(TrackedControllerRole_RightHand, 2),
      V(TrackingResult_Uninitialized, 1),
      V(TrackingResult_Running_OK, 200),
      V(TrackingResult_Running_OutOfRange, 201),
      V(VREvent_DriverRequestedQuit, 704),
      V(VREvent_ChaperoneRoomSetupFinished, 807),
      V(VREvent_SteamVRSectionSettingChanged, 857),
      V(VREvent_Input_HapticVibration, 1700),
      V(PropertyWrite_Set, 0),
      V(PropertyWrite_Erase, 1),
      V(PropertyWrite_SetError, 2),
      V(VRInputError_None, 0),
      V(VRInputError_InvalidHandle, 3),
      V(VRSkeletalTracking_Estimated, 0),
      V(VRSkeletalTracking_Partial, 1),
      V(VRSkeletalTracking_Full, 2),
      V(VRSkeletalMotionRange_WithController, 0),
      V(VRSkeletalMotionRange_WithoutController, 1),
      V(k_unFloatPropertyTag, 1),
      V(k_unInt32PropertyTag, 2),
      V(k_unUint64PropertyTag, 3),
      V(k_unBoolPropertyTag, 4),
      V(k_unStringPropertyTag, 5),
      V(HmdTrackingStyle_InsideOutCameras, 3),
      V(Prop_ModelNumber_String, 1001),
      V(Prop_SerialNumber_String, 1002),
      V(Prop_RenderModelName_String, 1003),
      V(Prop_WillDriftInYaw_Bool, 1004),
      V(Prop_ManufacturerName_String, 1005),
      V(Prop_DeviceIsWireless_Bool, 1010),
      V(Prop_DeviceIsCharging_Bool, 1011),
      V(Prop_DeviceBatteryPercentage_Float, 1012),
      V(Prop_CanUnifyCoordinateSystemWithHmd_Bool, 1024),
      V(Prop_ContainsProximitySensor_Bool, 1025),
      V(Prop_DeviceProvidesBatteryStatus_Bool, 1026),
      V(Prop_DeviceCanPowerOff_Bool, 1027),
      V(Prop_HasCamera_Bool, 1030),
      V(Prop_DriverVersion_String, 1031),
      V(Prop_Firmware_ForceUpdateRequired_Bool, 1032),
      V(Prop_InputProfilePath_String, 1037),
      V(Prop_NeverTracked_Bool, 1038),
      V(Prop_SecondsFromVsyncToPhotons_Float, 2001),
      V(Prop_DisplayFrequency_Float, 2002),
      V(Prop_UserIpdMeters_Float, 2003),
      V(Prop_CurrentUniverseId_Uint64, 2004),
      V(Prop_IsOnDesktop_Bool, 2007),
      V(Prop_UserHeadToEyeDepthMeters_Float, 2026),
      V(Prop_DriverDirectModeSendsVsyncEvents_Bool, 2043),
      V(Prop_ExpectedControllerCount_Int32, 2050),
      V(Prop_HmdTrackingStyle_Int32, 2075),
      V(Prop_DashboardScale_Float, 2091),
      V(Prop_IpdUIRangeMinMeters_Float, 2100),
      V(Prop_IpdUIRangeMaxMeters_Float, 2101),
      V(Prop_Audio_DefaultPlaybackDeviceId_String, 2300),
      V(Prop_Audio_DefaultRecordingDeviceId_String, 2301),
      V(Prop_ControllerRoleHint_Int32, 3007),
      V(Prop_NamedIconPathDeviceOff_String, 5001),
      V(Prop_NamedIconPathDeviceSearching_String, 5002),
      V(Prop_NamedIconPathDeviceSearchingAlert_String, 5003),
      V(Prop_NamedIconPathDeviceReady_String, 5004),
      V(Prop_NamedIconPathDeviceReadyAlert_String, 5005),
      V(Prop_NamedIconPathDeviceNotReady_String, 5006),
      V(Prop_NamedIconPathDeviceStandby_String, 5007),
      V(Prop_NamedIconPathDeviceAlertLow_String, 5008),
      V(Prop_HasDriverDirectModeComponent_Bool, 6005),
      V(Prop_ControllerType_String, 7000),
  };
#undef V
  for (const Fact& f : facts) EXPECT_EQ(f.actual, f.expected) << f.name;
}

TEST(RuntimeAbi, InterfaceVersionStrings) {
  const std::pair<const char*, const char*> facts[] = {
      {vr::IServerTrackedDeviceProvider_Version, "IServerTrackedDeviceProvider_004"},
      {vr::IVRWatchdogProvider_Version, "IVRWatchdogProvider_001"},
      {vr::ITrackedDeviceServerDriver_Version, "ITrackedDeviceServerDriver_005"},
      {vr::IVRDisplayComponent_Version, "IVRDisplayComponent_003"},
      {vr::IVRDriverDirectModeComponent_Version, "IVRDriverDirectModeComponent_009"},
      {vr::IVRServerDriverHost_Version, "IVRServerDriverHost_006"},
      {vr::IVRSettings_Version, "IVRSettings_003"},
      {vr::IVRProperties_Version, "IVRProperties_001"},
      {vr::IVRDriverLog_Version, "IVRDriverLog_001"},
      {vr::IVRDriverManager_Version, "IVRDriverManager_001"},
      {vr::IVRResources_Version, "IVRResources_001"},
      {vr::IVRDriverInput_Version, "IVRDriverInput_003"},
      {vr::IVRWatchdogHost_Version, "IVRWatchdogHost_002"},
      {vr::IVRCameraComponent_Version, "IVRCameraComponent_003"},
      {vr::IVRVirtualDisplay_Version, "IVRVirtualDisplay_002"},
      {vr::IVRCompositorPluginProvider_Version, "IVRCompositorPluginProvider_001"},
      {vr::IVRIPCResourceManagerClient_Version, "IVRIPCResourceManagerClient_001"},
  };
  for (const auto& [actual, expected] : facts) EXPECT_STREQ(actual, expected);
}

}  // namespace
