// libFuzzer target: the Intel HEX image reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "orvelhmd_log.h"
#include "upgrade/fw_hex_image.h"

namespace {
// Refusals are logged; the fuzzer keeps them off its output.
void Quiet(const char*, uint64_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (RegisterDebugCallback(&Quiet), true);
  (void)quiet;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  FWHexImage image;
  if (image.Read(in, "fuzz.hex")) {
    // Whatever was accepted stays inside its segment buffers.
    for (const FWHexSegment& segment : image.segments) {
      if (segment.length > FWHexSegment::kBufferSize) __builtin_trap();
    }
  }
  return 0;
}
