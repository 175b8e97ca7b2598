// Lookup of the embedded button sounds (their bytes are generated from sounds/*.wav).
#include "lumoralinkserver/sound_resources.h"

#include <cstddef>

namespace orvel::server {

extern const unsigned char kButtonSound103[];
extern const size_t kButtonSound103Size;
extern const unsigned char kButtonSound104[];
extern const size_t kButtonSound104Size;
extern const unsigned char kButtonSound105[];
extern const size_t kButtonSound105Size;

std::span<const uint8_t> FindSoundResource(int number) {
  switch (number) {
    case 103:
      return {kButtonSound103, kButtonSound103Size};
    case 104:
      return {kButtonSound104, kButtonSound104Size};
    case 105:
      return {kButtonSound105, kButtonSound105Size};
    default:
      return {};
  }
}

}  // namespace orvel::server
