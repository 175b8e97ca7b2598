// Radio frames: golden bytes of every message the service sends, and reassembly of the serial
// byte stream whatever its chunking.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/radio/radio_frame.h"
#include "service_common/service_utils.h"

namespace tamo::radio {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes Ascii(const char* s) { return Bytes(s, s + std::strlen(s)); }

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RadioFrame, GoldenFramesOfSentMessages) {
  struct Case {
    const char* name;
    uint16_t command;
    Bytes payload;
    Bytes wire;
  };
  const Case cases[] = {
      {"start stream", kCmdStartStream, Ascii("StartStream"),
       Hex("11 00 aa 55 0d 00 01 01 53 74 61 72 74 53 74 72 65 61 6d")},
      {"stop stream", kCmdStopStream, Ascii("StopStream"),
       Cat(Hex("10 00 aa 55 0c 00 02 01"), Ascii("StopStream"))},
      {"pair start", kCmdPairControl, {0x00, 0x04, 0x64}, Hex("09 00 aa 55 05 00 10 10 00 04 64")},
      {"pair stop", kCmdPairControl, {0x00, 0x02, 0x00}, Hex("09 00 aa 55 05 00 10 10 00 02 00")},
      {"pair clear", kCmdPairControl, {0x00, 0x03, 0x00}, Hex("09 00 aa 55 05 00 10 10 00 03 00")},
      {"pair query", kCmdQueryPairStatus, {0x00, 0x00}, Hex("08 00 aa 55 04 00 11 10 00 00")},
      {"version left", kCmdReadVersion, {0x01}, Hex("07 00 aa 55 03 00 09 10 01")},
      {"serial number aux", kCmdReadSn, {0x03}, Hex("07 00 aa 55 03 00 06 10 03")},
      {"debug on",
       kCmdDebugLogControl,
       {0x01, 0x00, 0x01},
       Hex("09 00 aa 55 05 00 30 01 01 00 01")},
      {"debug off",
       kCmdDebugLogControl,
       {0x00, 0x00, 0x00},
       Hex("09 00 aa 55 05 00 30 01 00 00 00")},
      {"loss start", kCmdStartImuLostAnalyze, {0, 0}, Hex("08 00 aa 55 04 00 2d 01 00 00")},
      {"loss stop", kCmdStopImuLostAnalyze, {0, 0}, Hex("08 00 aa 55 04 00 2e 01 00 00")},
      {"vdd", kCmdReadVddVoltage, {0, 0}, Hex("08 00 aa 55 04 00 2f 01 00 00")},
      {"time sync", kCmdTimeSync, Hex("88 77 66 55 44 33 22 11"),
       Hex("0e 00 aa 55 0a 00 00 10 88 77 66 55 44 33 22 11")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeFrame(c.command, c.payload), c.wire);
    EXPECT_EQ(BuildFrame(c.command, c.payload.data(), uint32_t(c.payload.size()), nullptr),
              c.wire.size());
  }
}

TEST(RadioFrame, OversizedPayloadIsRefused) {
  EXPECT_EQ(BuildFrame(0x1234, nullptr, 65529, nullptr), 65537u);
  EXPECT_EQ(BuildFrame(0x1234, nullptr, 65530, nullptr), 0u);  // length A would not fit 16 bits
}

// A stream of mixed frames as the receiver sends it, with check bytes where they belong.
Bytes ImuFrame(uint8_t hand, uint64_t t, bool goodCheck = true) {
  Bytes f = Hex("1f 00 aa 55 1b 00 6a 02");
  f.push_back(hand);
  for (int i = 0; i < 8; ++i) f.push_back(uint8_t(t >> (8 * i)));
  for (int i = 0; i < 15; ++i) f.push_back(uint8_t(i * 17 + hand));
  f.push_back(XorChecksum(f.data(), 32) ^ (goodCheck ? 0 : 0xFF));
  return f;
}

Bytes InputFrame(uint8_t hand, uint8_t battery) {
  Bytes f = Hex("15 00 aa 55 11 00 6c 02");
  f.push_back(hand);
  for (int i = 0; i < 8; ++i) f.push_back(0);
  f.push_back(battery);
  for (int i = 0; i < 4; ++i) f.push_back(0);
  f.push_back(XorChecksum(f.data(), 22));
  return f;
}

// True when an IMU or input frame fails its check byte (as the protocol's handlers judge it).
bool FailsCheckByte(const uint8_t* f, uint32_t n) {
  const uint16_t command = ReadU16(f + 6);
  if (command == kCmdControllerImuData && n >= kImuFrameLength)
    return XorChecksum(f, kImuFrameLength - 1) != f[kImuFrameLength - 1];
  if (command == kCmdControllerData && n >= kControllerFrameLength)
    return XorChecksum(f, kControllerFrameLength - 1) != f[kControllerFrameLength - 1];
  return false;
}

