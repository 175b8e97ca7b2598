// The host's settings service.
#include "vrhost/host_settings.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace orvel::vrhost {
namespace {
// Keeps settings as one JSON object of section objects, shared by all callers under a mutex. Files
// are parsed and checked first, then merged key by key, so the later of two loads wins where both
// name a key. Getters take a copy through Find, which reports found or missing, and convert it
// after the lock is released; a failed conversion then replaces Find's result with a read error.
// The error pointer may be null throughout.
void SetError(vr::EVRSettingsError* e, vr::EVRSettingsError value) {
  if (e) *e = value;
}
}  // namespace

bool HostSettings::LoadFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot be read";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return LoadText(text.str(), error);
}

bool HostSettings::LoadText(const std::string& text, std::string* error) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which must be
  // tested before the document is used.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    if (error) *error = "does not parse as JSON";
    return false;
  }
  if (!doc.is_object()) {
    if (error) *error = "is not a JSON object of sections";
    return false;
  }
  // Every section is checked before the first write, so a bad one late in the file cannot leave
  // half of it merged. It also keeps the rule that each entry of values_ is an object, which
  // indexing by key relies on.
  for (auto& [section, keys] : doc.items()) {
    if (!keys.is_object()) {
      if (error) *error = "section \"" + section + "\" is not an object";
      return false;
    }
  }
  // One lock covers the whole merge, so no reader sees part of a file. Keys the new text does not
  // name survive: {"a":{"x":1,"y":2}} followed by {"a":{"x":5}} leaves x = 5 and y = 2.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [section, keys] : doc.items())
    for (auto& [key, value] : keys.items()) values_[section][key] = value;
  return true;
}

void HostSettings::Set(const std::string& section, const std::string& key,
                       const nlohmann::json& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[section][key] = value;
}

nlohmann::json HostSettings::Find(const char* section, const char* key,
                                  vr::EVRSettingsError* peError) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (section && key) {
    auto s = values_.find(section);
    if (s != values_.end() && s->is_object()) {
      auto k = s->find(key);
      if (k != s->end()) {
        SetError(peError, vr::VRSettingsError_None);
        // Returns a copy made under the lock, so a later write or removal cannot invalidate what
        // the getter is converting.
        return *k;
      }
    }
  }
  SetError(peError, vr::VRSettingsError_UnsetSettingHasNoDefault);
  // Becomes a JSON null, which the getters take as the sign to keep the error set here.
  return nullptr;
}

const char* HostSettings::GetSettingsErrorNameFromEnum(vr::EVRSettingsError eError) {
  switch (eError) {
    case vr::VRSettingsError_None:
      return "VRSettingsError_None";
    case vr::VRSettingsError_IPCFailed:
      return "VRSettingsError_IPCFailed";
    case vr::VRSettingsError_WriteFailed:
      return "VRSettingsError_WriteFailed";
    case vr::VRSettingsError_ReadFailed:
      return "VRSettingsError_ReadFailed";
    case vr::VRSettingsError_JsonParseFailed:
      return "VRSettingsError_JsonParseFailed";
    case vr::VRSettingsError_UnsetSettingHasNoDefault:
      return "VRSettingsError_UnsetSettingHasNoDefault";
  }
  return "Unknown settings error";
}

void HostSettings::Store(const char* section, const char* key, nlohmann::json value,
                         vr::EVRSettingsError* peError) {
  if (!section || !key) {
    SetError(peError, vr::VRSettingsError_WriteFailed);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Indexing creates a missing section or key and overwrites an existing value, whatever its type
  // was.
  values_[section][key] = std::move(value);
  SetError(peError, vr::VRSettingsError_None);
}

void HostSettings::SetBool(const char* pchSection, const char* pchSettingsKey, bool bValue,
                           vr::EVRSettingsError* peError) {
  Store(pchSection, pchSettingsKey, bValue, peError);
}

void HostSettings::SetInt32(const char* pchSection, const char* pchSettingsKey, int32_t nValue,
                            vr::EVRSettingsError* peError) {
  Store(pchSection, pchSettingsKey, nValue, peError);
}

void HostSettings::SetFloat(const char* pchSection, const char* pchSettingsKey, float flValue,
                            vr::EVRSettingsError* peError) {
  // JSON has no non-finite numbers: such a value is refused.
  if (!std::isfinite(flValue)) {
    SetError(peError, vr::VRSettingsError_WriteFailed);
    return;
  }
  // Widening to double is exact, so GetFloat narrows it back to the same float.
  Store(pchSection, pchSettingsKey, double(flValue), peError);
}

void HostSettings::SetString(const char* pchSection, const char* pchSettingsKey,
                             const char* pchValue, vr::EVRSettingsError* peError) {
  // Checked before the std::string is built, because constructing one from a null pointer is
  // undefined.
  if (!pchValue) {
    SetError(peError, vr::VRSettingsError_WriteFailed);
    return;
  }
  Store(pchSection, pchSettingsKey, std::string(pchValue), peError);
}

void HostSettings::RemoveSection(const char* pchSection, vr::EVRSettingsError* peError) {
  if (pchSection) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.erase(pchSection);
  }
  // Removing an absent or null section also counts as success.
  SetError(peError, vr::VRSettingsError_None);
}

