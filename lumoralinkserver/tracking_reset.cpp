// Head-tracking reset and the height calibration state.
#include "lumoralinkserver/tracking_reset.h"

#include "lumoralinkserver/server_log.h"

namespace orvel::server {

// Raises a reset flag for another thread to consume and drops the height offset and clamp at once,
// all through shared atomics.
std::atomic<uint8_t> slamResetRequest{0};
std::atomic<float> heightOffset{0.0f};
std::atomic<uint8_t> heightClampEnabled{0};
std::atomic<uint8_t> heightClampLogged{0};

void TrackingReset(const char* reason) {
  slamResetRequest.exchange(1);
  heightOffset.store(0.0f);
  // The exchange logs once per enabled clamp, even when two threads reset together.
  if (heightClampEnabled.exchange(0)) SERVER_LOG_INFO("Height clamp disabled (%s).", reason);
}

}  // namespace orvel::server
