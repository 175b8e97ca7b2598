// The flash areas behind the MCU that its text protocol writes for the display controller and
// the codec: how many image bytes each holds and how an image line carries them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::partflash {

// Image bytes per text line ("%02x" each), for both parts.
inline constexpr size_t kChunkBytes = 32;
// Largest image each area takes. The programmers refuse a larger image before the MCU is asked
// to erase anything; the simulated MCU acknowledges no line beyond its area.
inline constexpr size_t kDisplayFlashBytes = 256 * 1024;
inline constexpr size_t kCodecFlashBytes = 256 * 1024;

}  // namespace orvel::partflash
