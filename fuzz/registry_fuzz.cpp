// libFuzzer target: the registry substitute's key files (JSON). The input is the key file of one
// key; its values are read as strings and numbers (and the user-data folder as the headset
// runtime reads it), one is changed, and the file written back must still hold the others as
// they were.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include "fuzz_env.h"
#include "platform/registry.h"
#include "serial/orvelhmd_USERDATAprog.h"

namespace {
constexpr const char* kKey = "Software\\OrvelCorporation\\LumoraLink";
const char* const kNames[] = {"UserDataPath", "InstallPath", "Version", "expand", "", "0"};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvel::platform::Registry;
  const auto file = Registry::KeyFile(kKey);
  if (!file) std::abort();
  std::filesystem::create_directories(std::filesystem::path(*file).parent_path());
  orvel::fuzz::WriteFile(*file, data, size);

  std::optional<std::string> strings[std::size(kNames)];
  std::optional<uint32_t> numbers[std::size(kNames)];
  for (size_t i = 0; i < std::size(kNames); ++i) {
    strings[i] = Registry::GetString(kKey, kNames[i]);
    numbers[i] = Registry::GetDword(kKey, kNames[i]);
  }
  // The headset runtime's own reader: a plain string only, cut at its first NUL, never empty.
  std::wstring folder;
  if (ReadUserDataPath(folder) && (folder.size() < 2 || folder.back() != L'/')) std::abort();

  // A write keeps the other values of the key.
  if (!Registry::SetDword(kKey, "Version", 7)) return 0;
  if (Registry::GetDword(kKey, "Version") != 7u) std::abort();
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (std::string(kNames[i]) == "Version") continue;
    if (Registry::GetString(kKey, kNames[i]) != strings[i] ||
        Registry::GetDword(kKey, kNames[i]) != numbers[i]) {
      std::abort();
    }
  }
  return 0;
}
