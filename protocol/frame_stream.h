// Camera frame stream over a Unix stream socket: how a simulated camera and the capture layer
// talk. Every message is a 16-byte header (little-endian) followed by `length` payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvel::framestream {

inline constexpr uint32_t kMagic = 0x4D52464F;  // "OFRM"
inline constexpr uint32_t kMaxPayload = 64u << 20;

enum MessageType : uint32_t {
  kCapabilities = 1,  // camera -> host on connect: FormatEntry[]
  kSelect = 2,        // host -> camera: one FormatEntry; the camera starts streaming it
  kFrame = 3,         // camera -> host: the frame's bytes
};

struct Header {
  uint32_t magic;
  uint32_t type;
  uint32_t length;
  uint32_t reserved;
};
static_assert(sizeof(Header) == 16);

// One capture format: V4L2 fourcc, size, frame interval in seconds (num/den).
struct FormatEntry {
  uint32_t fourcc;
  uint32_t width;
  uint32_t height;
  uint32_t intervalNum;
  uint32_t intervalDen;
};
static_assert(sizeof(FormatEntry) == 20);

inline constexpr uint32_t kFourccYuyv = 'Y' | ('U' << 8) | ('Y' << 16) | ('V' << 24);

inline Header MakeHeader(MessageType type, uint32_t length) {
  return Header{kMagic, type, length, 0};
}
inline bool HeaderValid(const Header& h) {
  return h.magic == kMagic && h.length <= kMaxPayload && h.type >= kCapabilities &&
         h.type <= kFrame;
}

}  // namespace orvel::framestream
