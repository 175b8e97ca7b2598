// RIFF "WAVE" walk.
#include "lumoralinkserver/wave_riff.h"

#include <cstring>

namespace orvel::server {
namespace {

// Walks the chunks of a RIFF WAVE image in memory until it has both format and samples, in either
// order, and accepts PCM only. The returned samples are a view into the caller's bytes, which must
// outlive the result. Lengths are compared with what remains, so a huge chunk length cannot
// overflow the position.
constexpr size_t kMinWaveBytes = 44;  // a resource must be larger than 43 bytes
constexpr size_t kChunkHeader = 8;
constexpr size_t kPcmFormatBytes = 16;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
bool Is(const uint8_t* p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

}  // namespace

std::optional<WaveSound> ParseWave(std::span<const uint8_t> bytes) {
  const size_t size = bytes.size();
  if (size < kMinWaveBytes) return std::nullopt;
  const uint8_t* base = bytes.data();
  if (!Is(base, "RIFF") || !Is(base + 8, "WAVE")) return std::nullopt;

  std::optional<WaveFormat> format;
  std::optional<std::span<const uint8_t>> samples;
  size_t at = 12;
  while (!(format && samples)) {
    if (size - at < kChunkHeader) break;  // `at` never passes `size` (checked below)
    const uint8_t* chunk = base + at;
    const size_t length = Le32(chunk + 4);
    if (length > size - at - kChunkHeader) break;  // reaches past the end
    const uint8_t* body = chunk + kChunkHeader;
    if (Is(chunk, "fmt ")) {
      if (length < kPcmFormatBytes) return std::nullopt;
      WaveFormat f;
      f.formatTag = Le16(body);
      f.channels = Le16(body + 2);
      f.samplesPerSec = Le32(body + 4);
      f.avgBytesPerSec = Le32(body + 8);
      f.blockAlign = Le16(body + 12);
      f.bitsPerSample = Le16(body + 14);
      // The extra-size field exists only in format chunks of 18 bytes or more.
      if (length >= kPcmFormatBytes + 2) f.extraSize = Le16(body + 16);
      format = f;
    } else if (Is(chunk, "data")) {
      samples = std::span<const uint8_t>(body, length);
    }
    // Chunk bodies are padded to an even length: a length of 5 advances by 8 + 5 + 1 = 14.
    const size_t next = kChunkHeader + length + (length & 1);
    // A last odd chunk without its pad byte ends the walk, but what was already read still counts.
    if (next > size - at) break;
    at += next;
  }
  if (!format || !samples || format->formatTag != kWaveFormatPcm) return std::nullopt;
  return WaveSound{*format, *samples};
}

}  // namespace orvel::server
