// The published head height: user height plus the calibration offset, capped above by the clamp.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvel::server {

// Set by the height calibration of the VR system thread (offset, enabled, logged cleared),
// cleared by a tracking reset; read by the IMU thread at every sample.
extern std::atomic<float> heightOffset;          // metres
extern std::atomic<uint8_t> heightClampEnabled;
extern std::atomic<uint8_t> heightClampLogged;   // the clamp's log line was written

// Height rule for a tracked height y (metres): user height x 0.01 + offset + y, capped at user
// height x 0.01 + heightUpperMargin while the clamp is enabled and the margin is positive. The
// first cap after the clamp was enabled is logged when `logClamp`.
float HeightClamp_ClampY(float y, bool logClamp = true);
// The same with the settings given (for callers that already hold a copy).
float HeightClamp_ClampY(float y, int userHeightCm, float upperMargin, bool logClamp);

}  // namespace orvel::server
