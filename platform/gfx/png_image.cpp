// PNG decoding with libpng's simplified reader.
#include "platform/gfx/png_image.h"

#include <png.h>

#include <cstring>

namespace orvel::gfx {

bool DecodePng(const uint8_t* data, size_t size, RgbaImage* out, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    if (out) *out = RgbaImage{};
    return false;
  };
  if (out == nullptr) return fail("no output image");
  *out = RgbaImage{};
  if (data == nullptr || size < 8) return fail("not a PNG");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    const std::string why = image.message;
    png_image_free(&image);
    if (error) *error = why;
    return false;
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxPngSide ||
      image.height > kMaxPngSide) {
    png_image_free(&image);
    return fail("PNG size out of range");
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    const std::string why = image.message;
    png_image_free(&image);
    if (error) *error = why;
    return false;
  }
  out->width = image.width;
  out->height = image.height;
  out->pixels = std::move(pixels);
  png_image_free(&image);
  return true;
}

}  // namespace orvel::gfx
