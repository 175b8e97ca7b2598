// XDG folder lookup.
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvel::platform {
namespace {
// Finds the user's folders from environment variables, with defaults below the home directory; a
// variable set to an empty string counts as unset. The config, state and data folders come
// straight from EnvOr, while DocumentsDir also searches user-dirs.dirs in the config folder. The
// lookups only build strings and do not check that a folder exists; MakeDirs creates one.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string EnvOr(const char* name, const std::string& fallback) {
  std::string v = Env(name);
  return v.empty() ? fallback : v;
}
}  // namespace

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  // Without HOME, the password database entry of the real user id decides.
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::string ConfigDir() { return EnvOr("XDG_CONFIG_HOME", HomeDir() + "/.config"); }
std::string StateDir() { return EnvOr("XDG_STATE_HOME", HomeDir() + "/.local/state"); }
std::string DataDir() { return EnvOr("XDG_DATA_HOME", HomeDir() + "/.local/share"); }

std::string DocumentsDir() {
  std::string env = Env("XDG_DOCUMENTS_DIR");
  if (!env.empty()) return env;
  // user-dirs.dirs holds lines like XDG_DOCUMENTS_DIR="$HOME/Documents"
  std::ifstream in(ConfigDir() + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test, so comments and other keys are passed over.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // The 5 is the length of "$HOME": "$HOME/Docs" becomes the home directory plus "/Docs".
    if (value.rfind("$HOME", 0) == 0) value = HomeDir() + value.substr(5);
    // A relative or empty value is ignored and the search goes on to the next line.
    if (!value.empty() && value.front() == '/') return value;
  }
  return HomeDir() + "/Documents";
}

// The result comes from the final check, not from create_directories, so a folder that already
// existed counts as success. The error_code overloads keep filesystem errors from throwing.
bool MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return std::filesystem::is_directory(path, ec);
}

}  // namespace orvel::platform
