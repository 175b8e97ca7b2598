// Reads and writes of fixed-width values at any alignment: the one byte-order helper of every
// wire format here. Little-endian (HID reports, radio frames, command-socket packets, and the
// simulator's encoders of them), and big-endian for the few fields that put the high byte first
// (the camera bridge's flash requests).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace orvel::protocol {

inline uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

inline uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint64_t ReadU64(const uint8_t* p) {
  return uint64_t(ReadU32(p)) | (uint64_t(ReadU32(p + 4)) << 32);
}

inline float ReadF32(const uint8_t* p) {
  const uint32_t bits = ReadU32(p);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

inline void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

inline void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline void WriteU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline void WriteF32(uint8_t* p, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  WriteU32(p, bits);
}

// Big-endian: the high byte first.
inline uint16_t ReadU16BE(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

inline uint32_t ReadU32BE(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void WriteU16BE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

inline void WriteU32BE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * (3 - i)));
}

// Appends the value's bytes to `out`.
inline void AppendU16(std::vector<uint8_t>& out, uint16_t v) {
  out.resize(out.size() + 2);
  WriteU16(out.data() + out.size() - 2, v);
}

inline void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  WriteU32(out.data() + out.size() - 4, v);
}

inline void AppendU64(std::vector<uint8_t>& out, uint64_t v) {
  out.resize(out.size() + 8);
  WriteU64(out.data() + out.size() - 8, v);
}

}  // namespace orvel::protocol
