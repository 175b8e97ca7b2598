// libFuzzer target: EDID bytes as a connector's sysfs file gives them, read for the identity and
// the detailed timings the display search and configuration use.
#include <cstdint>
#include <cstdlib>

#include "fuzz_env.h"
#include "platform/edid.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvel::fuzz::SetUpProcess(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel::platform;
  if (size > kMaxEdidBytes) return 0;
  std::string error;
  const auto info = ParseEdid(data, size, &error);
  if (!info) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (info->manufacturer.size() != 3) std::abort();
  for (const EdidTiming& t : info->detailedTimings) {
    // Skipped when zero: every timing kept yields a finite rate.
    if (t.pixelClockHz == 0 || t.RateDenominator() == 0) std::abort();
    volatile double hz = t.RefreshHz();
    (void)hz;
  }
  return 0;
}
