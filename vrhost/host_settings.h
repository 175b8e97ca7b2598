// The host's settings service: section/key values from JSON files (the driver's defaults, then
// the user's file over them).
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "api/vr_interfaces.h"

namespace orvel::vrhost {

// Any thread. A file holds one JSON object of sections, each an object of key: value (bool,
// number or string). A value of the wrong type reads as the neutral value with
// VRSettingsError_ReadFailed; a missing one with VRSettingsError_UnsetSettingHasNoDefault; a null
// section or key as missing. The setters write the store held in memory (never a file).
class HostSettings final : public vr::IVRSettings {
 public:
  // Merges the file's sections over the values held; on a missing or malformed file nothing
  // changes and `error` says why.
  bool LoadFile(const std::string& path, std::string* error);
  bool LoadText(const std::string& text, std::string* error);
  void Set(const std::string& section, const std::string& key, const nlohmann::json& value);

  const char* GetSettingsErrorNameFromEnum(vr::EVRSettingsError eError) override;
  void SetBool(const char* pchSection, const char* pchSettingsKey, bool bValue,
               vr::EVRSettingsError* peError) override;
  void SetInt32(const char* pchSection, const char* pchSettingsKey, int32_t nValue,
                vr::EVRSettingsError* peError) override;
  void SetFloat(const char* pchSection, const char* pchSettingsKey, float flValue,
                vr::EVRSettingsError* peError) override;
  void SetString(const char* pchSection, const char* pchSettingsKey, const char* pchValue,
                 vr::EVRSettingsError* peError) override;
  bool GetBool(const char* pchSection, const char* pchSettingsKey,
               vr::EVRSettingsError* peError) override;
  int32_t GetInt32(const char* pchSection, const char* pchSettingsKey,
                   vr::EVRSettingsError* peError) override;
  float GetFloat(const char* pchSection, const char* pchSettingsKey,
                 vr::EVRSettingsError* peError) override;
  void GetString(const char* pchSection, const char* pchSettingsKey, char* pchValue,
                 uint32_t unValueLen, vr::EVRSettingsError* peError) override;
  void RemoveSection(const char* pchSection, vr::EVRSettingsError* peError) override;
  void RemoveKeyInSection(const char* pchSection, const char* pchSettingsKey,
                          vr::EVRSettingsError* peError) override;

 private:
  // Stores one value; a null section, key or string value is refused with WriteFailed.
  void Store(const char* section, const char* key, nlohmann::json value,
             vr::EVRSettingsError* peError);
  // The value, or null with *peError set.
  nlohmann::json Find(const char* section, const char* key, vr::EVRSettingsError* peError) const;

  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace orvel::vrhost
