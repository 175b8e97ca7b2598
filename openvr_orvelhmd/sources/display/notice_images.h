// The two notice sheets embedded in the driver (PNG bytes).
#pragma once

#include <cstddef>

namespace orvel::driver {

// Thermal sheet, 2796 x 1600; battery sheet, 800 x 400; each 2 columns x 4 rows of cells.
extern const unsigned char kThermalNoticePng[];
extern const size_t kThermalNoticePngSize;
extern const unsigned char kBatteryNoticePng[];
extern const size_t kBatteryNoticePngSize;

}  // namespace orvel::driver
