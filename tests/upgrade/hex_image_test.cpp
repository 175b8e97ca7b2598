// Intel HEX image reader: records, segments and lengths, and the files it must refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/utf.h"
#include "tests/common/test_env.h"
#include "upgrade/fw_hex_image.h"

namespace {

// Builds small Intel HEX files from records with computed checksums, loads them with FWHexImage
// and compares the segments, the fill bytes and the return value. Rec makes one line, Data wraps
// it for data records, and Lines joins them into the text that Write stores in a temporary folder.
// The table test checks good and refused files; the two later tests look at the bytes in a segment
// and at what a failed load leaves behind. Library log lines arrive through Capture in gLines,
// which the tests share, so it is emptied before each table case.
std::vector<std::string> gLines;
std::mutex gLinesMutex;
// Copies exactly size bytes, so the stored line needs no terminator and does not depend on text
// after the call.
void Capture(const char* text, uint64_t size) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  gLines.emplace_back(text, size);
}

// One record with its checksum: count, 16-bit address, type, data.
std::string Rec(int count, int address, int type, const std::vector<int>& data) {
  // Nine characters and the terminator have to fit: the colon, two digits of count, four of
  // address and two of type.
  char buf[16];
  std::snprintf(buf, sizeof buf, ":%02X%04X%02X", count, address, type);
  std::string s = buf;
  // The checksum runs over bytes, so the address is added as its high and low halves: 0x01F0 adds
  // 0x01 and 0xF0.
  unsigned sum = unsigned(count + (address >> 8) + (address & 0xFF) + type);
  for (int b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    s += buf;
    sum += unsigned(b);
  }
  // Two's complement of the low byte of the sum, so that all bytes including the checksum add up
  // to 0 modulo 256. The end-of-file record sums to 1 and gets FF. The outer mask turns 0x100 into
  // 00 when the low byte is 0.
  std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return s + buf;
}
std::string Data(int address, const std::vector<int>& data) {
  return Rec(int(data.size()), address, 0, data);
}
const std::string kEof = ":00000001FF";

std::vector<int> Bytes(int n, int first) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back((first + i) & 0xFF);
  return v;
}

std::string Lines(const std::vector<std::string>& lines, const char* end = "\n") {
  std::string s;
  for (const auto& l : lines) s += l + end;
  return s;
}

struct Segment {
  // Full address of the first data byte, not the start of its 64 KiB window: data at 0x0100 gives
  // 0x0100.
  int64_t base;
  // Span from the first data byte to the end of the last, gaps included: 0x0100 to 0x0200 is
  // 0x100, though the records carry only 32 bytes.
  uint64_t length;
};

struct Case {
  const char* name;
  std::string text;
  bool ok;
  std::vector<Segment> segments;  // checked when ok
  int badLine = 0;                // > 0: the error names this line
};

class HexImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvel::test::MakeTempSubdir("hex");
    RegisterDebugCallback(&Capture);
    std::lock_guard<std::mutex> lock(gLinesMutex);
    gLines.clear();
  }
  void TearDown() override { RegisterDebugCallback(nullptr); }
  std::wstring Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Load opens it. Binary mode keeps the CR LF case as written.
    std::ofstream(path, std::ios::binary) << text;
    return orvel::platform::Utf8ToWide(path);
  }
  bool Logged(const std::string& what) {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    for (const auto& l : gLines)
      if (l.find(what) != std::string::npos) return true;
    return false;
  }
  std::string dir_;
};

