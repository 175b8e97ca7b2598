// Firmware update start, the update threads and their join.
#pragma once

#include "orvelhmd_export.h"
#include "protocol/bus_records.h"

extern "C" {
// Starts update type 0 (headset), 1 (controllers) or 2 (reset) on the update thread: 1 started,
// 0 refused (an update runs, no usable manifest, or an unknown type).
LL_EXPORT int olUpgradeStart(int type);
// Waits for the update thread to end and forgets it; returns 0 (also when there is none).
LL_EXPORT int olUpgradeThreadSafe();
}

// With `resetNeeded` ors the reset bit (0x10) into the notification byte, else clears the byte.
LL_EXPORT void olResetNotificationRefresh(sShmOpenVRDriver* record, bool resetNeeded);

namespace orvel::upgrade {
// Internal steps of the headset and reset updates (exposed for tests).
LL_EXPORT bool CalcUpgradeHMDVolume();
LL_EXPORT bool CalcResetHMDVolume();
LL_EXPORT bool ProgramHmdParts();
}  // namespace orvel::upgrade
