// The server's embedded "WAVE" resources: the button sounds 103 (volume down), 104 (volume up)
// and 105 (volume up, maximum reached).
#pragma once

#include <cstdint>
#include <span>

namespace orvel::server {

// The bytes of resource `number`; empty when the program has no such resource.
std::span<const uint8_t> FindSoundResource(int number);

}  // namespace orvel::server
