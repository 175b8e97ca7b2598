// Device property numbers the driver's devices publish, and the property write record.
#pragma once

#include <cstdint>

#include "api/vr_types.h"

namespace vr {

enum ETrackedDeviceProperty : int32_t {
  Prop_Invalid = 0,
  Prop_ModelNumber_String = 1001,
  Prop_SerialNumber_String = 1002,
  Prop_RenderModelName_String = 1003,
  Prop_WillDriftInYaw_Bool = 1004,
  Prop_ManufacturerName_String = 1005,
  Prop_DeviceIsWireless_Bool = 1010,
  Prop_DeviceIsCharging_Bool = 1011,
  Prop_DeviceBatteryPercentage_Float = 1012,
  Prop_CanUnifyCoordinateSystemWithHmd_Bool = 1024,
  Prop_ContainsProximitySensor_Bool = 1025,
  Prop_DeviceProvidesBatteryStatus_Bool = 1026,
  Prop_DeviceCanPowerOff_Bool = 1027,
  Prop_HasCamera_Bool = 1030,
  Prop_DriverVersion_String = 1031,
  Prop_Firmware_ForceUpdateRequired_Bool = 1032,
  Prop_InputProfilePath_String = 1037,
  Prop_NeverTracked_Bool = 1038,
  Prop_SecondsFromVsyncToPhotons_Float = 2001,
  Prop_DisplayFrequency_Float = 2002,
  Prop_UserIpdMeters_Float = 2003,
  Prop_CurrentUniverseId_Uint64 = 2004,
  Prop_IsOnDesktop_Bool = 2007,
  Prop_UserHeadToEyeDepthMeters_Float = 2026,
  Prop_DriverDirectModeSendsVsyncEvents_Bool = 2043,
  Prop_ExpectedControllerCount_Int32 = 2050,
  Prop_HmdTrackingStyle_Int32 = 2075,
  Prop_DashboardScale_Float = 2091,
  Prop_IpdUIRangeMinMeters_Float = 2100,
  Prop_IpdUIRangeMaxMeters_Float = 2101,
  Prop_Audio_DefaultPlaybackDeviceId_String = 2300,
  Prop_Audio_DefaultRecordingDeviceId_String = 2301,
  Prop_ControllerRoleHint_Int32 = 3007,
  Prop_NamedIconPathDeviceOff_String = 5001,
  Prop_NamedIconPathDeviceSearching_String = 5002,
  Prop_NamedIconPathDeviceSearchingAlert_String = 5003,
  Prop_NamedIconPathDeviceReady_String = 5004,
  Prop_NamedIconPathDeviceReadyAlert_String = 5005,
  Prop_NamedIconPathDeviceNotReady_String = 5006,
  Prop_NamedIconPathDeviceStandby_String = 5007,
  Prop_NamedIconPathDeviceAlertLow_String = 5008,
  Prop_HasDriverDirectModeComponent_Bool = 6005,
  Prop_ControllerType_String = 7000,
};

// One entry of a property batch: the value is `unBufferSize` bytes at `pvBuffer`, of type `unTag`.
struct PropertyWrite_t {
  ETrackedDeviceProperty prop;
  EPropertyWriteType writeType;
  ETrackedPropertyError eSetError;
  void* pvBuffer;
  uint32_t unBufferSize;
  PropertyTypeTag_t unTag;
  ETrackedPropertyError eError;
};

// One entry of a property read: up to `unBufferSize` bytes into `pvBuffer`; the host says the
// value's type in `unTag` and the size it needs in `unRequiredBufferSize`.
struct PropertyRead_t {
  ETrackedDeviceProperty prop;
  void* pvBuffer;
  uint32_t unBufferSize;
  PropertyTypeTag_t unTag;
  uint32_t unRequiredBufferSize;
  ETrackedPropertyError eError;
};

static_assert(sizeof(PropertyWrite_t) == 40);
static_assert(sizeof(PropertyRead_t) == 32);

}  // namespace vr
