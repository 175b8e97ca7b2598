// Writer firmware packets, image bounds and version replies.
#include "upgrade/writer_wire.h"

#include <cstdio>
#include <stdexcept>

#include "upgrade/fw_hex_image.h"

namespace orvel::upgrade {
namespace {

// Encodes the packets for the writer firmwares, bounds the images they accept and parses their
// text replies, with no state kept between calls. Put32 emits the lowest byte first whatever the
// host's byte order, for both the address and the checksum. The time stamp may take two steps:
// when TimestampFromDump sets needNext, the caller fetches the following dump and passes it to
// TimestampFromNextDump.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// std::stoi's reading: blanks, a sign and the leading digits; nullopt without digits.
std::optional<int> LeadingInt(const std::wstring& text) {
  // Only the missing-number error is turned into nullopt; std::out_of_range passes through to the
  // caller.
  try {
    return std::stoi(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::optional<uint32_t> HexWord(std::string_view digits) {
  // Needs eight digits and ignores what follows them: "0000001fAB" gives 0x1F.
  if (digits.size() < 8) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    char c = digits[i];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | uint32_t(d);
  }
  return v;
}

constexpr std::string_view kUserAccessWrite = "3001a001";

}  // namespace

std::vector<uint8_t> BuildWriterPacket(const hmd::Crc32Table& table, uint16_t sequence,
                                       uint8_t type, uint32_t address, const uint8_t* data,
                                       size_t n) {
  std::vector<uint8_t> p;
  // 2 bytes of sequence, 1 of type, 4 of address and 4 of checksum make the 11 around the data.
  p.reserve(11 + n);
  p.push_back(uint8_t(sequence));
  p.push_back(uint8_t(sequence >> 8));
  p.push_back(type);
  Put32(p, address);
  if (n) p.insert(p.end(), data, data + n);
  // The checksum is computed before Put32 appends anything, so it covers header and data but not
  // itself.
  Put32(p, hmd::Crc32(table, p.data(), p.size()));
  return p;
}

uint32_t FpgaFlashBase(int fpga) { return fpga == 1 ? kFpgaB1Base : kFpgaB2Base; }

uint32_t FpgaBankBytes(int fpga) {
  // 0x500000 bytes for bank 1 and 0x600000 for the other; any number but 1 selects the second
  // bank, as in FpgaFlashBase.
  return fpga == 1 ? kFpgaB2Base - kFpgaB1Base : kFpgaFlashEnd - kFpgaB2Base;
}

std::optional<uint32_t> UsbMuxImageBytes(const FWHexImage& image, bool custom, std::string* why) {
  auto refuse = [&](const char* text) -> std::optional<uint32_t> {
    if (why) *why = text;
    return std::nullopt;
  };
  // An empty first segment is accepted only when the later ones are empty as well; then there is
  // nothing to write.
  if (image.segments.empty() || image.segments.front().length == 0) {
    for (const FWHexSegment& s : image.segments)
      if (s.length > 0) return refuse("data outside the first segment");
    return 0u;
  }
  for (size_t i = 1; i < image.segments.size(); ++i)
    if (image.segments[i].length > 0) return refuse("data outside the first segment");
  const uint64_t length = image.segments.front().length;
  const uint32_t start = custom ? kUsbMuxCustomOffset : 0;
  // Custom data may take 0x10000 - 0xE000 = 0x2000 bytes, main data 0xE000. A length equal to the
  // limit still fits.
  const uint32_t limit = custom ? kUsbMuxWindow - kUsbMuxCustomOffset : kUsbMuxCustomOffset;
  if (image.firstDataAddress != int32_t(start))
    return refuse(custom ? "custom data do not start at 0xE000" : "data do not start at 0");
  if (length > limit)
    return refuse(custom ? "custom data run past the window" : "data run into the custom area");
  return uint32_t(length);
}

std::optional<int> FpgaVersionNumber(const std::wstring& text) {
  // Without a blank, find returns npos and the whole text is the word. "12-34 rest" gives 1234.
  std::wstring word = text.substr(0, text.find(L' '));
  std::wstring digits;
  for (wchar_t c : word)
    if (c != L'-') digits.push_back(c);
  return LeadingInt(digits);
}

std::optional<int> UsbMuxVersionNumber(const std::wstring& reply, size_t skip) {
  // With skip 5, "abcd 1.2.3" leaves "1.2.3" and gives 123; a reply of five characters or fewer
  // leaves nothing and gives nullopt.
  std::wstring rest = reply.size() > skip ? reply.substr(skip) : std::wstring();
  std::wstring digits;
  for (wchar_t c : rest)
    if (c != L'.') digits.push_back(c);
  return LeadingInt(digits);
}

std::string LegacyFpgaDate(uint32_t w) {
  char text[64];
  // From the top bit down the word holds day (5 bits), month (4), year (6), hour (5), minute (6)
  // and second (6). No field exceeds two digits, so the text fits the buffer.
  std::snprintf(text, sizeof text, "20%02u-%02u-%02u %02u:%02u:%02u\n", (w >> 17) & 0x3F,
                (w >> 23) & 0x0F, (w >> 27) & 0x1F, (w >> 12) & 0x1F, (w >> 6) & 0x3F, w & 0x3F);
  return text;
}

std::optional<uint32_t> TimestampFromDump(std::string_view reply, bool* found, bool* needNext) {
  *needNext = false;
  size_t at = reply.find(kUserAccessWrite);
  *found = at != std::string_view::npos;
  if (!*found) return std::nullopt;
  std::string_view rest = reply.substr(at + kUserAccessWrite.size());
  // Only a pattern at the very end asks for the next dump; one to seven digits after it give
  // nullopt without that request.
  if (rest.empty()) {
    *needNext = true;
    return std::nullopt;
  }
  return HexWord(rest);
}

std::optional<uint32_t> TimestampFromNextDump(std::string_view next) {
  if (next.size() < 2) return std::nullopt;
  return HexWord(next.substr(2));
}

}  // namespace orvel::upgrade
