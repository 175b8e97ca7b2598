// Frames of the radio receiver's serial protocol: building and reassembly.
#include "service/radio/radio_frame.h"

#include <algorithm>

#include "service_common/service_utils.h"

namespace tamo::radio {

uint32_t BuildFrame(uint16_t command, const void* payload, uint32_t payloadLength, uint8_t* out) {
  if (payloadLength > 0xFFFFu - 6) return 0;
  const uint32_t total = payloadLength + kFrameHeaderSize;
  if (!out) return total;
  WriteU16(out, uint16_t(payloadLength + 6));
  WriteU16(out + 2, kFrameMarker);
  WriteU16(out + 4, uint16_t(payloadLength + 2));
  WriteU16(out + 6, command);
  if (payloadLength) std::memcpy(out + kFrameHeaderSize, payload, payloadLength);
  return total;
}

std::vector<uint8_t> MakeFrame(uint16_t command, const void* payload, uint32_t payloadLength) {
  std::vector<uint8_t> frame(BuildFrame(command, payload, payloadLength, nullptr));
  if (!frame.empty()) BuildFrame(command, payload, payloadLength, frame.data());
  return frame;
}

void FrameReassembler::Push(const uint8_t* data, size_t length) {
  // The scan always leaves less than one frame (at most the buffer size) behind, so the buffer
  // takes at least one new byte per round and nothing received is dropped for lack of room.
  while (length > 0) {
    const size_t n = std::min(length, sizeof(buffer_) - fill_);
    std::memcpy(buffer_ + fill_, data, n);
    fill_ += n;
    data += n;
    length -= n;
    Scan();
  }
}

void FrameReassembler::Scan() {
  size_t pos = 0;
  while (pos < fill_) {
    const size_t remaining = fill_ - pos;
    const uint8_t* p = buffer_ + pos;
    if (remaining < 4) break;  // the marker is not here yet
    if (ReadU16(p + 2) != kFrameMarker) {
      ++skipped_;
      ++pos;
      continue;
    }
    if (remaining < 6) break;  // length B is not here yet
    const uint32_t lengthA = ReadU16(p);
    const uint32_t lengthB = ReadU16(p + 4);
    const uint32_t total = lengthA + 2;
    if (lengthA != lengthB + 4 || lengthB < 2 || total > sizeof(buffer_)) {
      ++skipped_;
      ++pos;
      continue;
    }
    if (total > remaining) break;  // the rest of this frame comes with a later chunk
    if (handler_(buffer_ + pos, total)) {
      pos += total;
    } else {
      ++pos;
    }
  }
  if (pos > 0) {
    std::memmove(buffer_, buffer_ + pos, fill_ - pos);
    fill_ -= pos;
  }
}

}  // namespace tamo::radio
