// libFuzzer target: a lens list of the driver's settings as the headset reads it. The first byte
// gives how many values the key takes (0 to 7), the rest is the text. What is written is a
// finite float, nothing past the values read is touched, and a list is never both short and bad.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_env.h"
#include "sources/float_list.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int count = data[0] & 7;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr float kUntouched = -12345.0f;
  float out[8];
  for (float& v : out) v = kUntouched;
  const orvel::driver::FloatListResult r = orvel::driver::ParseFloatList(text, out, count);
  if (r.parsed < 0 || r.parsed > count || (r.tooShort && r.bad)) std::abort();
  for (int i = 0; i < 8; ++i) {
    if (i < r.parsed && !std::isfinite(out[i])) std::abort();
    if (i >= r.parsed && out[i] != kUntouched) std::abort();
  }
  if (text.empty() && (r.parsed != 0 || r.tooShort || r.bad)) std::abort();
  return 0;
}
