// Firmware-update messages of the radio receiver (command 0x100F): the CRC of images and
// boot-loader commands, the commands to the receiver's boot loader and to a controller, the parsing
// of their replies, and the bitmap of received packets. Pure code, shared by the service and the
// simulated receiver.
#pragma once

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/byte_order.h"

namespace tamo::fwupdate {

inline constexpr uint32_t kPacketSize = 128;
// The packet index is 16 bits: a larger image would wrap it and overwrite the start of the flash.
inline constexpr size_t kMaxImageSize = size_t(65536) * kPacketSize;

// Sub-commands towards a controller (byte 0 = controller 1 or 2, byte 1 = sub-command).
inline constexpr uint8_t kCtrlStart = 0x01;
inline constexpr uint8_t kCtrlData = 0x02;
inline constexpr uint8_t kCtrlBitmap = 0x03;
inline constexpr uint8_t kCtrlFinish = 0x04;
// Reply codes of a controller (byte 9 of the reply frame).
inline constexpr uint8_t kCtrlAck = 0x90;
inline constexpr uint8_t kCtrlNack = 0x91;
inline constexpr uint8_t kCtrlReady = 0x92;
inline constexpr uint8_t kCtrlBitmapReply = 0x93;
inline constexpr uint8_t kCtrlVerify = 0x94;

// Boot-loader commands: [FE 00, u16 packet index, u16 body length L, body, u16 CRC of the 6 + L
// bytes before it], every field little-endian. The body's first byte names its kind.
inline constexpr uint8_t kBootEnter = 0x00;  // the one-byte payload that enters update mode
inline constexpr uint8_t kBootKindStartFinish = 1;
inline constexpr uint8_t kBootKindData = 2;
inline constexpr uint8_t kBootKindPackageInfo = 3;

// CRC-16/KERMIT: polynomial 0x1021 reflected, initial value 0, no final XOR; a byte at a time.
struct Crc16KermitTable {
  uint16_t entry[256];
  constexpr Crc16KermitTable() : entry() {
    for (int i = 0; i < 256; ++i) {
      uint16_t crc = uint16_t(i);
      for (int b = 0; b < 8; ++b)
        crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
      entry[i] = crc;
    }
  }
};
inline constexpr Crc16KermitTable kCrc16KermitTable{};

inline uint16_t Crc16Kermit(const uint8_t* data, size_t size) {
  uint16_t crc = 0;
  for (size_t i = 0; i < size; ++i)
    crc = uint16_t((crc >> 8) ^ kCrc16KermitTable.entry[(crc ^ data[i]) & 0xFF]);
  return crc;
}
inline uint16_t Crc16Kermit(const std::vector<uint8_t>& v) {
  return Crc16Kermit(v.data(), v.size());
}

inline uint32_t PacketCount(size_t imageSize) {
  return uint32_t((imageSize + kPacketSize - 1) / kPacketSize);
}
inline uint32_t BitmapBytes(uint32_t packets) { return (packets + 7) / 8; }

// The CRC named in an image's file name: the text between the last underscore and the last full
// stop, read as a hexadecimal number like strtol (leading blanks, a sign and "0x" accepted,
// reading stops at the first other character), low 16 bits. Empty when no digit is found or the
// number does not fit a long.
inline std::optional<uint16_t> NameCrc(const std::string& path);

// --- towards a controller ---
inline std::vector<uint8_t> ControllerStart(uint8_t controller, uint32_t imageSize,
                                            uint16_t imageCrc);
inline std::vector<uint8_t> ControllerData(uint8_t controller, uint16_t index, const uint8_t* data,
                                           size_t length);
inline std::vector<uint8_t> ControllerBitmapRequest(uint8_t controller);
inline std::vector<uint8_t> ControllerFinish(uint8_t controller);

// --- towards the receiver's boot loader ---
inline std::vector<uint8_t> BootCommand(uint16_t index, const std::vector<uint8_t>& body);
inline std::vector<uint8_t> BootStart();
inline std::vector<uint8_t> BootFinish();
inline std::vector<uint8_t> BootPackageInfo(uint32_t imageSize, uint16_t imageCrc);
inline std::vector<uint8_t> BootData(uint16_t index, const uint8_t* data, size_t length);

// A boot-loader command as the receiver reads it; empty when the layout or the CRC is wrong.
struct BootCommandView {
  uint16_t index = 0;
  const uint8_t* body = nullptr;
  size_t bodyLength = 0;
};
inline std::optional<BootCommandView> ParseBootCommand(const uint8_t* payload, size_t length);

// A 0x100F reply frame (whole frame, header included) as the service reads it.
struct UpgradeReply {
  enum class From { kInvalid, kController, kReceiver } from = From::kInvalid;
  uint8_t controller = 0;  // 1 or 2
  uint8_t code = 0;        // controller reply code
  // Bitmap reply: the bitmap bytes inside the frame (offset 10 up to the next-to-last byte).
  const uint8_t* bitmap = nullptr;
  size_t bitmapLength = 0;
  bool verifyOk = false;   // VERIFY reply: byte 10 non-zero
  bool hasVerify = false;  // VERIFY reply long enough to carry its result
  uint8_t kind = 0;        // receiver: body kind answered (byte 14)
  bool accepted = false;   // receiver: byte 15 non-zero
};
// Frames shorter than 10 bytes, and receiver replies shorter than 16, are kInvalid.
inline UpgradeReply ParseUpgradeReply(const uint8_t* frame, size_t length);

// Reply payloads as a controller or the receiver's boot loader writes them (for the simulated
// receiver and tests).
inline std::vector<uint8_t> ControllerReplyPayload(uint8_t controller, uint8_t code,
                                                   const std::vector<uint8_t>& extra = {});
inline std::vector<uint8_t> BootReplyPayload(uint8_t kind, bool accepted);

// Bitmap of received packets: packet i is bit (i mod 8), least significant first, of byte i / 8.
inline bool AllPacketsReceived(const std::vector<uint8_t>& bitmap, uint32_t count);
inline std::vector<uint16_t> MissingPackets(const std::vector<uint8_t>& bitmap, uint32_t count);

// ---------------------------------------------------------------------------------------------

inline std::optional<uint16_t> NameCrc(const std::string& path) {
  const size_t underscore = path.rfind('_');
  const size_t start = underscore == std::string::npos ? 0 : underscore + 1;
  const size_t dot = path.rfind('.');
  const size_t end = (dot == std::string::npos || dot < start) ? path.size() : dot;
  const std::string text = path.substr(start, end - start);
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(text[i + 2])))
    i += 2;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    const char c = text[i];
    const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    value = value * 16 + d;
    if (value > uint64_t(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;  // out of range
  }
  if (digits == 0) return std::nullopt;
  const uint64_t v = negative ? uint64_t(0) - value : value;
  return uint16_t(v & 0xFFFF);
}

