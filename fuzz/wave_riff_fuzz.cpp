// libFuzzer target: the RIFF "WAVE" walk of the button sounds on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "lumoralinkserver/wave_riff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto wave = orvel::server::ParseWave({data, size});
  if (wave) {
    // The samples lie inside the input.
    if (wave->samples.data() < data || wave->samples.data() + wave->samples.size() > data + size)
      __builtin_trap();
  }
  return 0;
}