TEST_F(HexImageTest, LoadsAndRefusesFilesAsTable) {
  std::string longLine = ":" + std::string(600, '0');
  std::string nonHex = Data(0x0000, Bytes(4, 1));
  // Index 10 is the second digit of the first data byte, after nine header characters. The line
  // keeps its length, so the length rule can't be what refuses it.
  nonHex[10] = 'G';
  // A record of c data bytes has 11 + 2c characters, so four bytes make 19. Cutting at 17 drops
  // just the checksum, F6 for the bytes 0 to 3, and the 00 put there is wrong. An empty file gives
  // no segment, while an end-of-file record alone gives one of length 0.
  std::vector<Case> cases = {
      {"only end-of-file record", Lines({kEof}), true, {{0, 0}}},
      {"empty file", "", true, {}},
      {"end-of-file without trailing line feed",
       Data(0, Bytes(4, 0)) + "\n" + kEof,
       true,
       {{0, 4}}},
      {"first data at 0x0100, last ending at 0x0200",
       Lines({Data(0x0100, Bytes(16, 0)), Data(0x01F0, Bytes(16, 0)), kEof}),
       true,
       {{0x0100, 0x100}}},
      {"CR LF line ends", Lines({Data(0x0000, Bytes(16, 0)), kEof}, "\r\n"), true, {{0, 16}}},
      {"extended linear address 08 00",
       Lines({Rec(2, 0, 4, {0x08, 0x00}), Data(0x0000, Bytes(16, 0)), kEof}),
       true,
       {{0x08000000, 16}}},
      {"extended linear address with one byte fills the second with FF",
       Lines({Rec(1, 0, 4, {0x01}), kEof}),
       true,
       {{int64_t(0x01FF) << 16, 0}}},
      {"two windows",
       Lines({Rec(2, 0, 4, {0, 0}), Data(0, Bytes(8, 0)), Rec(2, 0, 4, {0, 1}),
              Data(0, Bytes(4, 0)), kEof}),
       true,
       {{0, 8}, {0x10000, 4}}},
      {"types 2, 3, 5 are ignored",
       Lines({Rec(2, 0, 2, {0x10, 0}), Rec(4, 0, 3, {0, 0, 0, 0}), Rec(4, 0, 5, {0, 0, 0, 0}),
              Data(0, Bytes(2, 0)), kEof}),
       true,
       {{0, 2}}},
      {"line without ':'", Lines({Data(0, Bytes(4, 0)).substr(1), kEof}), false, {}, 1},
      {"empty line", Lines({Data(0, Bytes(4, 0)), "", kEof}), false, {}, 2},
      {"length not 11 + 2c", Lines({Data(0, Bytes(4, 0)) + "00", kEof}), false, {}, 1},
      {"bad checksum", Lines({Data(0, Bytes(4, 0)).substr(0, 17) + "00", kEof}), false, {}, 1},
      {"32-byte record with a standard checksum",
       Lines({Rec(0x20, 0, 0, Bytes(32, 0x40)), kEof}),
       false,
       {},
       1},
      // Faults of the plain reading of the format, refused here:
      {"line of 524 characters or more",
       Lines({Data(0, Bytes(4, 0)), longLine, kEof}),
       false,
       {},
       2},
      {"data but no end-of-file record",
       Lines({Data(0, Bytes(16, 0)), Data(0x10, Bytes(16, 0))}),
       false,
       {},
       2},
      {"record below the first data address",
       Lines({Data(0x0100, Bytes(4, 0)), Data(0x0000, Bytes(4, 0)), kEof}),
       false,
       {},
       2},
      {"non-hex digit", Lines({nonHex, kEof}), false, {}, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string name = "case" + std::to_string(i) + ".hex";
    FWHexImage image;
    {
      std::lock_guard<std::mutex> lock(gLinesMutex);
      gLines.clear();
    }
    EXPECT_EQ(image.Load(Write(name, c.text)), c.ok);
    if (c.ok) {
      // A wrong count ends the test here, before the loop indexes past the loaded segments.
      ASSERT_EQ(image.segments.size(), c.segments.size());
      for (size_t s = 0; s < c.segments.size(); ++s) {
        EXPECT_EQ(image.segments[s].baseAddress, c.segments[s].base) << s;
        EXPECT_EQ(image.segments[s].length, c.segments[s].length) << s;
      }
      // The empty file loads with no segments, and back() must not be called on an empty
      // container.
      if (!image.segments.empty()) {
        EXPECT_EQ(image.currentSegment, &image.segments.back());
      }
    } else if (c.badLine > 0) {
      EXPECT_TRUE(Logged(name + ":" + std::to_string(c.badLine) + ":"))
          << "no line naming the file and line";
    }
  }
}

TEST_F(HexImageTest, DataRecordFillsItsOffsetsAndFillerWithFF) {
  FWHexImage image;
  ASSERT_TRUE(image.Load(Write("eight.hex", Lines({Data(0x0010, Bytes(8, 0xA0)), kEof}))));
  ASSERT_EQ(image.segments.size(), 1u);
  const uint8_t* d = image.segments[0].data.get();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(d[0x10 + k], 0xA0 + k);
  // The record ends at 0x18, so the rest of that 16-byte row must still hold the filler.
  for (int k = 8; k < 16; ++k) EXPECT_EQ(d[0x10 + k], 0xFF);
  EXPECT_EQ(d[0x0F], 0xFF);
  EXPECT_EQ(image.segments[0].length, uint64_t(0x18 - 0x10));
  EXPECT_EQ(image.firstDataAddress, 0x10);

  // Data below the 0x0100 start sit at their own offsets in a 64 KiB window.
  image.Clear();
  EXPECT_TRUE(image.segments.empty());
  // -1 marks that no data has been seen, since 0 is a valid first address.
  EXPECT_EQ(image.firstDataAddress, -1);
  ASSERT_TRUE(image.Load(Write(
      "window.hex", Lines({Data(0x0100, Bytes(16, 0)), Data(0x01F0, Bytes(16, 0x30)), kEof}))));
  EXPECT_EQ(image.segments[0].data[0x100], 0x00);
  // The second record starts at 0x1F0 with 0x30, so its sixteenth byte, at 0x1FF, is 0x3F.
  EXPECT_EQ(image.segments[0].data[0x1FF], 0x3F);
  EXPECT_EQ(image.segments[0].data[0x200], 0xFF);
}

TEST_F(HexImageTest, RecordsBeforeABadLineStayAndTooManySegmentsFail) {
  FWHexImage image;
  EXPECT_FALSE(image.Load(Write("bad.hex", Lines({Data(0, Bytes(4, 0)), "garbage", kEof}))));
  ASSERT_EQ(image.segments.size(), 1u);
  EXPECT_EQ(image.segments[0].length, 4u);

  std::vector<std::string> lines;
  // The loop includes kMaxSegments itself, so it asks for one window more than allowed, each 64
  // KiB above the last. The index is a single data byte here, so this works only while
  // kMaxSegments is at most 255.
  for (int i = 0; i <= int(FWHexImage::kMaxSegments); ++i) lines.push_back(Rec(2, 0, 4, {0, i}));
  lines.push_back(kEof);
  image.Clear();
  EXPECT_FALSE(image.Load(Write("many.hex", Lines(lines))));
  // The segments opened before the limit was hit stay, as the good record does above.
  EXPECT_EQ(image.segments.size(), FWHexImage::kMaxSegments);
  EXPECT_FALSE(image.Load(L"/nonexistent/x.hex"));
}

}  // namespace
