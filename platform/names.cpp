// Object names with the isolation prefix.
#include "platform/names.h"

#include <cstdlib>

namespace orvel::platform {
namespace {
// Builds shared-object names and lock-file paths from a caller's name and a prefix taken from the
// environment. Both builders validate the prefix first and then the name, and return nullopt with
// a reason if either is unusable.
bool ValidPrefixChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}
}  // namespace

std::optional<std::string> ObjectPrefix(std::string* error) {
  const char* env = std::getenv("ORVEL_SHM_PREFIX");
  // An unset variable and an empty one both give an empty prefix, which is valid; nullopt is kept
  // for malformed values.
  std::string prefix = env ? env : "";
  if (prefix.size() > 64) {
    if (error) *error = "ORVEL_SHM_PREFIX is longer than 64 characters";
    return std::nullopt;
  }
  for (char c : prefix) {
    if (!ValidPrefixChar(c)) {
      if (error) *error = "ORVEL_SHM_PREFIX may only hold A-Z a-z 0-9 _ . -";
      return std::nullopt;
    }
  }
  return prefix;
}

std::optional<std::string> ShmObjectName(std::string_view name, std::string* error) {
  auto prefix = ObjectPrefix(error);
  if (!prefix) return std::nullopt;
  if (name.empty() || name.find('/') != std::string_view::npos || name.size() > 200) {
    if (error) *error = "invalid shared object name '" + std::string(name) + "'";
    return std::nullopt;
  }
  // With prefix "t1." and name "frame" this gives "/t1.frame"; the leading slash is the only one.
  return "/" + *prefix + std::string(name);
}

std::string RuntimeDir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset.
  if (dir && *dir) return dir;
  return "/tmp";
}

std::optional<std::string> LockFilePath(std::string_view name, std::string* error) {
  auto prefix = ObjectPrefix(error);
  if (!prefix) return std::nullopt;
  if (name.empty() || name.find('/') != std::string_view::npos) {
    if (error) *error = "invalid lock name '" + std::string(name) + "'";
    return std::nullopt;
  }
  return RuntimeDir() + "/" + *prefix + std::string(name) + ".lock";
}

}  // namespace orvel::platform
