// The bus's wake word: the server bumps it after each head-pose write, so that a reader can sleep
// until new data instead of polling. A shared-memory object of its own beside the bus regions
// (named with the same prefix rule), holding one platform::WakeWord; the bus regions, their
// layouts and the bus mutex are unchanged by it. A reader that finds no such object polls.
#pragma once

namespace orvel::bus {

inline constexpr const char* kBusWakeName = "orvelhmd_mmap_wake";

}  // namespace orvel::bus
