// JSON-file backend of the registry substitute.
#include "platform/registry.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/file_lock.h"
#include "platform/folders.h"

namespace orvel::platform {
namespace {
using nlohmann::json;

// Files that are missing, fail to parse or hold something other than an object (an array, say) all
// come back as an empty object, so callers can look up or add members without further checks. With
// exceptions off, a parse error yields a discarded value, which is not an object either.
json ReadKey(const std::string& file) {
  std::ifstream in(file);
  if (!in) return json::object();
  json j = json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return json::object();
  return j;
}

// Writes the whole text to a temporary file beside the target and renames it over the target.
// Readers take no lock, so this is what keeps them from seeing a half-written file.
bool WriteKey(const std::string& file, const json& j) {
  std::string text;
  try {
    text = j.dump(2) + "\n";
  } catch (const json::exception&) {
    return false;  // a text that is not UTF-8 cannot be stored
  }
  static std::atomic<unsigned> serial{0};
  std::string tmp = file + ".tmp" + std::to_string(getpid()) + "." + std::to_string(++serial);
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << text;
    // The flush brings out write errors such as a full disk while the old file is still in place;
    // a cut-off temporary must not reach the rename.
    if (!out.flush()) {
      out.close();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  return !ec;
}

// Replaces %NAME% by the variable's value, which is not scanned again. If NAME is unset, just its
// first '%' is copied and the scan goes on behind it, so the closing '%' may open another name:
// with A unset and B=1, "%A%B%" gives "%A1". An empty name, as in "%%", stays as written.
std::string ExpandEnv(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t end = s[i] == '%' ? s.find('%', i + 1) : std::string::npos;
    if (end != std::string::npos && end > i + 1) {
      std::string name = s.substr(i + 1, end - i - 1);
      if (const char* v = std::getenv(name.c_str())) {
        out += v;
        i = end + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

bool SetMember(std::string_view key, std::string_view value, json data) {
  auto file = Registry::KeyFile(key);
  if (!file) return false;
  // The lock file lies in the same folder as the data file, so the folder has to exist first. The
  // lock has a file of its own because each write replaces the data file by a rename.
  if (!MakeDirs(std::filesystem::path(*file).parent_path().string())) return false;
  // Read, change and replace under a lock: writers of other values of the key, in this process
  // or another, would otherwise undo each other's change.
  auto lock = FileLock::AcquirePath(*file + ".lock");
  if (!lock) return false;
  json j = ReadKey(*file);
  j[std::string(value)] = std::move(data);
  return WriteKey(*file, j);
}
}  // namespace

// Empty parts are skipped, so "\A\\B\" names the same file as "A\B". A key without a usable part
// is refused.
std::optional<std::string> Registry::KeyFile(std::string_view key) {
  std::string path = ConfigDir();
  std::stringstream ss{std::string(key)};
  std::string part;
  bool any = false;
  while (std::getline(ss, part, '\\')) {
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.find('/') != std::string::npos) return std::nullopt;
    path += "/" + part;
    any = true;
  }
  if (!any) return std::nullopt;
  return path + "/registry.json";
}

std::optional<std::string> Registry::GetString(std::string_view key, std::string_view value) {
  auto file = KeyFile(key);
  if (!file) return std::nullopt;
  json j = ReadKey(*file);
  auto it = j.find(std::string(value));
  if (it == j.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Only an object whose sole member is a string "expand" counts; it is expanded at each read,
  // with the environment of that moment.
  if (it->is_object() && it->size() == 1 && it->contains("expand") && (*it)["expand"].is_string())
    return ExpandEnv((*it)["expand"].get<std::string>());
  return std::nullopt;
}

std::optional<uint32_t> Registry::GetDword(std::string_view key, std::string_view value) {
  auto file = KeyFile(key);
  if (!file) return std::nullopt;
  json j = ReadKey(*file);
  auto it = j.find(std::string(value));
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // The 64-bit step allows the range test: -1 and 4294967296 are refused, not wrapped.
  int64_t v = it->get<int64_t>();
  if (v < 0 || v > int64_t(UINT32_MAX)) return std::nullopt;
  return uint32_t(v);
}

bool Registry::SetString(std::string_view key, std::string_view value, std::string_view data) {
  return SetMember(key, value, json(std::string(data)));
}

bool Registry::SetExpandString(std::string_view key, std::string_view value,
                               std::string_view data) {
  return SetMember(key, value, json{{"expand", std::string(data)}});
}

bool Registry::SetDword(std::string_view key, std::string_view value, uint32_t data) {
  return SetMember(key, value, json(data));
}

}  // namespace orvel::platform
