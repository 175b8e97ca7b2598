// libFuzzer target: the headset property object as the store hands it to the server (at most one
// byte short of its buffer, without a terminator), read, normalised and saved back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_env.h"
#include "lumoralinkserver/hmd_property.h"

// The server's log and the runtime library's file store are not part of this target.
int ServerLogPrint(const char*, const char*, const char*, const char*, unsigned int, const char*,
                   ...) {
  return 0;
}
extern "C" int olGetPropertyDataFromFile(char*, int) { std::abort(); }
extern "C" int olSetPropertyDataToFile(const char*, int) { std::abort(); }

namespace {

class FuzzStore final : public orvel::server::PropertyStore {
 public:
  int Read(char* buffer, int capacity) override {
    if (capacity < 0) std::abort();
    std::memcpy(buffer, text.data(), std::min(text.size(), size_t(capacity)));
    return 1;
  }
  int Write(const char* data, int length) override {
    if (length < 0) std::abort();
    saved.assign(data, size_t(length));
    return 1;
  }
  std::string text, saved;
};

FuzzStore gStore;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  orvel::server::SetPropertyStore(&gStore);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel::server;
  SetHmdSettings(HmdSettings{});
  gStore.text.assign(reinterpret_cast<const char*>(data), size);
  gStore.saved.clear();
  const bool read = GetHmdProperty();
  const HmdSettings s = GetHmdSettings();
  // Whatever was read, what is held is within the published ranges and is what was saved.
  if (s.luminance < 1 || s.userHeight < 0 || s.userHeight > 255 || s.chapPlayAreaSize < 130 ||
      s.chapPlayAreaSize > 200 || !(s.heightUpperMargin >= 0.0f && s.heightUpperMargin <= 1.0f) ||
      !(s.heightLowerMargin >= 0.0f && s.heightLowerMargin <= 1.0f)) {
    std::abort();
  }
  if (gStore.saved != HmdPropertyText(s)) std::abort();
  // What was saved reads back to the same settings.
  if (read) {
    gStore.text = gStore.saved;
    if (gStore.text.size() < 511 && !GetHmdProperty()) std::abort();
  }
  return 0;
}
