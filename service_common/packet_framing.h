// Packets of the local command socket: the builder and the stream parser that cuts a TCP byte
// stream into packets, resynchronising on the magic after garbage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/packet_header.h"

namespace tamo {

// Largest packet accepted. Requests and replies are short JSON texts; a length field above this
// is treated as garbage, so a peer cannot make the parser hold an unbounded buffer.
inline constexpr uint32_t kMaxPacketLength = 1u << 20;

// Header + body in one buffer.
std::vector<char> BuildPacket(uint32_t command, uint64_t requestId, const char* body,
                              uint64_t length);

// Reassembles packets of one byte stream. Not thread-safe: one parser per connection, fed by the
// thread that reads that connection.
class PacketStreamParser {
 public:
  using PacketCallback =
      std::function<void(const DataHeader* header, const uint8_t* body, int32_t socket)>;

  explicit PacketStreamParser(PacketCallback callback);

  // Appends `size` bytes and calls the callback once per complete packet, in order.
  void Feed(const void* data, uint64_t size, int32_t socket);

  // Bytes held back for the next Feed.
  uint64_t Buffered() const { return fill_; }

 private:
  // Extracts packets from buffer_[0, n); returns how many bytes at the end are left over.
  uint64_t Extract(uint64_t n, int32_t socket);

  std::vector<char> buffer_;
  uint64_t fill_ = 0;
  PacketCallback callback_;
};

}  // namespace tamo
