// PNG decoding from memory into 8-bit RGBA, bounded in size, and encoding of RGBA images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvel::gfx {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width x height x 4, row 0 first
};

// Images larger than this many pixels on a side are refused.
constexpr uint32_t kMaxPngSide = 8192;

// Decodes any PNG colour type to RGBA8. False with a reason in *error for data that is not a
// complete, valid PNG (the result is then empty); never throws or aborts.
bool DecodePng(const uint8_t* data, size_t size, RgbaImage* out, std::string* error = nullptr);

// Encodes an RGBA8 image (8-bit RGBA PNG). False with a reason for an empty or inconsistent image
// or a failing write.
bool EncodePng(const RgbaImage& image, std::vector<uint8_t>* out, std::string* error = nullptr);
bool WritePngFile(const std::string& path, const RgbaImage& image, std::string* error = nullptr);

}  // namespace orvel::gfx
