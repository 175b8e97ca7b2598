// libFuzzer target: PNG decoding of the alert image (a file from the working directory).
#include <cstddef>
#include <cstdint>

#include "platform/gfx/png_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvel::gfx::RgbaImage image;
  if (orvel::gfx::DecodePng(data, size, &image)) {
    if (image.pixels.size() != size_t(image.width) * image.height * 4) __builtin_trap();
  }
  return 0;
}
