// libFuzzer target: the host's JSON settings file, loaded over the values held and read back
// through every getter, as drivers read it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "vrhost/host_settings.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvel::vrhost::HostSettings settings;
  std::string error;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!settings.LoadText(text, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  // Every key of every section, through every getter; a short buffer for strings as well.
  const nlohmann::json doc = nlohmann::json::parse(text);
  for (const auto& [section, keys] : doc.items()) {
    // The interface names a section and a key by C strings: a name with a NUL in it cannot be
    // asked for.
    if (section.find('\0') != std::string::npos) continue;
    for (const auto& [key, value] : keys.items()) {
      if (key.find('\0') != std::string::npos) continue;
      vr::EVRSettingsError e = vr::VRSettingsError_None;
      volatile bool b = settings.GetBool(section.c_str(), key.c_str(), &e);
      volatile int32_t i = settings.GetInt32(section.c_str(), key.c_str(), &e);
      volatile float f = settings.GetFloat(section.c_str(), key.c_str(), &e);
      (void)b, (void)i, (void)f;
      char small[4];
      settings.GetString(section.c_str(), key.c_str(), small, sizeof small, &e);
      if (std::strlen(small) >= sizeof small) std::abort();
      std::vector<char> big(value.is_string() ? value.get<std::string>().size() + 1 : 1);
      settings.GetString(section.c_str(), key.c_str(), big.data(), uint32_t(big.size()), &e);
      // A C string ends at its first NUL: the value read back is the text before it.
      if (value.is_string()) {
        const std::string text = value.get<std::string>();
        if (std::string(big.data(), strnlen(big.data(), big.size())) !=
            text.substr(0, text.find('\0')))
          std::abort();
      }
    }
  }
  return 0;
}
