// C exports of the headset's HID IMU channel and audio endpoints (process-wide singletons).
#pragma once

#include "protocol/bus_records.h"

#ifndef OL_DEVICE_API
#define OL_DEVICE_API __attribute__((visibility("default")))
#endif

extern "C" {

// HID IMU reader. kind 1 short reports, 2 long reports; 1 open, 0 failed.
OL_DEVICE_API int olHIDOpen(int kind);
// Number of records read since the last call; -1 without reader.
OL_DEVICE_API int olHIDGetDataPolling();
// Copies record `index` of the last poll: 52 when its thermal level is below 7, 1 when 7 or
// more, 0 when the last poll had no such record (nothing copied); -1 without reader.
OL_DEVICE_API int olHIDGetData(int index, sShmHIDPackData* data);
// 1, or 0 without reader. The reader object stays, closed.
OL_DEVICE_API int olHIDClose();
// Bit k set while thermistor k reads as an open or shorted sensor; -1 without reader.
OL_DEVICE_API int olHIDGetThermistorFault();

// Audio endpoints of the default output and the headset microphone.
OL_DEVICE_API int olAudioOpen();
OL_DEVICE_API void olAudioSetMute(int mute);
OL_DEVICE_API int olAudioGetMute();
OL_DEVICE_API void olAudioSetVolume(float level);
OL_DEVICE_API float olAudioGetVolume();
OL_DEVICE_API int olAudioClose();

}  // extern "C"
