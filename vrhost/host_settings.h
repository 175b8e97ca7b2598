// The host's settings service: section/key values from JSON files (the driver's defaults, then
// the user's file over them).
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "api/vr_interfaces.h"

namespace orvel::vrhost {

// Any thread. A file holds one JSON object of sections, each an object of key: value (bool,
// number or string). A value of the wrong type reads as the neutral value with
// VRSettingsError_ReadFailed; a missing one with VRSettingsError_UnsetSettingHasNoDefault.
class HostSettings final : public vr::IVRSettings {
 public:
  // Merges the file's sections over the values held; on a missing or malformed file nothing
  // changes and `error` says why.
  bool LoadFile(const std::string& path, std::string* error);
  bool LoadText(const std::string& text, std::string* error);
  void Set(const std::string& section, const std::string& key, const nlohmann::json& value);

  bool GetBool(const char* pchSection, const char* pchSettingsKey, vr::EVRSettingsError* peError) override;
  int32_t GetInt32(const char* pchSection, const char* pchSettingsKey, vr::EVRSettingsError* peError) override;
  float GetFloat(const char* pchSection, const char* pchSettingsKey, vr::EVRSettingsError* peError) override;
  void GetString(const char* pchSection, const char* pchSettingsKey, char* pchValue, uint32_t unValueLen,
                 vr::EVRSettingsError* peError) override;

 private:
  // The value, or null with *peError set.
  nlohmann::json Find(const char* section, const char* key, vr::EVRSettingsError* peError) const;

  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace orvel::vrhost
