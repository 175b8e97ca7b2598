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
    for (const auto& [key, value] : keys.items()) {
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
      if (value.is_string() && std::string(big.data(), big.size() - 1) != value.get<std::string>())
        std::abort();
    }
  }
  return 0;
}
