// Decoding of headset HID reports and report descriptors.
#include "hid/hid_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sim/hid_device.h"

using orvel::hid::DecodeReport;
using orvel::hid::ParseReportDescriptor;
using orvel::hid::ThermistorCountToCelsius;

namespace {

// Checks that raw headset reports turn into the right record and that report descriptors give the
// right length. This helper encodes a long report with the simulator and then overwrites single
// bytes, which lets a test set bits that the sample's fields do not offer. Another test builds its
// report by hand and compares record bytes, so an error shared by encoder and decoder would still
// show. Decoding depends on the requested kind and the exact length: 27 bytes for kind 1, 44 for
// kind 2.
std::vector<uint8_t> LongReport(uint8_t worn, uint8_t buttons, uint16_t status,
                                std::array<uint16_t, 3> counts) {
  orvel::sim::HidSample s;
  // These values are exact in binary floating point and differ from each other, so swapped axes
  // show up without rounding doubts.
  s.gyro[0] = 1.5f;
  s.gyro[1] = -2.25f;
  s.gyro[2] = 100.0f;
  s.accel[0] = 0.125f;
  s.accel[1] = -1.0f;
  s.accel[2] = 0.5f;
  s.status = status;
  // Four different bytes, so a wrong byte order cannot go unnoticed.
  s.sampleTime = 0xA1B2C3D4;
  for (int k = 0; k < 3; ++k) s.thermistor[k] = counts[k];
  s.imuTemperature = 41.5f;
  auto r = orvel::sim::EncodeHidReport(s, 2);
  r[1] = worn;
  r[26] = buttons;
  r[27] = 0xEE;  // never reaches the record
  return r;
}

}  // namespace

TEST(HidReport, ThermistorConversion) {
  struct Case {
    uint16_t count;
    double celsius;
    double tolerance;
  };
  // Temperature falls as the count rises, from 577.23 at count 1 to 23.27 at 3000. Both ends of
  // the 12-bit range, 0 and 4095, give -273.5 instead of following the curve.
  const Case cases[] = {{0, -273.5, 1e-4},   {4095, -273.5, 1e-4}, {1, 577.23, 0.01},
                        {1000, 75.34, 0.01}, {2048, 45.73, 0.01},  {3000, 23.27, 0.01}};
  for (const auto& c : cases) {
    EXPECT_NEAR(ThermistorCountToCelsius(c.count), c.celsius, c.tolerance) << c.count;
  }
  EXPECT_TRUE(orvel::hid::IsFailedThermistorCount(0));
  EXPECT_TRUE(orvel::hid::IsFailedThermistorCount(4095));
  // The failure test covers just the two end values; their neighbours 1 and 4094 count as
  // readings.
  EXPECT_FALSE(orvel::hid::IsFailedThermistorCount(1));
  EXPECT_FALSE(orvel::hid::IsFailedThermistorCount(4094));
}

TEST(HidReport, LongReportFields) {
  struct Case {
    uint8_t worn, buttons;
    uint16_t status;
    uint8_t expWorn, expUp, expDown, expPass;
  };
  // Bit 0 of the worn byte decides, so 0xFE is not worn and 0xFF is. Button bits 0, 1 and 2 are
  // up, down and passthrough: 0x05 gives up and passthrough, and 0xF8 gives none.
  const Case cases[] = {
      {0x01, 0x07, 0x0107, 1, 1, 1, 1},
      {0xFE, 0xF8, 0x0000, 0, 0, 0, 0},
      {0xFF, 0x02, 0xFFFF, 1, 0, 1, 0},
      {0x00, 0x05, 0x0006, 0, 1, 0, 1},
  };
  for (const auto& c : cases) {
    // The three counts differ and are not in ascending order, so mixed-up sensors would be seen.
    const auto report = LongReport(c.worn, c.buttons, c.status, {2048, 3000, 1000});
    sShmHIDPackData r;
    ASSERT_TRUE(DecodeReport(report, 2, &r));
    EXPECT_EQ(r.worn, c.expWorn);
    EXPECT_EQ(r.volumeUpButton, c.expUp);
    EXPECT_EQ(r.volumeDownButton, c.expDown);
    EXPECT_EQ(r.passthroughButton, c.expPass);
    // Status 0xFFFF must become 65535; sign extension would give 0xFFFFFFFF.
    EXPECT_EQ(r.thermalStatus, static_cast<uint32_t>(c.status));  // zero-extended
    EXPECT_EQ(r.sampleTime, 0xA1B2C3D4u);
    EXPECT_FLOAT_EQ(r.gyro[1], -2.25f);
    EXPECT_FLOAT_EQ(r.gyro[2], 100.0f);
    EXPECT_FLOAT_EQ(r.accel[0], 0.125f);
    EXPECT_NEAR(r.temperature[0], 45.73, 0.01);
    EXPECT_NEAR(r.temperature[1], 23.27, 0.01);
    EXPECT_NEAR(r.temperature[2], 75.34, 0.01);
    EXPECT_FLOAT_EQ(r.imuTemperature, 41.5f);
  }
}

