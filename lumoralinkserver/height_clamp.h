// The published head height: user height plus the calibration offset, capped above by the clamp.
#pragma once

#include "lumoralinkserver/tracking_reset.h"  // the offset and the clamp's state

namespace orvel::server {

// Height rule for a tracked height y (metres): user height x 0.01 + offset + y, capped at user
// height x 0.01 + heightUpperMargin while the clamp is enabled and the margin is positive. The
// first cap after the clamp was enabled is logged when `logClamp`.
float HeightClamp_ClampY(float y, bool logClamp = true);
// The same with the settings given (for callers that already hold a copy).
float HeightClamp_ClampY(float y, int userHeightCm, float upperMargin, bool logClamp);

}  // namespace orvel::server
