// libFuzzer target: what the FPGA and multiplexer programmers read from the MCU (version replies,
// flash dumps with the FPGA time stamp) and the bounds check of multiplexer HEX images.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "orvelhmd_log.h"
#include "upgrade/fw_hex_image.h"
#include "upgrade/writer_wire.h"

namespace {
void Quiet(const char*, uint64_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (RegisterDebugCallback(&Quiet), true);
  (void)quiet;
  using namespace orvel::upgrade;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Replies arrive as bytes; every byte value is a possible character.
  std::wstring wide(text.begin(), text.end());
  try {
    (void)FpgaVersionNumber(wide);
  } catch (const std::out_of_range&) {
  }
  try {
    (void)UsbMuxVersionNumber(wide);
  } catch (const std::out_of_range&) {
  }
  bool found = false, next = false;
  (void)TimestampFromDump(text, &found, &next);
  if (next && !found) __builtin_trap();
  (void)TimestampFromNextDump(text);
  std::istringstream in(text);
  FWHexImage image;
  if (image.Read(in, "fuzz.hex")) {
    for (bool custom : {false, true}) {
      std::string why;
      std::optional<uint32_t> bytes = UsbMuxImageBytes(image, custom, &why);
      // Whatever passes is read from inside the first segment's 64 KiB window.
      const uint32_t start = custom ? kUsbMuxCustomOffset : 0;
      if (bytes && start + *bytes > kUsbMuxWindow) __builtin_trap();
    }
  }
  return 0;
}
