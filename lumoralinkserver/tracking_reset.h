// Head-tracking reset requests and the user-height calibration state that the IMU thread applies
// to the published head height (offset and clamp).
#pragma once

#include <atomic>
#include <cstdint>

namespace orvel::server {

// 1: head tracking resets its pose at the head-tracking thread's next pass (which clears it).
extern std::atomic<uint8_t> slamResetRequest;
// Metres added to the tracked head height; set by the height calibration, cleared by a reset.
extern std::atomic<float> heightOffset;
// Upper height clamp on, and whether its first clamping has been logged since it was enabled.
extern std::atomic<uint8_t> heightClampEnabled;
extern std::atomic<uint8_t> heightClampLogged;

// Requests a head-tracking reset, drops the height offset and turns the clamp off (logged with
// `reason` when it was on).
void TrackingReset(const char* reason);

}  // namespace orvel::server
