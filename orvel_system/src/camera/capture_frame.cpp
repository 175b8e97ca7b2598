// Camera frame operations.
#include "camera/capture_frame.h"

#include <algorithm>

namespace orvel::camera {

int32_t FrameNumber(const uint8_t* frame, int width, int height) {
  const uint8_t* p = frame + static_cast<size_t>(height - 1) * width * 2 + 4;
  const uint32_t v = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                     (static_cast<uint32_t>(p[2]) << 8) | p[3];
  return static_cast<int32_t>(v);
}

uint16_t FrameTimeCode(const uint8_t* frame, int width, int height) {
  const uint8_t* p = frame + static_cast<size_t>(height - 1) * width * 2 + 2;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void InterleaveSideBySide(const uint8_t* frame, int width, int height, uint8_t* out) {
  const size_t w = static_cast<size_t>(width);
  for (int r = 0; r < height; ++r) {
    const uint8_t* row = frame + static_cast<size_t>(r) * w * 2;
    uint8_t* o = out + static_cast<size_t>(r) * w * 2;
    for (size_t i = 0; i < w; ++i) {
      o[2 * i] = row[i];
      o[2 * i + 1] = row[w + i];
    }
  }
}

void SplitInterleaved(const uint8_t* pairs, int width, int height, uint8_t* left, uint8_t* right) {
  const size_t n = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < n; ++i) {
    left[i] = pairs[2 * i];
    right[i] = pairs[2 * i + 1];
  }
}

void Yuy2ToBgra(const uint8_t* yuy2, int width, int height, uint8_t* bgra) {
  const size_t groups = static_cast<size_t>(width) * height / 2;
  auto clamp = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  for (size_t g = 0; g < groups; ++g) {
    const uint8_t* s = yuy2 + 4 * g;
    const int d = s[1] - 128, e = s[3] - 128;
    for (int k = 0; k < 2; ++k) {
      const int c = s[2 * k] - 16;
      uint8_t* o = bgra + 8 * g + 4 * k;
      o[0] = clamp((1164 * c + 2017 * d) / 1000);
      o[1] = clamp((1164 * c - 392 * d - 813 * e) / 1000);
      o[2] = clamp((1164 * c + 1596 * e) / 1000);
      o[3] = 255;
    }
  }
}

}  // namespace orvel::camera