inline std::vector<uint8_t> ControllerStart(uint8_t controller, uint32_t imageSize,
                                            uint16_t imageCrc) {
  std::vector<uint8_t> p{controller, kCtrlStart};
  orvel::protocol::AppendU32(p, imageSize);
  orvel::protocol::AppendU16(p, imageCrc);
  return p;
}

inline std::vector<uint8_t> ControllerData(uint8_t controller, uint16_t index, const uint8_t* data,
                                           size_t length) {
  std::vector<uint8_t> p{controller, kCtrlData};
  orvel::protocol::AppendU16(p, index);
  p.insert(p.end(), data, data + length);
  return p;
}

inline std::vector<uint8_t> ControllerBitmapRequest(uint8_t controller) {
  return {controller, kCtrlBitmap};
}
inline std::vector<uint8_t> ControllerFinish(uint8_t controller) {
  return {controller, kCtrlFinish};
}

inline std::vector<uint8_t> BootCommand(uint16_t index, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> c{0xFE, 0x00};
  orvel::protocol::AppendU16(c, index);
  orvel::protocol::AppendU16(c, uint16_t(body.size()));
  c.insert(c.end(), body.begin(), body.end());
  orvel::protocol::AppendU16(c, Crc16Kermit(c));
  return c;
}
inline std::vector<uint8_t> BootStart() { return BootCommand(0, {0x01, 0x06}); }
inline std::vector<uint8_t> BootFinish() { return BootCommand(0, {0x01, 0x07}); }
inline std::vector<uint8_t> BootPackageInfo(uint32_t imageSize, uint16_t imageCrc) {
  std::vector<uint8_t> body{0x03, 0x00, 0x01, 0x02};
  orvel::protocol::AppendU32(body, imageSize);
  orvel::protocol::AppendU16(body, imageCrc);
  return BootCommand(0, body);
}
inline std::vector<uint8_t> BootData(uint16_t index, const uint8_t* data, size_t length) {
  std::vector<uint8_t> body{0x02};
  body.insert(body.end(), data, data + length);
  return BootCommand(index, body);
}

