// The programmers' bounded read of an image file.
#include "upgrade/image_bytes.h"

namespace orvel::upgrade {

// Returns exactly `length` bytes or nothing: a failed stream or a length outside 0 to `maxBytes`
// is refused before any memory is allocated, and a short read is discarded.
std::optional<std::vector<uint8_t>> ReadImageBytes(std::istream& in, int64_t length,
                                                   int64_t maxBytes) {
  if (!in || length < 0 || length > maxBytes) return std::nullopt;
  std::vector<uint8_t> image(static_cast<size_t>(length));
  in.read(reinterpret_cast<char*>(image.data()), std::streamsize(length));
  if (in.gcount() != std::streamsize(length)) return std::nullopt;
  return image;
}

}  // namespace orvel::upgrade
