// Height rule of the published head pose.
#include "lumoralinkserver/height_clamp.h"

#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/server_log.h"

namespace orvel::server {

// Sums user height, offset and tracked y, then applies the cap. With 170 cm, offset 0 and margin
// 0.3, y = 0.5 gives 2.2 and returns 2.0.
float HeightClamp_ClampY(float y, int userHeightCm, float upperMargin, bool logClamp) {
  const float userHeight = static_cast<float>(userHeightCm) * 0.01f;
  const float height = userHeight + heightOffset.load(std::memory_order_relaxed) + y;
  if (heightClampEnabled.load(std::memory_order_relaxed) == 0 || !(upperMargin > 0.0f))
    return height;
  const float ceiling = userHeight + upperMargin;
  // Written as a negation so that a NaN height is returned as it is.
  if (!(height > ceiling)) return height;
  // logClamp comes first, so a silent caller does not use up the single log entry.
  if (logClamp && heightClampLogged.exchange(1) == 0)
    SERVER_LOG_INFO("Height clamp activated: %.3fm clamped to %.3fm", height, ceiling);
  return ceiling;
}

float HeightClamp_ClampY(float y, bool logClamp) {
  const HmdSettings settings = GetHmdSettings();
  return HeightClamp_ClampY(y, settings.userHeight, settings.heightUpperMargin, logClamp);
}

}  // namespace orvel::server