TEST(HidReport, GoldenLongReportBytes) {
  // Byte-exact record of a hand-built report: offsets of the record layout.
  std::vector<uint8_t> report(44, 0);
  report[1] = 1;
  const float one = 1.0f;
  std::memcpy(&report[2], &one, 4);   // gyro x
  // Gyro takes bytes 2 to 13 and accel 14 to 25, which puts accel z at 22.
  std::memcpy(&report[22], &one, 4);  // accel z
  report[26] = 0x04;                  // passthrough
  report[28] = 0x07;                  // status low byte: IMU values unusable
  report[29] = 0x01;
  report[30] = 0x10;  // sample time 0x00000010
  // Thermistors are two bytes each from offset 34, low byte first, so 0x0FFF is stored as FF 0F at
  // 38.
  report[38] = 0xFF;  // thermistor 2: count 4095 (failed)
  report[39] = 0x0F;
  sShmHIDPackData r;
  ASSERT_TRUE(DecodeReport(report, 2, &r));
  // The record is packed: worn at 0, gyro at 1, accel at 13, three buttons from 25, status at 28,
  // sample time at 32, temperatures at 36, IMU temperature at 48, 52 bytes in all.
  uint8_t bytes[52];
  std::memcpy(bytes, &r, 52);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1 + 3], 0x3F);  // gyro x = 1.0f, little-endian 00 00 80 3F
  // Accel starts at 13, z lies 8 bytes further, and 3 more reach the high byte of the float.
  EXPECT_EQ(bytes[13 + 8 + 3], 0x3F);
  EXPECT_EQ(bytes[27], 1);
  EXPECT_EQ(bytes[28], 0x07);
  EXPECT_EQ(bytes[29], 0x01);
  // The 16-bit status widens to 32 bits in the record, so its upper bytes are zero.
  EXPECT_EQ(bytes[30], 0x00);
  EXPECT_EQ(bytes[32], 0x10);
  EXPECT_FLOAT_EQ(r.temperature[2], -273.5f);  // stored as the conversion gives it
  EXPECT_TRUE(orvel::hid::ReportHasFailedThermistor(report));
}

TEST(HidReport, ShortReportAndWrongLengths) {
  orvel::sim::HidSample s;
  s.worn = true;
  s.gyro[0] = 3.0f;
  s.status = 0x0107;
  s.sampleTime = 99;
  auto shortReport = orvel::sim::EncodeHidReport(s, 1);
  ASSERT_EQ(shortReport.size(), 27u);
  sShmHIDPackData r;
  ASSERT_TRUE(DecodeReport(shortReport, 1, &r));
  EXPECT_EQ(r.worn, 1);
  EXPECT_FLOAT_EQ(r.gyro[0], 3.0f);
  // A short report ends before the status bytes. The sample's 0x0107 is therefore lost and the
  // decoder fills in 1.
  EXPECT_EQ(r.thermalStatus, 1u);
  // The record was not initialized, so these zeros show that the decoder itself clears the fields
  // a short report lacks.
  EXPECT_EQ(r.sampleTime, 0u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(r.temperature[k], 0.0f);
  EXPECT_EQ(r.imuTemperature, 0.0f);

  sShmHIDPackData untouched;
  std::memset(&untouched, 0xAB, sizeof untouched);
  const auto longReport = orvel::sim::EncodeHidReport(s, 2);
  // 43 bytes, one less than a long report, to show that the length must match exactly.
  const std::vector<uint8_t> tooShort(longReport.begin(), longReport.end() - 1);
  EXPECT_FALSE(DecodeReport(tooShort, 2, &untouched));
  EXPECT_FALSE(DecodeReport(longReport, 1, &untouched));
  EXPECT_FALSE(DecodeReport(shortReport, 2, &untouched));
  // Kind 3 is unknown and is refused whatever the length.
  EXPECT_FALSE(DecodeReport(longReport, 3, &untouched));
  EXPECT_FALSE(DecodeReport({}, 2, &untouched));
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&untouched)[0], 0xAB);
}

TEST(HidReport, DescriptorLength) {
  for (int kind : {1, 2}) {
    const size_t expected = kind == 1 ? 27 : 44;
    const auto withId = ParseReportDescriptor(orvel::sim::HidReportDescriptor(kind, true));
    EXPECT_TRUE(withId.valid);
    EXPECT_TRUE(withId.usesReportIds);
    // The length includes the ID byte even when the descriptor uses no report IDs, so both
    // variants give the same number.
    EXPECT_EQ(withId.inputReportLength, expected);
    const auto noId = ParseReportDescriptor(orvel::sim::HidReportDescriptor(kind, false));
    EXPECT_TRUE(noId.valid);
    EXPECT_FALSE(noId.usesReportIds);
    EXPECT_EQ(noId.inputReportLength, expected);
  }
  // Two numbered reports: the longest counts. Push/Pop keep the globals.
  const std::vector<uint8_t> two = {0x85, 0x01, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,  // 4 bytes
                                    0xA4, 0x85, 0x02, 0x95, 0x0A, 0x81, 0x02, 0xB4,  // 10 bytes
                                    0x81, 0x02};  // report 1 again after Pop: 8 bytes in all
  const auto info = ParseReportDescriptor(two);
  EXPECT_TRUE(info.valid);
  // Pop brings back report 1 and its count of 4, so report 1 has 4 + 4 = 8 bytes and report 2 has
  // 10. The longest plus the ID byte is 11.
  EXPECT_EQ(info.inputReportLength, 11u);
  // Truncated item data, Pop without Push.
  EXPECT_FALSE(ParseReportDescriptor(std::vector<uint8_t>{0x06, 0x00}).valid);
  EXPECT_FALSE(ParseReportDescriptor(std::vector<uint8_t>{0xB4}).valid);
}
