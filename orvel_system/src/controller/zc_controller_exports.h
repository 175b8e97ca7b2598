// C exports (a public C header) of the controller bridge, and the image and number helpers beside
// them.
#pragma once

#include <stdint.h>

#include "orvelhmd_export.h"

#ifdef __cplusplus
class ZCController;
extern "C" {
#else
typedef struct ZCController ZCController;
#endif
// Terminates stale service processes of this user, creates the process-wide bridge and starts
// the service through it. 1 on success; 0 while a bridge exists or when the start fails.
LL_EXPORT int olSHM_ZCHTOpen();
// Closes and deletes the bridge: 1, or 0 without one.
LL_EXPORT int olSHM_ZCHTClose();
// Actions 0-3 (pair start, pair complete, resume, pause); 1 whenever a bridge exists.
LL_EXPORT int olSHM_ZCHTAction(int action);
// 1 when a bridge exists, the index is 1 or 2 and that controller is connected (paired).
LL_EXPORT int olSHM_ZCHTDiagCheckConnect(int index);
LL_EXPORT int olSHM_ZCHTDiagCheckPair(int index);
// 8 while the grip key is held (bit 3 of raw input byte 16 of the status record), else 0.
LL_EXPORT int olSHM_ZCHTDiagCheckGripkey(int index);
LL_EXPORT ZCController* olSHM_ZCHT_GetInstance();

LL_EXPORT float olUnpackFloatLE(const uint8_t bytes[4]);
LL_EXPORT float olUnpackFloatBE(const uint8_t bytes[4]);
// Joins two 8-bit images of width x height side by side into `output` (2 x width x height bytes).
LL_EXPORT void olHconcatImage(const uint8_t* left, const uint8_t* right, int width, int height,
                              uint8_t* output);
#ifdef __cplusplus
}  // extern "C"
#endif
