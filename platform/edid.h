// EDID parsing: identity (manufacturer and product ids) and detailed timings, bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel::platform {

// A detailed timing descriptor. The refresh rate is kept exact as the fraction
// pixelClockHz / (hTotal x vTotal).
struct EdidTiming {
  uint64_t pixelClockHz = 0;
  uint32_t hActive = 0, hBlank = 0;
  uint32_t vActive = 0, vBlank = 0;
  bool interlaced = false;

  uint64_t HTotal() const { return uint64_t(hActive) + hBlank; }
  uint64_t VTotal() const { return uint64_t(vActive) + vBlank; }
  uint64_t RateNumerator() const { return pixelClockHz; }
  uint64_t RateDenominator() const { return HTotal() * VTotal(); }
  double RefreshHz() const { return double(RateNumerator()) / double(RateDenominator()); }
};

struct EdidInfo {
  uint8_t idBytes[4] = {};        // bytes 8..11 as stored
  uint16_t manufacturerIdLE = 0;  // bytes 8-9 read little-endian (what Windows reports)
  uint16_t manufacturerIdBE = 0;  // bytes 8-9 read big-endian (the PNP id as EDID stores it)
  uint16_t productCode = 0;       // bytes 10-11 read little-endian
  std::string manufacturer;       // three-letter PNP id, e.g. "OVL"
  uint32_t serialNumber = 0;      // bytes 12-15, little-endian
  std::string monitorName;        // display product name descriptor (0xFC), trimmed
  bool checksumValid = false;     // of the base block
  std::vector<EdidTiming> detailedTimings;  // base block first, then CTA-861 extension blocks
};

// Largest EDID read from a connector: 256 blocks of 128 bytes.
constexpr size_t kMaxEdidBytes = 256 * 128;

// Parses an EDID. Needs the 8-byte header and a whole 128-byte base block; extension blocks are
// read only as far as the buffer holds them. Timings with a zero pixel clock or zero totals are
// skipped. nullopt with a reason in *error when the data is not an EDID.
std::optional<EdidInfo> ParseEdid(const uint8_t* data, size_t size, std::string* error = nullptr);
inline std::optional<EdidInfo> ParseEdid(const std::vector<uint8_t>& bytes,
                                         std::string* error = nullptr) {
  return ParseEdid(bytes.data(), bytes.size(), error);
}

// The three-letter PNP id of a big-endian manufacturer word (5 bits per letter, 'A' = 1).
std::string PnpIdFromWord(uint16_t bigEndianWord);

}  // namespace orvel::platform
