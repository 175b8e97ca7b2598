// Property batches and settings look-ups through the cached host interfaces. Without the host
// interface each returns its neutral value (error code, 0, false or "") and writes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "api/vr_interfaces.h"

namespace orvel::driver {

// One property per batch of one entry.
vr::ETrackedPropertyError SetStringProperty(vr::PropertyContainerHandle_t container,
                                            vr::ETrackedDeviceProperty prop, const char* value);
vr::ETrackedPropertyError SetFloatProperty(vr::PropertyContainerHandle_t container,
                                           vr::ETrackedDeviceProperty prop, float value);
vr::ETrackedPropertyError SetInt32Property(vr::PropertyContainerHandle_t container,
                                           vr::ETrackedDeviceProperty prop, int32_t value);
vr::ETrackedPropertyError SetUint64Property(vr::PropertyContainerHandle_t container,
                                            vr::ETrackedDeviceProperty prop, uint64_t value);
vr::ETrackedPropertyError SetBoolProperty(vr::PropertyContainerHandle_t container,
                                          vr::ETrackedDeviceProperty prop, bool value);

// The container of a device index; k_ulInvalidPropertyContainer without the host interface.
vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(vr::TrackedDeviceIndex_t index);

// Settings values; `error` (optional) receives the host's answer or VRSettingsError_ReadFailed
// when the settings interface is missing.
bool GetBoolSetting(const char* section, const char* key, vr::EVRSettingsError* error = nullptr);
int32_t GetInt32Setting(const char* section, const char* key,
                        vr::EVRSettingsError* error = nullptr);
float GetFloatSetting(const char* section, const char* key, vr::EVRSettingsError* error = nullptr);
// Up to 1023 bytes of the value.
std::string GetStringSetting(const char* section, const char* key,
                             vr::EVRSettingsError* error = nullptr);

}  // namespace orvel::driver
