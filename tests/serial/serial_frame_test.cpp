// Packet framing, CRC-32 and reply parsing.
#include "serial/serial_frame.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

using namespace orvel::hmd;

TEST(SerialFrame, EscapesStartEndAndEscapeBytes) {
  const uint8_t packet[] = {0x01, 0x00, 0x7E, 0x1C, 0x1D};
  // 0x1C opens the frame and 0x1D closes it. Inside, each of 0x1C, 0x1D and 0x7E becomes 0x7E
  // followed by the byte XOR 0x20, so 0x1C turns into 0x7E 0x3C.
  std::vector<uint8_t> expected = {0x1C, 0x01, 0x00, 0x7E, 0x5E, 0x7E, 0x3C, 0x7E, 0x3D, 0x1D};
  EXPECT_EQ(BuildFrame(packet, sizeof packet), expected);
  // Every byte escaped: the frame doubles and still fits its bound.
  std::vector<uint8_t> worst(100, 0x7E);
  // 100 bytes become 200, plus the start and end bytes: 202.
  EXPECT_EQ(BuildFrame(worst.data(), worst.size()).size(), MaxFrameSize(worst.size()));
}

TEST(SerialFrame, Crc32MatchesZlib) {
  auto table = MakeCrc32Table();
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The standard CRC-32 check value for the digits 1 to 9.
  EXPECT_EQ(Crc32(table, check, sizeof check), 0xCBF43926u);
  std::mt19937 rng(7);
  // Size 0 covers empty input, and the fixed seed keeps the data the same on every run.
  for (size_t size : {0u, 1u, 7u, 75u, 2047u}) {
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = uint8_t(rng());
    EXPECT_EQ(Crc32(table, data.data(), data.size()),
              uint32_t(crc32(0L, data.data(), uInt(data.size()))))
        << size;
  }
}

TEST(SerialFrame, FloatListReplies) {
  struct Case {
    const char* reply;
    int count;
    std::vector<float> values;
  } cases[] = {
      {"1.5 2.5,3.5", 3, {1.5f, 2.5f, 3.5f}},
      {"-1e-3,, 4  ,5", 3, {-0.001f, 4.f, 5.f}},
      {"NG", -1, {}},
      {"", -1, {}},
      {"1.0 abc", -1, {}},
      {"1.0 2.0x", -1, {}},
      {"nan", -1, {}},
      {"1 2 3 4 5", -1, {}},  // more than the four that fit
  };
  for (const auto& c : cases) {
    float out[4] = {9, 9, 9, 9};
    // A run of blanks and commas counts as one separator, so ",, 4  ,5" yields no empty values.
    // One bad item or a fifth number fails the whole list.
    EXPECT_EQ(ParseFloatList(c.reply, out, 4), c.count) << c.reply;
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.values[i]) << c.reply;
  }
}

TEST(SerialFrame, TextHelpers) {
  EXPECT_EQ(ParseDecimalInt("1203"), 1203);
  EXPECT_EQ(ParseDecimalInt("-7"), -7);
  EXPECT_FALSE(ParseDecimalInt("NG"));
  EXPECT_FALSE(ParseDecimalInt("12a"));
  EXPECT_FALSE(ParseDecimalInt(""));
  // Beyond the int range, so it yields no value instead of a wrapped one.
  EXPECT_FALSE(ParseDecimalInt("99999999999"));
  EXPECT_EQ(HexAddress(0xFF1000), "00ff1000");
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(HexBytes(bytes, 3), "00ab7f");
  EXPECT_EQ(ParseHexBytes("00aB7f"), (std::vector<uint8_t>{0x00, 0xAB, 0x7F}));
  EXPECT_FALSE(ParseHexBytes("0g"));
  // An odd number of digits leaves half a byte, so the whole text is refused.
  EXPECT_FALSE(ParseHexBytes("abc"));
  EXPECT_TRUE(IsValidUtf8("OK \xc3\xa9"));
  EXPECT_FALSE(IsValidUtf8("\xff\xfe"));
  // The lead byte of a two-byte sequence with its second byte missing.
  EXPECT_FALSE(IsValidUtf8("\xc3"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(StripLineEnds("\r\nOK\r\n"), "OK");
}
