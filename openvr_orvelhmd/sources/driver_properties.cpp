// Property batches and settings look-ups.
#include "sources/driver_properties.h"

#include <cstring>

#include "sources/interface_cache.h"

namespace orvel::driver {
namespace {

// Writes device properties and reads settings through host interfaces that are looked up in the
// interface cache on every call. The typed setters all end in WriteOne, which takes the address,
// byte size and type tag of a value and sends them as a batch of one entry. The settings getters
// check for the interface first and fill in the error themselves when it is missing; otherwise the
// host supplies both value and error.
vr::ETrackedPropertyError WriteOne(vr::PropertyContainerHandle_t container,
                                   vr::ETrackedDeviceProperty prop, void* buffer, uint32_t size,
                                   vr::PropertyTypeTag_t tag) {
  vr::IVRProperties* properties = VRProperties();
  if (!properties) return vr::TrackedProp_InvalidOperation;
  vr::PropertyWrite_t write{};
  write.prop = prop;
  write.writeType = vr::PropertyWrite_Set;
  write.eSetError = vr::TrackedProp_Success;
  write.pvBuffer = buffer;
  write.unBufferSize = size;
  write.unTag = tag;
  write.eError = vr::TrackedProp_Success;
  vr::ETrackedPropertyError batchError = properties->WritePropertyBatch(container, &write, 1);
  // A failure of the whole batch wins; otherwise the entry's own error is returned, so a batch
  // that was accepted but whose single write was refused still reports the refusal.
  return batchError != vr::TrackedProp_Success ? batchError : write.eError;
}

void SetError(vr::EVRSettingsError* error, vr::EVRSettingsError value) {
  if (error) *error = value;
}

}  // namespace

vr::ETrackedPropertyError SetStringProperty(vr::PropertyContainerHandle_t container,
                                            vr::ETrackedDeviceProperty prop, const char* value) {
  // Null is written as an empty string, which also keeps strlen below from reading a null pointer.
  if (!value) value = "";
  // The size includes the terminating zero: "abc" goes out as 4 bytes, an empty string as 1. The
  // cast is needed because WriteOne takes a non-const buffer for every type.
  return WriteOne(container, prop, const_cast<char*>(value), uint32_t(std::strlen(value) + 1),
                  vr::k_unStringPropertyTag);
}
vr::ETrackedPropertyError SetFloatProperty(vr::PropertyContainerHandle_t container,
                                           vr::ETrackedDeviceProperty prop, float value) {
  // The buffer is this call's own parameter, so its address is good only until the return. Its
  // size must agree with the tag, hence sizeof of the exact type.
  return WriteOne(container, prop, &value, sizeof(value), vr::k_unFloatPropertyTag);
}
vr::ETrackedPropertyError SetInt32Property(vr::PropertyContainerHandle_t container,
                                           vr::ETrackedDeviceProperty prop, int32_t value) {
  return WriteOne(container, prop, &value, sizeof(value), vr::k_unInt32PropertyTag);
}
vr::ETrackedPropertyError SetUint64Property(vr::PropertyContainerHandle_t container,
                                            vr::ETrackedDeviceProperty prop, uint64_t value) {
  return WriteOne(container, prop, &value, sizeof(value), vr::k_unUint64PropertyTag);
}
vr::ETrackedPropertyError SetBoolProperty(vr::PropertyContainerHandle_t container,
                                          vr::ETrackedDeviceProperty prop, bool value) {
  return WriteOne(container, prop, &value, sizeof(value), vr::k_unBoolPropertyTag);
}

vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(vr::TrackedDeviceIndex_t index) {
  vr::IVRProperties* properties = VRProperties();
  return properties ? properties->TrackedDeviceToPropertyContainer(index)
                    : vr::k_ulInvalidPropertyContainer;
}

bool GetBoolSetting(const char* section, const char* key, vr::EVRSettingsError* error) {
  vr::IVRSettings* settings = VRSettings();
  // With no host call to fill the error, it is set here; without it a caller could not tell this
  // false from a stored false.
  if (!settings) {
    SetError(error, vr::VRSettingsError_ReadFailed);
    return false;
  }
  return settings->GetBool(section, key, error);
}

int32_t GetInt32Setting(const char* section, const char* key, vr::EVRSettingsError* error) {
  vr::IVRSettings* settings = VRSettings();
  if (!settings) {
    SetError(error, vr::VRSettingsError_ReadFailed);
    return 0;
  }
  return settings->GetInt32(section, key, error);
}

float GetFloatSetting(const char* section, const char* key, vr::EVRSettingsError* error) {
  vr::IVRSettings* settings = VRSettings();
  if (!settings) {
    SetError(error, vr::VRSettingsError_ReadFailed);
    return 0.0f;
  }
  return settings->GetFloat(section, key, error);
}

std::string GetStringSetting(const char* section, const char* key, vr::EVRSettingsError* error) {
  vr::IVRSettings* settings = VRSettings();
  if (!settings) {
    SetError(error, vr::VRSettingsError_ReadFailed);
    return {};
  }
  // Zero-filled, so a host that writes nothing yields an empty string.
  char buf[1024] = {};
  settings->GetString(section, key, buf, sizeof(buf), error);
  // Ends the text even if the host filled all 1024 bytes, since the conversion to std::string
  // reads up to a zero.
  buf[sizeof(buf) - 1] = '\0';
  return buf;
}

}  // namespace orvel::driver
