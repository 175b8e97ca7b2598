// Packet framing, CRC-32 and reply parsing for the headset's serial ports.
#include "serial/serial_frame.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace orvel::hmd {

// Frames packets for the serial ports, checks them with CRC-32 and turns reply bytes into
// validated values. Nothing is kept between calls: the caller holds the CRC table and passes it to
// each CRC function, and every result depends only on the arguments. The parsers judge a reply as
// a whole, so one bad word or digit fails all of it.
Crc32Table MakeCrc32Table() {
  Crc32Table table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
    table[i] = c;
  }
  return table;
}

uint32_t Crc32Update(const Crc32Table& table, uint32_t state, const uint8_t* data, size_t size) {
  // The low byte of the state picks the table entry. The state returned has not had its final
  // inversion, so it can be passed straight in with the next piece.
  for (size_t i = 0; i < size; ++i) state = table[(state ^ data[i]) & 0xFF] ^ (state >> 8);
  return state;
}

uint32_t Crc32(const Crc32Table& table, const uint8_t* data, size_t size) {
  return Crc32Finish(Crc32Update(table, kCrc32Start, data, size));
}

std::vector<uint8_t> BuildFrame(const uint8_t* packet, size_t size) {
  std::vector<uint8_t> frame;
  frame.reserve(MaxFrameSize(size));
  frame.push_back(kFrameStart);
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = packet[i];
    // Escaping keeps raw start and end bytes out of the body, so a reader can find the frame's
    // limits by value alone. For example 0x1C is sent as 0x7E 0x3C, and 0x7E itself as 0x7E 0x5E.
    if (b == kFrameStart || b == kFrameEnd || b == kFrameEscape) {
      frame.push_back(kFrameEscape);
      frame.push_back(b ^ 0x20);
    } else {
      frame.push_back(b);
    }
  }
  frame.push_back(kFrameEnd);
  return frame;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last continuation byte; a three-byte lead at index 0 of a
    // two-byte text gives 2 >= 2 and fails before any read past the end.
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of continuation bytes and catches overlong forms: C0 80
    // decodes to 0, below the 0x80 a two-byte form must reach.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string_view UpToNul(std::string_view bytes) {
  size_t nul = bytes.find('\0');
  return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

std::string StripLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

std::optional<int> ParseDecimalInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t start = (text[0] == '+') ? 1 : 0;  // from_chars accepts '-' but not '+'
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  // The end pointer check refuses trailing text such as "12a"; ec reports missing digits and
  // values outside int.
  if (ec != std::errc() || ptr != text.data() + text.size() || start == text.size())
    return std::nullopt;
  return value;
}

int ParseFloatList(std::string_view reply, float* out, int capacity) {
  if (reply.empty() || reply == "NG") return -1;
  int count = 0;
  size_t i = 0;
  // With "1.5, 2" the words are "1.5", an empty one between comma and blank, and "2"; i then
  // becomes 7, past the size of 6, and the loop ends with count 2.
  while (i <= reply.size()) {
    // Commas and blanks both end a word; empty words are skipped.
    size_t end = reply.find_first_of(", ", i);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view word = reply.substr(i, end - i);
    if (!word.empty()) {
      double value = 0;
      auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
      // from_chars accepts "inf" and "nan", hence the separate finite test.
      if (ec != std::errc() || ptr != word.data() + word.size() || !std::isfinite(value)) return -1;
      // Values stored before a failure stay in out, so the caller must ignore the array on -1.
      if (count >= capacity) return -1;
      out[count++] = static_cast<float>(value);
    }
    i = end + 1;
  }
  return count;
}

std::string HexAddress(uint32_t address) {
  static const char* kDigits = "0123456789abcdef";
  std::string s(8, '0');
  // Fills from the last digit backwards, leaving leading zeros: 0x1A2 gives "000001a2".
  for (int i = 7; i >= 0; --i, address >>= 4) s[i] = kDigits[address & 0xF];
  return s;
}

std::string HexBytes(const uint8_t* data, size_t size) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 0xF]);
  }
  return s;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text) {
  // An empty text passes and yields an empty vector, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return bytes;
}

}  // namespace orvel::hmd