void HostSettings::RemoveKeyInSection(const char* pchSection, const char* pchSettingsKey,
                                      vr::EVRSettingsError* peError) {
  if (pchSection && pchSettingsKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Uses find rather than indexing, so that removing from an unknown section does not create it.
    // A section whose last key goes stays as an empty object.
    auto s = values_.find(pchSection);
    if (s != values_.end() && s->is_object()) s->erase(pchSettingsKey);
  }
  SetError(peError, vr::VRSettingsError_None);
}

bool HostSettings::GetBool(const char* pchSection, const char* pchSettingsKey,
                           vr::EVRSettingsError* peError) {
  nlohmann::json v = Find(pchSection, pchSettingsKey, peError);
  if (v.is_boolean()) return v.get<bool>();
  // Any nonzero number is true, so 0.5 reads as true and 0 as false. A string such as "true" is
  // not converted and ends as a read error.
  if (v.is_number()) return v.get<double>() != 0.0;
  // A null is skipped so that the missing-setting error from Find is not overwritten.
  if (!v.is_null()) SetError(peError, vr::VRSettingsError_ReadFailed);
  return false;
}

int32_t HostSettings::GetInt32(const char* pchSection, const char* pchSettingsKey,
                               vr::EVRSettingsError* peError) {
  nlohmann::json v = Find(pchSection, pchSettingsKey, peError);
  if (v.is_number()) {
    double d = v.get<double>();
    // The range is tested in double, which holds both int32 limits exactly, before the cast, since
    // casting an out-of-range floating value is undefined. Fractions are cut toward zero: 2.9
    // gives 2 and -2.9 gives -2. 3000000000 fails the test and falls through to the read error
    // below.
    if (std::isfinite(d) && d >= double(std::numeric_limits<int32_t>::min()) &&
        d <= double(std::numeric_limits<int32_t>::max()))
      return v.is_number_float() ? int32_t(d) : v.get<int32_t>();
  } else if (v.is_boolean()) {
    return v.get<bool>() ? 1 : 0;
  }
  if (!v.is_null()) SetError(peError, vr::VRSettingsError_ReadFailed);
  return 0;
}

float HostSettings::GetFloat(const char* pchSection, const char* pchSettingsKey,
                             vr::EVRSettingsError* peError) {
  nlohmann::json v = Find(pchSection, pchSettingsKey, peError);
  // Integers are accepted too, but a boolean is not a number here and gives a read error, unlike
  // in GetInt32.
  if (v.is_number()) return float(v.get<double>());
  if (!v.is_null()) SetError(peError, vr::VRSettingsError_ReadFailed);
  return 0.0f;
}

void HostSettings::GetString(const char* pchSection, const char* pchSettingsKey, char* pchValue,
                             uint32_t unValueLen, vr::EVRSettingsError* peError) {
  nlohmann::json v = Find(pchSection, pchSettingsKey, peError);
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (!v.is_null()) {
    SetError(peError, vr::VRSettingsError_ReadFailed);
  }
  // Comes after the error is set, so a caller without a buffer still learns whether the setting
  // exists. It also keeps the unsigned subtraction below from wrapping at length 0.
  if (!pchValue || unValueLen == 0) return;
  // One byte is kept for the terminator: "abcdef" into a buffer of 4 copies 3 bytes and yields
  // "abc", with no error for the cut. A missing or mistyped setting yields an empty string.
  size_t n = std::min<size_t>(text.size(), unValueLen - 1);
  std::memcpy(pchValue, text.data(), n);
  pchValue[n] = '\0';
}

}  // namespace orvel::vrhost
