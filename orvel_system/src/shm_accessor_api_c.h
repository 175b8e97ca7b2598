// Host accessors of the data bus, C API (a public C header; shm_accessor_api.h adds the C++
// exports beside it). Every accessor works on the bus object of this process; without it (or
// without the region it needs) it does nothing and returns the neutral value stated next to it.
// The accessors take no lock; hosts do not call them while another thread opens or closes the bus.
#pragma once

#include <stdint.h>
#include <wchar.h>

#include "orvelhmd_export.h"
#include "protocol/bus_samples_c.h"

#ifdef __cplusplus
class SharedHMDDataBus;
extern "C" {
#else
#include <stdbool.h>
typedef struct SharedHMDDataBus SharedHMDDataBus;
#endif
// 1 when the bus is open (also when it was open already, whatever `create` asks), 0 on failure.
LL_EXPORT int olSHMReaderOpen(bool create);
// 0 closed, -1 when there was no bus.
LL_EXPORT int olSHMReaderClose();
LL_EXPORT SharedHMDDataBus* olSHMReader_GetInstance();

// The latest headset sample, copied under the bus mutex (100 ms); out untouched without a bus
// or when the mutex was not had in time.
LL_EXPORT void olSHMGetImuData(sShmHIDPackData* out);
LL_EXPORT int olSHMGetHMDRunStatus();            // -1
LL_EXPORT int olSHMCheckHMDStatus();             // -1
LL_EXPORT int olSHMGetHMDRunMode();              // -1
LL_EXPORT void olLuminanceSetVolume(int level);  // clamped to 1..5, 0 kept
LL_EXPORT int olLuminanceGetVolume();            // -1
LL_EXPORT uint8_t olGetTrackingQLevel();         // 0
LL_EXPORT void olUserHeightSetVolume(uint8_t value);
LL_EXPORT int olUserHeightGetVolume();            // -1
LL_EXPORT int olTempLimitationGetVolume();        // -1
LL_EXPORT void olSetChapPlayAreaSize(int value);  // also raises chaperoneChanged
LL_EXPORT int olGetChapPlayAreaSize();            // -1
LL_EXPORT void olSetChapNumPolygon(int value);    // also raises chaperoneChanged
LL_EXPORT int olGetChapNumPolygon();              // -1
LL_EXPORT void olSetAudioPreview(uint8_t value);
LL_EXPORT uint8_t olGetAudioPreview();                  // 0
LL_EXPORT void olZCSystemRequest(int request);          // result := 0, then request
LL_EXPORT int olZCSystemResult();                       // -1
LL_EXPORT int olSHMReaderZCHTGetResult();               // -1 (same as olZCSystemResult)
LL_EXPORT void olSHMReaderZCHTGetRequest(int request);  // writes the request
LL_EXPORT int olZCGetControllerState(int code);         // -1
LL_EXPORT sShmVersionBlock olHmdGetVersion();           // all zero
LL_EXPORT int olGetUpgradeNotification();               // 0
// Requests an update mode (0 headset, 1 controllers, 2 reset); refused while this process runs
// an update of its own.
LL_EXPORT bool olSetUpgradeMode(int mode);                 // false
LL_EXPORT int olGetUpgradeProgress();                      // 0
LL_EXPORT bool olSetReconnectCableRequest(uint8_t value);  // false
LL_EXPORT uint8_t olGetReconnectCableRequest();            // 0
LL_EXPORT uint8_t olSetHmdDetachRequest(uint8_t value);    // 0
LL_EXPORT uint8_t olGetHmdDetachRequest();                 // 0

// "LL <build date> <build time>" (23 characters); 1 copied, 0 when the buffer is too small.
LL_EXPORT int olGetBuildVersion(char* buffer, uint64_t size);
LL_EXPORT int olGetBuildVersionW(wchar_t* buffer, uint64_t size);

// Copies of the camera regions for Unity hosts (307200 bytes each; 7996800 bytes of colour).
LL_EXPORT void bxSHMCamImageForUnityBGRA(unsigned char* left, unsigned char* right);
LL_EXPORT void bxSHMCamImageRGBForUnityBGRA(unsigned char* rgb);
#ifdef __cplusplus
}  // extern "C"
#endif
