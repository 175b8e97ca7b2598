// The RIFF "WAVE" walk of the button sounds: finds the format and the samples of a wave file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvel::server {

constexpr uint16_t kWaveFormatPcm = 1;

// The "fmt " chunk's fields; `extraSize` is the 16-bit value after them (0 when the chunk has
// only the 16 bytes of PCM).
struct WaveFormat {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t extraSize = 0;
};

struct WaveSound {
  WaveFormat format;
  std::span<const uint8_t> samples;  // points into the walked bytes
};

// Walks the chunks of a RIFF "WAVE" file of more than 43 bytes: each chunk is a 4-character
// identifier and a 32-bit little-endian size, the next one starts at the following even offset.
// The walk stops once "fmt " (16 bytes or more) and "data" are both known; a chunk that reaches
// past the end ends it. Nothing when either is missing, "fmt " is short or the format is not PCM.
std::optional<WaveSound> ParseWave(std::span<const uint8_t> bytes);

}  // namespace orvel::server
