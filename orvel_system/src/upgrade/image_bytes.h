// The programmers' read of an image file whose length the caller has already taken.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <vector>

namespace orvel::upgrade {

// Exactly `length` bytes from `in`: nullopt when the stream is not readable, the length is
// negative or beyond `maxBytes` (nothing is allocated then), or the stream ends before it.
std::optional<std::vector<uint8_t>> ReadImageBytes(std::istream& in, int64_t length,
                                                   int64_t maxBytes);

}  // namespace orvel::upgrade
