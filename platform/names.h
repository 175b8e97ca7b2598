// Names of the project's named objects: the test/isolation prefix and the runtime folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform {

// The value of ORVEL_SHM_PREFIX, or nullopt (with `error` set) when it is not of the form
// [A-Za-z0-9_.-]{0,64}. Empty when unset.
std::optional<std::string> ObjectPrefix(std::string* error = nullptr);

// "/" + prefix + name for shm_open, or nullopt with `error` set when the prefix or the name is
// not usable (a name must not contain '/').
std::optional<std::string> ShmObjectName(std::string_view name, std::string* error = nullptr);

// ${XDG_RUNTIME_DIR:-/tmp}
std::string RuntimeDir();

// <runtime dir>/<prefix><name>.lock
std::optional<std::string> LockFilePath(std::string_view name, std::string* error = nullptr);

}  // namespace orvel::platform
