// Frames of the radio receiver's serial protocol: building, reading fields, and reassembling
// frames from the serial byte stream. Pure code, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace tamo::radio {

// Frame layout, little-endian:
//   u16 length A (= payload + 6), u16 marker 0x55AA (bytes AA 55), u16 length B (= payload + 2),
//   u16 command id, payload.
inline constexpr uint16_t kFrameMarker = 0x55AA;
inline constexpr uint32_t kFrameHeaderSize = 8;
inline constexpr uint32_t kReassemblyBufferSize = 16384;

// Command ids, sent and received.
enum Command : uint16_t {
  kCmdStartStream = 0x0101,
  kCmdStopStream = 0x0102,
  kCmdStartImuLostAnalyze = 0x012D,
  kCmdStopImuLostAnalyze = 0x012E,
  kCmdReadVddVoltage = 0x012F,
  kCmdDebugLogControl = 0x0130,
  kCmdControllerImuData = 0x026A,
  kCmdHeadNrfData = 0x026B,
  kCmdControllerData = 0x026C,
  kCmdTimestampOffset = 0x026D,
  kCmdTimeSync = 0x1000,
  kCmdHaptic = 0x1001,
  kCmdReadSn = 0x1006,
  kCmdReadVersion = 0x1009,
  kCmdFirmwareUpgrade = 0x100F,
  kCmdPairControl = 0x1010,
  kCmdQueryPairStatus = 0x1011,
  kCmdRadioStatistics = 0x8282,
  kCmdDebugLogOutput = 0x8283,
};

// Sub-commands of kCmdPairControl.
inline constexpr uint8_t kPairStart = 0x04;
inline constexpr uint8_t kPairStop = 0x02;
inline constexpr uint8_t kPairClear = 0x03;

// Received frames that carry a check byte: minimum length and where the byte sits.
inline constexpr uint32_t kImuFrameLength = 33;         // sample at 8..31, check byte at 32
inline constexpr uint32_t kControllerFrameLength = 23;  // record at 8..21, check byte at 22

inline uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t ReadU64(const uint8_t* p) {
  return uint64_t(ReadU32(p)) | (uint64_t(ReadU32(p + 4)) << 32);
}
inline void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void WriteU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void WriteF32(uint8_t* p, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(bits >> (8 * i));
}

// Writes the 8-byte header and the payload into `out` (payload + 8 bytes) and returns the total
// length; with a null `out` only returns the length. The length fields are 16-bit: a payload above
// 65529 bytes does not fit a frame, and 0 is returned without writing.
uint32_t BuildFrame(uint16_t command, const void* payload, uint32_t payloadLength, uint8_t* out);
std::vector<uint8_t> MakeFrame(uint16_t command, const void* payload, uint32_t payloadLength);
inline std::vector<uint8_t> MakeFrame(uint16_t command, const std::vector<uint8_t>& payload) {
  return MakeFrame(command, payload.data(), uint32_t(payload.size()));
}

// True when a complete frame that carries a check byte fails it (IMU and input frames). A frame
// that fails is most likely a torn frame that swallowed the start of the next one.
bool FailsCheckByte(const uint8_t* frame, uint32_t length);

// Rebuilds frames from serial chunks of any size and hands each complete frame to the handler,
// in stream order. The result does not depend on where the chunks were cut:
// - bytes of an unfinished frame (header included) are kept until the rest arrives;
// - bytes that cannot start a frame are skipped one at a time;
// - a header whose frame could never fit the buffer is not taken for a header;
// - a frame that fails its check byte is still handed on (its handler counts it), and the scan
//   resumes one byte after its start, so a torn frame does not take the next good one with it.
// Used by one thread at a time.
class FrameReassembler {
 public:
  using FrameHandler = std::function<void(uint8_t* frame, uint32_t length)>;
  explicit FrameReassembler(FrameHandler handler) : handler_(std::move(handler)) {}

  void Push(const uint8_t* data, size_t length);
  // Bytes skipped because they did not form a header.
  uint64_t SkippedBytes() const { return skipped_; }
  // Frames handed on that failed their check byte.
  uint64_t BadFrames() const { return badFrames_; }
  size_t Buffered() const { return fill_; }

 private:
  void Scan();
  FrameHandler handler_;
  uint8_t buffer_[kReassemblyBufferSize];
  size_t fill_ = 0;
  uint64_t skipped_ = 0;
  uint64_t badFrames_ = 0;
};

}  // namespace tamo::radio
