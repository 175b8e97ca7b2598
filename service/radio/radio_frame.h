// Frames of the radio receiver's serial protocol: building, reading fields, and reassembling
// frames from the serial byte stream. Pure code, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/radio_messages.h"

namespace tamo::radio {

// Fields of a frame are read and written with the little-endian helpers.
using orvel::protocol::ReadU16;
using orvel::protocol::ReadU32;
using orvel::protocol::ReadU64;
using orvel::protocol::WriteF32;
using orvel::protocol::WriteU16;
using orvel::protocol::WriteU64;

inline constexpr uint32_t kReassemblyBufferSize = 16384;

// Writes the 8-byte header and the payload into `out` (payload + 8 bytes) and returns the total
// length; with a null `out` only returns the length. The length fields are 16-bit: a payload above
// 65529 bytes does not fit a frame, and 0 is returned without writing.
uint32_t BuildFrame(uint16_t command, const void* payload, uint32_t payloadLength, uint8_t* out);
std::vector<uint8_t> MakeFrame(uint16_t command, const void* payload, uint32_t payloadLength);
inline std::vector<uint8_t> MakeFrame(uint16_t command, const std::vector<uint8_t>& payload) {
  return MakeFrame(command, payload.data(), uint32_t(payload.size()));
}

// Rebuilds frames from serial chunks of any size and hands each complete frame to the handler,
// in stream order. The result does not depend on where the chunks were cut:
// - bytes of an unfinished frame (header included) are kept until the rest arrives;
// - bytes that cannot start a frame are skipped one at a time;
// - a header whose frame could never fit the buffer is not taken for a header;
// - every complete frame is handed on; when the handler refuses it (its check byte failed: most
//   likely a torn frame that swallowed the start of the next one), the scan resumes one byte
//   after its start, so a torn frame does not take the next good one with it.
// Used by one thread at a time.
class FrameReassembler {
 public:
  // Returns false when it refused the frame as torn.
  using FrameHandler = std::function<bool(uint8_t* frame, uint32_t length)>;
  explicit FrameReassembler(FrameHandler handler) : handler_(std::move(handler)) {}

  void Push(const uint8_t* data, size_t length);
  // Bytes skipped because they did not form a header.
  uint64_t SkippedBytes() const { return skipped_; }
  size_t Buffered() const { return fill_; }

 private:
  void Scan();
  FrameHandler handler_;
  uint8_t buffer_[kReassemblyBufferSize];
  size_t fill_ = 0;
  uint64_t skipped_ = 0;
};

}  // namespace tamo::radio
