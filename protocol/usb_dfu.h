// The MCU loader's USB DFU interface (7C3A:A014): its control requests, states and status record,
// and the control-transfer messages by which a simulated loader is reached over a Unix socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace orvel::dfu {

inline constexpr uint16_t kLoaderVendorId = 0x7C3A;
inline constexpr uint16_t kLoaderProductId = 0xA014;
inline constexpr int kLoaderInterface = 0;

// Setup packets the host sends (wIndex is always 0).
inline constexpr uint8_t kTypeVendorIn = 0xC0;  // loader version
inline constexpr uint8_t kTypeClassIn = 0xA1;   // GETSTATUS
inline constexpr uint8_t kTypeClassOut = 0x21;  // DNLOAD, ABORT
inline constexpr uint8_t kRequestVersion = 0x00;
inline constexpr uint8_t kRequestDnload = 0x01;
inline constexpr uint8_t kRequestGetStatus = 0x03;
inline constexpr uint8_t kRequestAbort = 0x06;
inline constexpr uint16_t kVersionLength = 2;
inline constexpr uint16_t kStatusLength = 6;
inline constexpr uint16_t kFirstBlockNumber = 2;

// bState values.
inline constexpr int kStateIdle = 2;
inline constexpr int kStateDnloadSync = 3;
inline constexpr int kStateDnBusy = 4;
inline constexpr int kStateDnloadIdle = 5;
inline constexpr int kStateManifestSync = 6;
inline constexpr int kStateError = 10;

// GETSTATUS record: bStatus, bwPollTimeout (3 bytes, little-endian, ms), bState, iString.
struct Status {
  uint8_t status = 0;
  uint32_t pollTimeoutMs = 0;
  uint8_t state = 0;
  uint8_t string = 0;
};

inline Status ParseStatus(const uint8_t (&b)[kStatusLength]) {
  Status s;
  s.status = b[0];
  s.pollTimeoutMs = uint32_t(b[1]) | (uint32_t(b[2]) << 8) | (uint32_t(b[3]) << 16);
  s.state = b[4];
  s.string = b[5];
  return s;
}

inline void WriteStatus(const Status& s, uint8_t (&b)[kStatusLength]) {
  b[0] = s.status;
  b[1] = uint8_t(s.pollTimeoutMs);
  b[2] = uint8_t(s.pollTimeoutMs >> 8);
  b[3] = uint8_t(s.pollTimeoutMs >> 16);
  b[4] = s.state;
  b[5] = s.string;
}

struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  bool operator==(const SetupPacket&) const = default;
  bool IsIn() const { return (bmRequestType & 0x80) != 0; }
};

// Socket endpoint (SOCK_SEQPACKET, one message each way per transfer).
//   request: the 8-byte setup packet (little-endian fields), then wLength data bytes for an OUT
//            transfer (none for IN);
//   reply:   int32 little-endian result (bytes transferred, or negative: the transfer failed),
//            then the data bytes for an IN transfer (at most wLength).
inline constexpr size_t kSetupSize = 8;
inline constexpr size_t kMaxTransfer = 4096;

inline std::vector<uint8_t> EncodeRequest(const SetupPacket& s, const uint8_t* out,
                                          size_t outSize) {
  std::vector<uint8_t> m(kSetupSize + (s.IsIn() ? 0 : outSize));
  m[0] = s.bmRequestType;
  m[1] = s.bRequest;
  m[2] = uint8_t(s.wValue);
  m[3] = uint8_t(s.wValue >> 8);
  m[4] = uint8_t(s.wIndex);
  m[5] = uint8_t(s.wIndex >> 8);
  m[6] = uint8_t(s.wLength);
  m[7] = uint8_t(s.wLength >> 8);
  if (!s.IsIn() && outSize > 0) std::memcpy(m.data() + kSetupSize, out, outSize);
  return m;
}

// nullopt when the message is shorter than a setup packet or its OUT data do not match wLength.
inline std::optional<SetupPacket> DecodeRequest(const uint8_t* m, size_t size,
                                                std::vector<uint8_t>* outData) {
  if (size < kSetupSize) return std::nullopt;
  SetupPacket s;
  s.bmRequestType = m[0];
  s.bRequest = m[1];
  s.wValue = uint16_t(m[2] | (m[3] << 8));
  s.wIndex = uint16_t(m[4] | (m[5] << 8));
  s.wLength = uint16_t(m[6] | (m[7] << 8));
  size_t data = size - kSetupSize;
  if (s.IsIn() ? data != 0 : data != s.wLength) return std::nullopt;
  if (outData) outData->assign(m + kSetupSize, m + size);
  return s;
}

inline std::vector<uint8_t> EncodeReply(int32_t result, const uint8_t* in, size_t inSize) {
  std::vector<uint8_t> m(4 + inSize);
  uint32_t r = uint32_t(result);
  for (int i = 0; i < 4; ++i) m[i] = uint8_t(r >> (8 * i));
  if (inSize > 0) std::memcpy(m.data() + 4, in, inSize);
  return m;
}

// False when the message is shorter than its result field.
inline bool DecodeReply(const uint8_t* m, size_t size, int32_t* result, const uint8_t** in,
                        size_t* inSize) {
  if (size < 4) return false;
  *result = int32_t(uint32_t(m[0]) | (uint32_t(m[1]) << 8) | (uint32_t(m[2]) << 16) |
                    (uint32_t(m[3]) << 24));
  *in = m + 4;
  *inSize = size - 4;
  return true;
}

}  // namespace orvel::dfu
