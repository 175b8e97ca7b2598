// libFuzzer target: the search for the camera bridge's extension unit in a USB device's raw
// descriptors (the sysfs "descriptors" file).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/ov580_xu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view blob(reinterpret_cast<const char*>(data), size);
  auto unit = orvel::ov580::FindExtensionUnit(blob, orvel::ov580::kExtensionGuid);
  // A unit is only reported from a whole descriptor that carries the GUID.
  if (unit && size < 24) __builtin_trap();
  return 0;
}
