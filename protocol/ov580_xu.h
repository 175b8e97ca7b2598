// The OV580 camera bridges' UVC extension unit: its identity, the 384-byte SPI flash requests
// written to its control, the search for its unit id in a USB device's raw descriptors, and the
// messages by which a simulated unit is reached over a Unix socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/byte_order.h"

namespace orvel::ov580 {

// USB ids of the bridges: headset ids first, the chip maker's defaults second, then the id that
// only the command-line upload selects.
inline constexpr uint16_t kHeadsetVendorId = 0x7C3A;
inline constexpr uint16_t kStereoProductId = 0xA018;
inline constexpr uint16_t kRgbProductId = 0xA017;
inline constexpr uint16_t kChipVendorId = 0x05A9;
inline constexpr uint16_t kChipStereoProductId = 0x0583;
inline constexpr uint16_t kChipRgbProductId = 0x0584;
inline constexpr uint16_t kChipOtherProductId = 0xF580;

// guidExtensionCode {2CCB0BDA-6331-4FDB-850E-79054DBD5671} as the descriptor stores it (the first
// three fields little-endian).
inline constexpr std::array<uint8_t, 16> kExtensionGuid = {
    0xDA, 0x0B, 0xCB, 0x2C, 0x31, 0x63, 0xDB, 0x4F, 0x85, 0x0E, 0x79, 0x05, 0x4D, 0xBD, 0x56, 0x71};
inline constexpr uint8_t kSelector = 2;
inline constexpr size_t kRequestSize = 384;
using Request = std::array<uint8_t, kRequestSize>;

// SPI opcodes in byte 2 of a request.
inline constexpr uint8_t kSpiRead = 0x03;
inline constexpr uint8_t kSpiPageProgram = 0x02;
inline constexpr uint8_t kSpiSectorErase = 0x20;
inline constexpr size_t kReadDataOffset = 17;   // page data in a read's answer
inline constexpr size_t kWriteDataOffset = 16;  // page data in a write request
inline constexpr uint8_t kDone = 0x56;          // answer byte 0 once a write or erase finished
inline constexpr size_t kPageSize = 256;
inline constexpr uint32_t kSectorSize = 4096;
// The programmer writes at most this much of an image (128 KiB from its base address).
inline constexpr uint32_t kImageWindow = 0x20000;
inline constexpr uint32_t kUpperBase = 0x7000;

// A page read (kSpiRead) or page program (kSpiPageProgram) request; `data` (length bytes) only
// for a program. The address goes out big-endian in bytes 5..8, the length (at most 256)
// big-endian in bytes 11..12 and, with 0x90 in its high byte, in bytes 9..10.
inline Request PageRequest(uint8_t opcode, uint32_t address, uint16_t length,
                           const uint8_t* data = nullptr) {
  Request r{};
  r[0] = 0x51;
  r[1] = 0xA1;
  r[2] = opcode;
  protocol::WriteU32BE(&r[5], address);
  protocol::WriteU16BE(&r[9], uint16_t(0x9000 | length));
  protocol::WriteU16BE(&r[11], length);
  if (data && length <= kPageSize)
    for (size_t i = 0; i < length; ++i) r[kWriteDataOffset + i] = data[i];
  return r;
}

// A 4 KiB sector erase: only address bits 23..0 go out.
inline Request EraseRequest(uint32_t address) {
  Request r{};
  r[0] = 0x51;
  r[1] = 0xA1;
  r[2] = kSpiSectorErase;
  protocol::WriteU32BE(&r[5], address & 0x00FFFFFF);
  return r;
}

inline uint32_t RequestAddress(const Request& r) { return protocol::ReadU32BE(&r[5]); }
inline uint16_t RequestLength(const Request& r) { return protocol::ReadU16BE(&r[11]); }

// The unit id of the first extension unit with `guid` in a USB device's raw descriptors (the
// sysfs "descriptors" file: device descriptor, then every configuration's descriptors). Only
// class-specific interface descriptors (0x24) of subtype VC_EXTENSION_UNIT (0x06) that follow a
// VideoControl interface descriptor (class 0x0E, subclass 0x01) count. A truncated or malformed
// descriptor ends the walk; nullopt when no such unit was seen.
inline std::optional<uint8_t> FindExtensionUnit(std::string_view blob,
                                                const std::array<uint8_t, 16>& guid) {
  constexpr uint8_t kInterface = 0x04, kCsInterface = 0x24, kExtensionUnit = 0x06;
  constexpr uint8_t kVideoClass = 0x0E, kVideoControl = 0x01;
  bool inVideoControl = false;
  size_t at = 0;
  while (at + 2 <= blob.size()) {
    const auto* d = reinterpret_cast<const uint8_t*>(blob.data() + at);
    const size_t length = d[0];
    if (length < 2 || at + length > blob.size()) break;
    const uint8_t type = d[1];
    if (type == kInterface && length >= 9) {
      inVideoControl = d[5] == kVideoClass && d[6] == kVideoControl;
    } else if (type == kInterface) {
      inVideoControl = false;
    } else if (inVideoControl && type == kCsInterface && length >= 24 && d[2] == kExtensionUnit) {
      bool same = true;
      for (size_t i = 0; i < 16 && same; ++i) same = d[4 + i] == guid[i];
      if (same) return d[3];
    }
    at += length;
  }
  return std::nullopt;
}

// A simulated unit listens on a SOCK_SEQPACKET socket. Each host message is one query: a query
// byte (kSetCur or kGetCur), the unit id, the selector, then for a SET the 384 request bytes.
// The unit answers each query with one message: a status byte (0 when the control took the
// query) followed, for a GET, by the 384 answer bytes.
inline constexpr uint8_t kSetCur = 0x01;  // UVC_SET_CUR
inline constexpr uint8_t kGetCur = 0x81;  // UVC_GET_CUR
inline constexpr size_t kQueryHeader = 3;
inline constexpr size_t kMaxQueryMessage = kQueryHeader + kRequestSize;
inline constexpr size_t kMaxAnswerMessage = 1 + kRequestSize;

}  // namespace orvel::ov580

namespace orvel::ov580 {

// A simulated video node is a socket "<name>.sock"; its extension unit listens beside it on
// "<name>-xu.sock".
inline std::string XuSocketPath(std::string_view videoSocket) {
  std::string path(videoSocket);
  constexpr std::string_view kSuffix = ".sock";
  if (path.size() >= kSuffix.size() &&
      path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    path.resize(path.size() - kSuffix.size());
  return path + "-xu.sock";
}

}  // namespace orvel::ov580
