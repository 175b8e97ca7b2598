// Packet builder and stream parser of the local command socket.
#include "service_common/packet_framing.h"

#include <cstring>

#include "protocol/byte_order.h"
#include "service_common/async_logger.h"

namespace tamo {
namespace {

uint32_t ReadU32(const char* p) {
  return orvel::protocol::ReadU32(reinterpret_cast<const uint8_t*>(p));
}

}  // namespace

// The stored length counts the header as well as the body, which is what Extract expects when it
// steps from one packet to the next.
std::vector<char> BuildPacket(uint32_t command, uint64_t requestId, const char* body,
                              uint64_t length) {
  std::vector<char> packet(length + kPacketHeaderSize, 0);
  DataHeader header{};
  header.magic = kPacketMagic;
  header.length = uint32_t(length + kPacketHeaderSize);
  header.command = command;
  header.reserved = 0;
  header.requestId = requestId;
  std::memcpy(packet.data(), &header, sizeof(header));
  // An empty body may come with a null pointer, so the copy is skipped.
  if (length) std::memcpy(packet.data() + kPacketHeaderSize, body, length);
  return packet;
}

PacketStreamParser::PacketStreamParser(PacketCallback callback)
    : buffer_(2048), callback_(std::move(callback)) {}

// Bytes 0 to fill_ are the unparsed part of the stream; the buffer grows to fit and keeps its size
// afterwards.
void PacketStreamParser::Feed(const void* data, uint64_t size, int32_t socket) {
  LogPrintf("%s debug:OnDataReceive 1, size = %zu, current len = %zu\n", "sock_parse", size_t(size),
            size_t(fill_));
  if (buffer_.size() < fill_ + size) buffer_.resize(fill_ + size);
  if (size) std::memcpy(buffer_.data() + fill_, data, size);
  fill_ += size;
  const uint64_t left = Extract(fill_, socket);
  // The leftover must start at offset 0 for the next call. Source and target can overlap, hence
  // memmove.
  if (left && left != fill_) std::memmove(buffer_.data(), buffer_.data() + (fill_ - left), left);
  fill_ = left;
}

uint64_t PacketStreamParser::Extract(uint64_t n, int32_t socket) {
  uint64_t p = 0;
  while (n - p >= kPacketHeaderSize) {
    const char* at = buffer_.data() + p;
    const uint32_t magic = ReadU32(at);
    if (magic == kPacketMagic) {
      const uint32_t length = ReadU32(at + 4);
      // The lower bound also keeps the loop moving: a length of 0 would leave p in place forever.
      if (length >= kPacketHeaderSize && length <= kMaxPacketLength) {
        if (n - p < length) {
          LogPrintf("%s debug:OnDataReceive data no enough, len = %zu\n", "sock_parse",
                    size_t(fill_));
          // The partial packet is kept from its magic on, so its header is read again after the
          // next Feed.
          return n - p;
        }
        DataHeader header;
        std::memcpy(&header, at, sizeof(header));
        // Both pointers are good only during the call: the header is a local copy and the body
        // lies in buffer_, which Feed later overwrites.
        callback_(&header, reinterpret_cast<const uint8_t*>(at + kPacketHeaderSize), socket);
        p += length;
        continue;
      }
      // A length that cannot be a packet: skip this magic and look for the next one.
      LogPrintf("%s warn:OnDataReceive bad packet length = %u\n", "sock_parse", length);
    } else {
      LogPrintf("%s debug:OnDataReceive 2, magic code = %x, real = %x\n", "sock_parse", magic,
                kPacketMagic);
    }
    bool found = false;
    // Starting at p + 1 guarantees progress even when the magic at p was genuine but its length
    // was not.
    for (uint64_t q = p + 1; n - q >= kPacketHeaderSize; ++q) {
      if (ReadU32(buffer_.data() + q) == kPacketMagic) {
        p = q;
        found = true;
        break;
      }
    }
    // The last bytes, one short of a header, were not searched and may begin a packet, so they
    // stay.
    if (!found) return kPacketHeaderSize - 1;
  }
  return n - p;
}

}  // namespace tamo
