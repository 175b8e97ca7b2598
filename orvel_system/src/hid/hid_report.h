// Headset HID input reports: report-descriptor length, report decoding, thermistor conversion.
// Pure functions from bytes to values; the device code in hmd_hid_reader.cpp only moves bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/bus_records.h"

namespace orvel::hid {

inline constexpr uint16_t kHmdVendorId = 0x7C3A;
inline constexpr uint16_t kHmdProductId = 0x9FED;
inline constexpr size_t kShortReportLength = 27;  // report kind 1, report-ID byte included
inline constexpr size_t kLongReportLength = 44;   // report kind 2, report-ID byte included

// What a report descriptor declares about input reports.
struct DescriptorInfo {
  bool valid = false;          // the descriptor parsed to its end
  bool usesReportIds = false;  // reports carry a leading report-ID byte on the wire
  // Length of the longest input report counted as Windows does: the report-ID byte (0 when the
  // device declares no IDs) plus the report's data bytes.
  size_t inputReportLength = 0;
};

// Walks the short items of a HID report descriptor, summing Report Size x Report Count of every
// Input item per report ID. Malformed descriptors give valid = false.
DescriptorInfo ParseReportDescriptor(std::span<const uint8_t> descriptor);

// Raw thermistor count of the 12-bit converter to degrees Celsius, as the headset's divider and
// thermistor give it. Counts 0 and 4095 (open or shorted sensor) yield -273.5.
float ThermistorCountToCelsius(uint16_t count);

// True when a raw count cannot come from a working thermistor (open or shorted sensor).
inline bool IsFailedThermistorCount(uint16_t count) { return count == 0 || count >= 4095; }

// Decodes one whole report (report-ID byte first) of the given kind (1 short, 2 long) into a
// record. False, record untouched, when the length does not match the kind.
bool DecodeReport(std::span<const uint8_t> report, uint32_t kind, sShmHIDPackData* record);

// Bit k set when thermistor k of a long report reads as a failed sensor; 0 for any other report.
uint32_t FailedThermistorMask(std::span<const uint8_t> report);

// True when a long report carries a thermistor count of a failed sensor.
bool ReportHasFailedThermistor(std::span<const uint8_t> report);

}  // namespace orvel::hid
