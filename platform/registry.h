// Registry substitute: a key "A\B\C" is the JSON file ${XDG_CONFIG_HOME}/A/B/C/registry.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform {

// A value is a member of the key's JSON object: a string is a string value, a number a 32-bit
// unsigned value (DWORD), an object {"expand": "..."} an expandable string (environment
// variables written as %NAME% are expanded when read). Reads of a missing key or value, or of a
// value of another type, give nullopt; a malformed file reads as missing. Writes keep the other
// members and replace the file atomically. Key paths must not hold "." or ".." components.
class Registry {
 public:
  static std::optional<std::string> GetString(std::string_view key, std::string_view value);
  static std::optional<uint32_t> GetDword(std::string_view key, std::string_view value);
  static bool SetString(std::string_view key, std::string_view value, std::string_view data);
  static bool SetExpandString(std::string_view key, std::string_view value, std::string_view data);
  static bool SetDword(std::string_view key, std::string_view value, uint32_t data);
  // The file that holds the key, or nullopt for an unusable key path.
  static std::optional<std::string> KeyFile(std::string_view key);
};

}  // namespace orvel::platform