inline std::optional<BootCommandView> ParseBootCommand(const uint8_t* payload, size_t length) {
  if (length < 8 || payload[0] != 0xFE || payload[1] != 0x00) return std::nullopt;
  const size_t bodyLength = orvel::protocol::ReadU16(payload + 4);
  if (length < 8 + bodyLength || bodyLength == 0) return std::nullopt;
  if (Crc16Kermit(payload, 6 + bodyLength) != orvel::protocol::ReadU16(payload + 6 + bodyLength))
    return std::nullopt;
  return BootCommandView{orvel::protocol::ReadU16(payload + 2), payload + 6, bodyLength};
}

inline UpgradeReply ParseUpgradeReply(const uint8_t* frame, size_t length) {
  UpgradeReply r;
  if (length < 10) return r;
  if (frame[8] == 1 || frame[8] == 2) {
    r.from = UpgradeReply::From::kController;
    r.controller = frame[8];
    r.code = frame[9];
    if (r.code == kCtrlBitmapReply && length >= 11) {
      r.bitmap = frame + 10;
      r.bitmapLength = length - 11;
    }
    if (r.code == kCtrlVerify && length >= 11) {
      r.hasVerify = true;
      r.verifyOk = frame[10] != 0;
    }
    return r;
  }
  if (length < 16) return r;
  r.from = UpgradeReply::From::kReceiver;
  r.kind = frame[14];
  r.accepted = frame[15] != 0;
  return r;
}

inline std::vector<uint8_t> ControllerReplyPayload(uint8_t controller, uint8_t code,
                                                   const std::vector<uint8_t>& extra) {
  std::vector<uint8_t> p(extra.size() + 3, 0);  // the last byte is a trailing byte
  p[0] = controller;
  p[1] = code;
  std::copy(extra.begin(), extra.end(), p.begin() + 2);
  return p;
}

inline std::vector<uint8_t> BootReplyPayload(uint8_t kind, bool accepted) {
  // Reply frame bytes 8..15: receiver mark, four reserved bytes, kind at 14, result at 15.
  return {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, kind, uint8_t(accepted ? 1 : 0), 0x00, 0x00};
}

inline bool AllPacketsReceived(const std::vector<uint8_t>& bitmap, uint32_t count) {
  if (bitmap.empty() || count == 0 || BitmapBytes(count) > bitmap.size()) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!(bitmap[i / 8] & (1u << (i % 8)))) return false;
  return true;
}

inline std::vector<uint16_t> MissingPackets(const std::vector<uint8_t>& bitmap, uint32_t count) {
  std::vector<uint16_t> missing;
  for (uint32_t i = 0; i < count && i / 8 < bitmap.size(); ++i)
    if (!(bitmap[i / 8] & (1u << (i % 8)))) missing.push_back(uint16_t(i));
  return missing;
}

}  // namespace tamo::fwupdate
