// C exports (a public C header) of the headset's HID IMU channel and audio endpoints (process-wide
// singletons).
#pragma once

#include "orvelhmd_export.h"
#include "protocol/bus_samples_c.h"

#ifdef __cplusplus
extern "C" {
#endif

// HID IMU reader. kind 1 short reports, 2 long reports; 1 open, 0 failed.
LL_EXPORT int olHIDOpen(int kind);
// Number of records read since the last call; -1 without reader.
LL_EXPORT int olHIDGetDataPolling();
// Copies record `index` of the last poll: 52 when its thermal level is below 7, 1 when 7 or
// more, 0 when the last poll had no such record (nothing copied); -1 without reader.
LL_EXPORT int olHIDGetData(int index, sShmHIDPackData* data);
// 1, or 0 without reader. The reader object stays, closed.
LL_EXPORT int olHIDClose();
// Bit k set while thermistor k reads as an open or shorted sensor; -1 without reader.
LL_EXPORT int olHIDGetThermistorFault();
// A descriptor of the open device that poll() reports readable once a report has arrived (or the
// device has gone), for a reader that waits on reports instead of a period; -1 without an open
// device. The reader owns it: it stays valid until olHIDClose or the next olHIDOpen.
LL_EXPORT int olHIDGetReadableFd();

// Audio endpoints of the default output and the headset microphone.
LL_EXPORT int olAudioOpen();
LL_EXPORT void olAudioSetMute(int mute);
LL_EXPORT int olAudioGetMute();
LL_EXPORT void olAudioSetVolume(float level);
LL_EXPORT float olAudioGetVolume();
LL_EXPORT int olAudioClose();

#ifdef __cplusplus
}  // extern "C"
#endif
