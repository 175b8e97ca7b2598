// One run of the headset: open its devices, pass the display handshake with the MCU, start the
// worker threads, supervise until the run ends, then join and close everything again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "lumoralinkserver/imu_conditioning.h"
#include "protocol/bus_records.h"

namespace orvel::server {

// Per-run state that every open attempt resets (besides the button state and the settings).
extern std::atomic<uint8_t> wornState;      // last worn flag seen; 1 also means display on
extern std::atomic<float> displayOffTimer;  // seconds
extern std::atomic<int> lastThermalStatus;

// IMU temperature compensation, tables 10 to 13 of the MCU. Filled before the worker threads
// start and kept between runs (zero at program start).
extern std::array<ImuCalibrationTable, 4> imuCalibrationTables;

// Opens the headset's devices in order; true when every required one opened.
bool main_system_opener(sShmOpenVRDriver* record);
// The HID interface did not open: looks for a headset in its DFU loader or a writer firmware.
bool reset_system_opener(sShmOpenVRDriver* record);
// Closes every device in reverse order; harmless for devices that never opened.
void main_system_closer();
// The display handshake with the MCU; false after a timeout or a refused second stage.
bool InitializeMode(int luminance);
// One run, from the calibration tables to the closed devices.
void main_system(sShmOpenVRDriver* record);
// Opens the headset (retrying while it is present) and runs it; returns to the request loop.
void launch_main_system(sShmOpenVRDriver* record);

// Starts folder + imageName unless a process of this user with exactly that image name runs;
// true only when it started one.
bool StartProcessIfNotRunning(const std::string& folder, const std::string& imageName);
// Where the companion application is started from: "../lumoralink/" against the folder above
// the server's bin folder.
std::string CompanionFolder();

}  // namespace orvel::server
