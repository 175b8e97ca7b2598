// Headset HID report decoding and report-descriptor parsing.
#include "hid/hid_report.h"

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "protocol/byte_order.h"

namespace orvel::hid {
namespace {

using orvel::protocol::ReadF32;
using orvel::protocol::ReadU16;
using orvel::protocol::ReadU32;

// Works out from a report descriptor how long the input reports are, and decodes raw reports into
// records. ParseReportDescriptor serves the check at open, DecodeReport the reports that follow.
// DecodeReport and FailedThermistorMask read the same three counts through this offset, one for
// temperatures and the other for fault bits. The functions keep no state between calls and signal
// bad input through their results.
constexpr size_t kThermistorOffset = 34;  // three u16 counts in a long report

}  // namespace

DescriptorInfo ParseReportDescriptor(std::span<const uint8_t> d) {
  struct Globals {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
  };
  DescriptorInfo info;
  Globals g;
  std::vector<Globals> stack;
  std::map<uint32_t, uint64_t> inputBits;  // per report ID
  size_t i = 0;
  while (i < d.size()) {
    const uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: 0xFE, data size, tag, data
      if (i + 2 >= d.size()) return info;
      // Skips the three header bytes and the data: a data size of 5 moves on by 8.
      i += 3 + d[i + 1];
      continue;
    }
    // The low two bits of a short item's prefix code its data size, with code 3 meaning 4 bytes.
    // Prefix 0x75, for example, has 1 data byte, type 1 and tag 7, so it sets the report size.
    static constexpr size_t kSizes[4] = {0, 1, 2, 4};
    const size_t size = kSizes[prefix & 0x03];
    if (i + 1 + size > d.size()) return info;
    uint32_t value = 0;
    // Item data is little-endian: bytes 0x34 0x12 give 0x1234.
    for (size_t k = 0; k < size; ++k) value |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
    const uint8_t type = (prefix >> 2) & 0x03;
    const uint8_t tag = prefix >> 4;
    if (type == 0 && tag == 0x8) {  // Main: Input
      // The item's flags are not looked at, so constant padding counts towards the length too, as
      // it does on the wire.
      inputBits[g.reportId] += static_cast<uint64_t>(g.reportSize) * g.reportCount;
    } else if (type == 1) {  // Global
      switch (tag) {
        case 0x7:
          g.reportSize = value;
          break;
        case 0x8:
          g.reportId = value;
          info.usesReportIds = true;
          break;
        case 0x9:
          g.reportCount = value;
          break;
        case 0xA:
          // Push saves the report ID along with size and count, and a pop brings all three back. A
          // pop without a push ends the parse as invalid.
          stack.push_back(g);
          break;
        case 0xB:
          if (stack.empty()) return info;
          g = stack.back();
          stack.pop_back();
          break;
        default:
          break;
      }
    }
    i += 1 + size;
  }
  uint64_t maxBits = 0;
  for (const auto& [id, bits] : inputBits) maxBits = std::max(maxBits, bits);
  // Rounds up to whole bytes and adds the report-ID byte even when no IDs are declared: 208 bits
  // give 26 + 1 = 27. Without input bits the length is 0.
  info.inputReportLength = maxBits == 0 ? 0 : static_cast<size_t>((maxBits + 7) / 8) + 1;
  info.valid = true;
  return info;
}

float ThermistorCountToCelsius(uint16_t count) {
  // Scales the count to volts, turns the divider's voltage into a resistance ratio, and applies
  // the beta equation around 298.15 K. Count 2048 gives a ratio of about 0.39 and a result of
  // about 45.7.
  const double v = count * 1.8 / 4095.0;
  const double r = v / (1.8 - v) * 39000.0 / 100000.0;
  const double t = 1.0 / (std::log(r) / 4250.0 + 1.0 / 298.15) - 273.5;
  return static_cast<float>(t);
}

bool DecodeReport(std::span<const uint8_t> report, uint32_t kind, sShmHIDPackData* record) {
  const size_t expected = kind == 1 ? kShortReportLength : kind == 2 ? kLongReportLength : 0;
  // This exact length check keeps the fixed offsets below in bounds: the last read ends at byte 26
  // of a short report and at byte 43 of a long one.
  if (expected == 0 || report.size() != expected || record == nullptr) return false;
  const uint8_t* p = report.data();
  sShmHIDPackData r{};
  r.worn = p[1] & 0x01;
  for (int k = 0; k < 3; ++k) {
    r.gyro[k] = ReadF32(p + 2 + 4 * k);
    r.accel[k] = ReadF32(p + 14 + 4 * k);
  }
  // The three buttons share one byte: 0x05 means volume up and passthrough pressed, volume down
  // not.
  r.volumeUpButton = p[26] & 0x01;
  r.volumeDownButton = (p[26] >> 1) & 0x01;
  r.passthroughButton = (p[26] >> 2) & 0x01;
  if (kind == 1) {
    // Short reports carry no thermal data or time. Level 1 is below 7, so olHIDGetData returns 52
    // for these records.
    r.thermalStatus = 1;
    r.sampleTime = 0;
    for (int k = 0; k < 3; ++k) r.temperature[k] = 0.0f;
    r.imuTemperature = 0.0f;
  } else {
    r.thermalStatus = ReadU16(p + 28);
    r.sampleTime = ReadU32(p + 30);
    for (int k = 0; k < 3; ++k)
      r.temperature[k] = ThermistorCountToCelsius(ReadU16(p + kThermistorOffset + 2 * k));
    r.imuTemperature = ReadF32(p + 40);
  }
  std::memcpy(record, &r, sizeof r);
  return true;
}

uint32_t FailedThermistorMask(std::span<const uint8_t> report) {
  if (report.size() != kLongReportLength) return 0;
  uint32_t mask = 0;
  for (int k = 0; k < 3; ++k) {
    // Counts 0, 2000 and 4095 set bits 0 and 2, giving mask 5.
    if (IsFailedThermistorCount(ReadU16(report.data() + kThermistorOffset + 2 * k)))
      mask |= 1u << k;
  }
  return mask;
}

bool ReportHasFailedThermistor(std::span<const uint8_t> report) {
  return FailedThermistorMask(report) != 0;
}

}  // namespace orvel::hid
