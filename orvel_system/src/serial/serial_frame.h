// Wire formats of the headset's serial ports: packet framing, CRC-32 and reply text parsing.
// Pure functions from bytes to values and back; the port code only moves bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::hmd {

inline constexpr uint8_t kFrameStart = 0x1C;
inline constexpr uint8_t kFrameEnd = 0x1D;
inline constexpr uint8_t kFrameEscape = 0x7E;

// Byte table of the reflected CRC-32 (polynomial 0xEDB88320).
using Crc32Table = std::array<uint32_t, 256>;
Crc32Table MakeCrc32Table();
// CRC-32 of IEEE 802.3 / zlib: initial value and final exclusive-or 0xFFFFFFFF.
uint32_t Crc32(const Crc32Table& table, const uint8_t* data, size_t size);
// Running form for data that arrives in pieces: start from kCrc32Start, feed every piece, and
// finish with Crc32Finish.
inline constexpr uint32_t kCrc32Start = 0xFFFFFFFFu;
uint32_t Crc32Update(const Crc32Table& table, uint32_t state, const uint8_t* data, size_t size);
constexpr uint32_t Crc32Finish(uint32_t state) { return state ^ 0xFFFFFFFFu; }

// Start byte, the packet with 0x1C/0x1D/0x7E escaped as 0x7E, byte ^ 0x20, end byte. The result
// is sized for the escaped packet, so no packet can overrun it.
std::vector<uint8_t> BuildFrame(const uint8_t* packet, size_t size);
// Largest frame BuildFrame can produce for a packet of `size` bytes.
constexpr size_t MaxFrameSize(size_t size) { return 2 * size + 2; }

// Bytes that are not valid UTF-8 (overlong forms, surrogates, truncated sequences) fail.
bool IsValidUtf8(std::string_view bytes);
// The bytes up to the first NUL.
std::string_view UpToNul(std::string_view bytes);
// Removes every carriage return and line feed.
std::string StripLineEnds(std::string_view text);

// A decimal integer that fills the whole text (an optional sign, digits); nullopt otherwise or
// when it does not fit an int.
std::optional<int> ParseDecimalInt(std::string_view text);

// Numbers of an IMU calibration reply: groups separated by commas, words within a group by
// blanks; every non-empty word must be a decimal floating-point number. Fills at most
// `capacity` values. Returns the count, or -1 for "NG", an empty reply, a word that is not a
// number, or more numbers than fit.
int ParseFloatList(std::string_view reply, float* out, int capacity);

// "%08x" of the address, and two lower-case hex digits per byte.
std::string HexAddress(uint32_t address);
std::string HexBytes(const uint8_t* data, size_t size);
// Pairs of hexadecimal digits into bytes; nullopt when the text has an odd length or a pair that
// is not hexadecimal.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text);

}  // namespace orvel::hmd
