// Packet builder and stream parser: golden bytes, chunking, garbage and bad length fields.
#include "service_common/packet_framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tamo {
namespace {

// Checks the 24-byte packet header in both directions: BuildPacket's output is compared with fixed
// bytes, then fed to a PacketStreamParser whole, in pieces, after garbage or with a falsified
// length. A Collector owns the parser and keeps a copy of what its callback hands over, so a case
// feeds bytes and then inspects the packets and the count of bytes still buffered. Each case makes
// its own Collector, since leftover bytes would run into the next one.
struct Packet {
  uint32_t command;
  uint64_t requestId;
  std::string body;
  int32_t socket;
};

// The callback captures this, so a copied or moved Collector would hold a parser that still writes
// to the old object. The length field counts the header too, hence the body size of length - 24;
// that would wrap around for a length below 24, so the callback relies on the parser never
// delivering one.
struct Collector {
  std::vector<Packet> packets;
  PacketStreamParser parser{[this](const DataHeader* h, const uint8_t* body, int32_t socket) {
    packets.push_back({h->command, h->requestId,
                       std::string(reinterpret_cast<const char*>(body), h->length - 24), socket});
  }};
  void Feed(const std::vector<char>& bytes) { parser.Feed(bytes.data(), bytes.size(), 9); }
};

// From here on this function hides the struct of the same name, so Collector, which needs the
// type, must stand above it.
std::vector<char> Packet(uint32_t command, uint64_t id, const std::string& body) {
  return BuildPacket(command, id, body.data(), body.size());
}

std::vector<char> Concat(std::initializer_list<std::vector<char>> parts) {
  std::vector<char> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PacketFraming, BuildPacketGoldenBytes) {
  const std::string body = R"({"action_result":"success","code":0,"type":"pause"})";
  auto packet = Packet(5, 7, body);
  // Fields are little-endian: length at offset 4, command at 8, request id at 16. The body has 51
  // characters, so the length is 24 + 51 = 75, or 0x4b.
  const uint8_t header[24] = {0x18, 0x0b, 0x0d, 0x00, 0x4b, 0x00, 0x00, 0x00,
                              0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(packet.size(), 24 + body.size());
  EXPECT_EQ(std::memcmp(packet.data(), header, 24), 0);
  EXPECT_EQ(std::string(packet.begin() + 24, packet.end()), body);

  auto event = BuildPacket(258, 0, nullptr, 0);
  const uint8_t eventHeader[24] = {0x18, 0x0b, 0x0d, 0x00, 0x18, 0x00, 0x00, 0x00,
                                   0x02, 0x01, 0x00, 0x00, 0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0};
  ASSERT_EQ(event.size(), 24u);
  EXPECT_EQ(std::memcmp(event.data(), eventHeader, 24), 0);
}

TEST(PacketFraming, ChunkingVariants) {
  auto a = Packet(1, 11, R"({"type":"sdk_version"})");
  auto b = Packet(5, 12, R"({"type":"pause"})");
  auto both = Concat({a, b});

  {  // two packets in one chunk, in order
    Collector c;
    c.Feed(both);
    ASSERT_EQ(c.packets.size(), 2u);
    EXPECT_EQ(c.packets[0].requestId, 11u);
    EXPECT_EQ(c.packets[1].body, R"({"type":"pause"})");
    EXPECT_EQ(c.packets[1].socket, 9);
    EXPECT_EQ(c.parser.Buffered(), 0u);
  }
  {  // one packet over three chunks: delivered once, after the third
    Collector c;
    // The packet has 24 + 22 = 46 bytes. The cuts fall inside the magic (3) and six bytes into the
    // body (30), so even a complete header must not trigger delivery.
    c.Feed({a.begin(), a.begin() + 3});
    c.Feed({a.begin() + 3, a.begin() + 30});
    EXPECT_TRUE(c.packets.empty());
    c.Feed({a.begin() + 30, a.end()});
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].body, R"({"type":"sdk_version"})");
  }
  {  // byte by byte
    Collector c;
    for (char ch : both) c.Feed({ch});
    EXPECT_EQ(c.packets.size(), 2u);
  }
  {  // header only
    Collector c;
    c.Feed(BuildPacket(3, 4, nullptr, 0));
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].body, "");
  }
}

TEST(PacketFraming, GarbageIsSkippedUpToTheNextMagic) {
  auto a = Packet(6, 1, R"({"type":"resume"})");
  {  // five bytes of garbage before a packet
    Collector c;
    c.Feed(Concat({{'x', 'y', 'z', 'w', 'v'}, a}));
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].command, 6u);
  }
  {  // 30 bytes without a magic: 23 kept
    Collector c;
    c.Feed(std::vector<char>(30, 'q'));
    // 23 is one byte short of a header; the kept bytes are garbage as well and must be skipped
    // once the packet follows.
    EXPECT_EQ(c.parser.Buffered(), 23u);
    c.Feed(a);
    EXPECT_EQ(c.packets.size(), 1u);
  }
  {  // a magic cut by the chunk boundary is still found
    Collector c;
    auto stream = Concat({std::vector<char>(40, 'g'), a});
    c.Feed({stream.begin(), stream.begin() + 42});
    c.Feed({stream.begin() + 42, stream.end()});
    ASSERT_EQ(c.packets.size(), 1u);
  }
}

// Length fields that cannot be a packet must not stall the stream or grow the buffer.
TEST(PacketFraming, BadLengthFieldsResynchronise) {
  auto good = Packet(2, 5, R"({"device_type":1})");
  // 23 is the largest length too small for a header, and kMaxPacketLength + 1 the smallest one too
  // large. Request id 5 proves that the good packet arrived, as the bad one carries 1.
  for (uint32_t badLength : {0u, 1u, 23u, kMaxPacketLength + 1, 0xFFFFFFFFu}) {
    Collector c;
    auto bad = Packet(5, 1, "{}");
    std::memcpy(bad.data() + 4, &badLength, 4);
    c.Feed(Concat({bad, good}));
    ASSERT_EQ(c.packets.size(), 1u) << "length " << badLength;
    EXPECT_EQ(c.packets[0].requestId, 5u);
    EXPECT_EQ(c.parser.Buffered(), 0u);
  }
  {  // the largest accepted packet still arrives
    Collector c;
    // The header counts towards the limit, so this body makes the length field exactly
    // kMaxPacketLength.
    std::string body(kMaxPacketLength - 24, ' ');
    c.Feed(Packet(11, 3, body));
    ASSERT_EQ(c.packets.size(), 1u);
    EXPECT_EQ(c.packets[0].body.size(), body.size());
  }
}

}  // namespace
}  // namespace tamo
