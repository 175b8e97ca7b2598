// EDID parsing, bounded by the buffer and by the block structure.
#include "platform/edid.h"

namespace orvel::platform {
namespace {
// Turns raw EDID bytes into an EdidInfo. ParseEdid checks the length and header, reads the
// identity fields, then passes 18-byte slots of the base block and of the CTA-861 extensions to
// ParseTiming. A base-block slot that yields no timing may still carry the monitor name, which
// DescriptorText extracts. A bad checksum does not stop the parse; it is only recorded in the
// result.
constexpr size_t kBlock = 128;
constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// An 18-byte detailed timing descriptor; nullopt for display descriptors (clock 0) and for
// timings whose totals are zero.
std::optional<EdidTiming> ParseTiming(const uint8_t* d) {
  const uint32_t clock10kHz = uint32_t(d[0]) | (uint32_t(d[1]) << 8);
  if (clock10kHz == 0) return std::nullopt;
  EdidTiming t;
  t.pixelClockHz = uint64_t(clock10kHz) * 10000u;
  // Each size has 12 bits: the low eight in a byte of its own, the top four in a shared byte,
  // active in the high nibble and blank in the low one. With d[2] = 0x80 and d[4] = 0x70, hActive
  // is 0x80 | 0x700 = 1920.
  t.hActive = uint32_t(d[2]) | (uint32_t(d[4] & 0xF0) << 4);
  t.hBlank = uint32_t(d[3]) | (uint32_t(d[4] & 0x0F) << 8);
  t.vActive = uint32_t(d[5]) | (uint32_t(d[7] & 0xF0) << 4);
  t.vBlank = uint32_t(d[6]) | (uint32_t(d[7] & 0x0F) << 8);
  t.interlaced = (d[17] & 0x80) != 0;
  // Keeps the denominator of RefreshHz() above zero for every timing returned.
  if (t.HTotal() == 0 || t.VTotal() == 0 || t.hActive == 0 || t.vActive == 0) return std::nullopt;
  return t;
}

std::string DescriptorText(const uint8_t* d) {
  std::string s;
  // The text fills at most 13 bytes, 5 to 17, and a newline or NUL ends it sooner.
  for (int i = 5; i < 18; ++i) {
    const char c = char(d[i]);
    if (c == '\n' || c == '\0') break;
    s.push_back((c >= 0x20 && c < 0x7F) ? c : '?');
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
}  // namespace

std::string PnpIdFromWord(uint16_t w) {
  std::string s(3, '?');
  for (int i = 0; i < 3; ++i) {
    // Shifts of 10, 5 and 0 take the letters from left to right: 0x3ECC splits into 15, 22 and 12,
    // giving "OVL". Codes 0 and 27 to 31 leave the '?' in place.
    const int v = (w >> (10 - 5 * i)) & 0x1F;
    if (v >= 1 && v <= 26) s[i] = char('A' + v - 1);
  }
  return s;
}

std::optional<EdidInfo> ParseEdid(const uint8_t* data, size_t size, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<EdidInfo> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (data == nullptr || size < kBlock) return fail("EDID shorter than one 128-byte block");
  for (size_t i = 0; i < 8; ++i) {
    if (data[i] != kHeader[i]) return fail("EDID header missing");
  }
  // Nothing reachable is lost: the one-byte extension count allows 255 blocks after the base
  // block, 256 in all.
  if (size > kMaxEdidBytes) size = kMaxEdidBytes;

  EdidInfo info;
  for (int i = 0; i < 4; ++i) info.idBytes[i] = data[8 + i];
  info.manufacturerIdBE = uint16_t((data[8] << 8) | data[9]);
  info.manufacturerIdLE = uint16_t(data[8] | (data[9] << 8));
  info.productCode = uint16_t(data[10] | (data[11] << 8));
  info.manufacturer = PnpIdFromWord(info.manufacturerIdBE);
  info.serialNumber = uint32_t(data[12]) | (uint32_t(data[13]) << 8) | (uint32_t(data[14]) << 16) |
                      (uint32_t(data[15]) << 24);
  // The sum wraps modulo 256, and a valid block adds up to 0 with its checksum byte included.
  uint8_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum = uint8_t(sum + data[i]);
  info.checksumValid = sum == 0;

  // Visits the four slots at 54, 72, 90 and 108; the last ends just before the extension count at
  // 126.
  for (size_t off = 54; off + 18 <= 126; off += 18) {
    const uint8_t* d = data + off;
    if (auto t = ParseTiming(d)) {
      info.detailedTimings.push_back(*t);
    } else if (d[0] == 0 && d[1] == 0 && d[3] == 0xFC) {
      info.monitorName = DescriptorText(d);
    }
  }

  // CTA-861 extension blocks: detailed timings from byte d (byte 2) up to byte 127.
  const size_t extensions = data[126];
  // The count byte may promise more blocks than were read, so a block must also fit whole within
  // size.
  for (size_t b = 1; b <= extensions && (b + 1) * kBlock <= size; ++b) {
    const uint8_t* blk = data + b * kBlock;
    if (blk[0] != 0x02) continue;
    const size_t dtdStart = blk[2];
    // An offset below 4 would point into the extension's own header.
    if (dtdStart < 4 || dtdStart >= kBlock) continue;
    for (size_t off = dtdStart; off + 18 <= 127; off += 18) {
      // A zero pixel clock marks the end of the timings; the rest is padding.
      if (blk[off] == 0 && blk[off + 1] == 0) break;
      if (auto t = ParseTiming(blk + off)) info.detailedTimings.push_back(*t);
    }
  }
  return info;
}

}  // namespace orvel::platform