// Every frame handed on, and those its handler refused for their check byte.
struct Collected {
  std::vector<Bytes> frames;
  uint64_t refused = 0;
  FrameReassembler reassembler{[this](uint8_t* f, uint32_t n) {
    frames.emplace_back(f, f + n);
    const bool bad = FailsCheckByte(f, n);
    refused += bad;
    return !bad;
  }};
};

std::vector<Bytes> MixedFrames() {
  std::vector<Bytes> frames;
  for (int i = 0; i < 6; ++i) {
    frames.push_back(ImuFrame(uint8_t(1 + i % 2), 1000000ull * i));
    if (i % 3 == 0) frames.push_back(InputFrame(uint8_t(1 + i % 2), 0x80 | 42));
  }
  // A version reply whose payload holds "AA 55" right where a chunk could begin.
  frames.push_back(
      Cat(Hex("1b 00 aa 55 17 00 09 10 01 00 aa 55 02 03 04 05 06 07"), Bytes(11, 0x11)));
  frames.push_back(MakeFrame(kCmdStartStream, Bytes{0xBB}));
  return frames;
}

Bytes Join(const std::vector<Bytes>& frames) {
  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

TEST(RadioReassembly, SameFramesWhereverTheStreamIsCut) {
  const std::vector<Bytes> frames = MixedFrames();
  const Bytes stream = Join(frames);
  // One cut at every position, and two cuts at every pair of positions close together (frames
  // torn into three pieces, pieces shorter than a header).
  for (size_t a = 0; a <= stream.size(); ++a) {
    for (size_t b = a; b <= std::min(stream.size(), a + 12); ++b) {
      Collected c;
      c.reassembler.Push(stream.data(), a);
      c.reassembler.Push(stream.data() + a, b - a);
      c.reassembler.Push(stream.data() + b, stream.size() - b);
      ASSERT_EQ(c.frames, frames) << "cuts at " << a << " and " << b;
      ASSERT_EQ(c.reassembler.Buffered(), 0u);
      ASSERT_EQ(c.reassembler.SkippedBytes(), 0u);
    }
  }
  // Byte by byte.
  Collected c;
  for (uint8_t byte : stream) c.reassembler.Push(&byte, 1);
  EXPECT_EQ(c.frames, frames);
}

TEST(RadioReassembly, GarbageAndBadFramesCostOnlyThemselves) {
  const Bytes good1 = ImuFrame(1, 1), good2 = ImuFrame(2, 2), good3 = InputFrame(1, 7);
  const Bytes corrupt = ImuFrame(1, 3, /*goodCheck=*/false);
  Bytes torn = ImuFrame(2, 4);
  torn.resize(17);  // the rest of this frame was lost on the way
  // Headers that cannot be frames: inconsistent lengths, no command id, larger than the buffer.
  const Bytes bogus = Hex("09 00 aa 55 09 00 04 00 aa 55 00 00 ff ff aa 55 fb ff");
  const Bytes stream = Join({Hex("00 55 aa"), good1, corrupt, good2, torn, good3, bogus, good1});

  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Collected c;
    c.reassembler.Push(stream.data(), cut);
    c.reassembler.Push(stream.data() + cut, stream.size() - cut);
    // Every good frame arrives; the corrupt and the torn frame are handed on (their handlers refuse
    // them) and are the only casualties.
    std::vector<Bytes> good;
    for (const Bytes& f : c.frames)
      if (!FailsCheckByte(f.data(), uint32_t(f.size()))) good.push_back(f);
    ASSERT_EQ(good, (std::vector<Bytes>{good1, good2, good3, good1})) << "cut at " << cut;
    ASSERT_EQ(c.refused, 2u) << "cut at " << cut;
  }
}

TEST(RadioReassembly, LongStreamsPassThroughTheBoundedBuffer) {
  std::vector<Bytes> frames;
  for (int i = 0; i < 2000; ++i) frames.push_back(ImuFrame(uint8_t(1 + i % 2), uint64_t(i)));
  const Bytes stream = Join(frames);
  Collected c;
  // Chunks larger than the reassembly buffer, as a slow reader might get them.
  for (size_t pos = 0; pos < stream.size(); pos += 20000)
    c.reassembler.Push(stream.data() + pos, std::min<size_t>(20000, stream.size() - pos));
  EXPECT_EQ(c.frames.size(), frames.size());
  EXPECT_EQ(c.frames, frames);
}

}  // namespace
}  // namespace tamo::radio
