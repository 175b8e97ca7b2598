// The server's request loop: run the headset, run an update mode, or exit, as the request byte
// of the driver record asks.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/bus_records.h"

namespace orvel::server {

// 1 while the headset is believed to be connected; written by the device-change watcher and
// by the headset open, read by the update modes' cable wait.
extern std::atomic<uint8_t> hmdPresent;

// Obeys `request` until it reads 10 (tested before the first pass and after every pass).
void RunRequestLoop(sShmOpenVRDriver* record);

// One update mode for request 1 (headset), 2 (controllers) or 3 (reset).
void RunUpdateMode(sShmOpenVRDriver* record, uint8_t request);

// SIGINT, SIGTERM and SIGHUP set runState and request to 10 once `record` is published here.
void InstallControlHandler();
void PublishRecordForControlHandler(sShmOpenVRDriver* record);

}  // namespace orvel::server
