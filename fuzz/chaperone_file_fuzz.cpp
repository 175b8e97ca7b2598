// libFuzzer target: SteamVR's chaperone file as the server's room-setup handling rewrites it. Text
// that parses gives a document that parses again, and resetting that again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_env.h"
#include "lumoralinkserver/chaperone_file.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string once;
  try {
    once = orvel::server::ResetHeadsetStandingOrigin(text);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  if (orvel::server::ResetHeadsetStandingOrigin(once) != once) std::abort();
  return 0;
}
