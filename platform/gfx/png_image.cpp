// PNG decoding and encoding with libpng's simplified reader and writer.
#include "platform/gfx/png_image.h"

#include <png.h>

#include <cstdio>
#include <cstring>

namespace orvel::gfx {

// Converts between PNG data and tightly packed RGBA rows through libpng's png_image struct, which
// reports errors by return value and message. Decoding runs in two phases: the header is parsed
// first, so the dimensions can be bounded before pixel memory is allocated, then the pixels are
// read. Encoding checks the image, asks libpng for the size and then writes into a buffer of that
// size. The file writer encodes in memory before it touches the disk.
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
  // With both sides at most 8192, the buffer below is at most 8192 x 8192 x 4 = 268435456 bytes,
  // which also keeps the size macro's 32-bit arithmetic from overflowing.
  if (image.width == 0 || image.height == 0 || image.width > kMaxPngSide ||
      image.height > kMaxPngSide) {
    png_image_free(&image);
    return fail("PNG size out of range");
  }
  // Must follow the header read, which fills in the file's own format; overriding it makes libpng
  // convert to RGBA.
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

namespace {
// libpng gets only a pointer to the pixels, so this size check is what stops it reading past the
// vector. A 2 x 2 image needs exactly 16 bytes.
bool Consistent(const RgbaImage& image, std::string* error) {
  if (image.width == 0 || image.height == 0 || image.width > kMaxPngSide ||
      image.height > kMaxPngSide || image.pixels.size() != size_t(image.width) * image.height * 4) {
    if (error) *error = "image size and pixel count disagree";
    return false;
  }
  return true;
}
}  // namespace

bool EncodePng(const RgbaImage& image, std::vector<uint8_t>* out, std::string* error) {
  if (out == nullptr || !Consistent(image, error)) return false;
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A null buffer makes this a sizing pass that only stores the needed byte count in size.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    if (error) *error = png.message;
    png_image_free(&png);
    return false;
  }
  out->resize(size);
  const bool ok =
      png_image_write_to_memory(&png, out->data(), &size, 0, image.pixels.data(), 0, nullptr);
  if (!ok && error) *error = png.message;
  png_image_free(&png);
  if (!ok) out->clear();
  out->resize(ok ? size : 0);
  return ok;
}

bool WritePngFile(const std::string& path, const RgbaImage& image, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!EncodePng(image, &bytes, error)) return false;
  // Opened only after encoding succeeded, so an image that cannot be encoded leaves an existing
  // file untouched.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    if (error) *error = "cannot open " + path + " for writing";
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the condition so that it runs even after a short write; buffered data
  // may fail only at this point.
  if (std::fclose(f) != 0 || !ok) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace orvel::gfx
