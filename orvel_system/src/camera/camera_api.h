// C exports (a public C header) of the stereo (bx) and colour (bxRGB) headset cameras.
#pragma once

#include <stdint.h>

#include "orvelhmd_export.h"

#ifdef __cplusplus
// Declares the C interface through which programs drive the stereo and the colour camera, each
// with its own set of functions. An open call must come first, as sizes and rates read 0 and image
// pointers are null without a camera object. Pointers handed out stay owned by the library, while
// copying functions fill buffers that the caller provides and sizes.
class OrvelHMDCam;
extern "C" {
#else
#include <stdbool.h>
// Plain C sees an incomplete type, so it can hold and pass the pointer but not look inside.
typedef struct OrvelHMDCam OrvelHMDCam;
#endif

LL_EXPORT int bxOpen(int interleaved, int undistort);
LL_EXPORT int bxClose();
LL_EXPORT int bxCamStatus();
LL_EXPORT int bxVideoTransfer(unsigned int start);
LL_EXPORT int bxPreStoreCamData();
// index 0..3 (raw 1 reads slot index + 4); other indices copy nothing.
LL_EXPORT void bxGetCamImage(uint8_t* destination, int index, int raw);
// Gives the slot itself, not a copy; the caller must not free it.
LL_EXPORT uint8_t* bxGetCamImagePointer(int index, int raw);
LL_EXPORT void bxGetCamImageBGR(uint8_t* destination, int index, int raw);
LL_EXPORT int bxGetImageWidth();
LL_EXPORT int bxGetImageHeight();
LL_EXPORT int bxGetImageRate();
LL_EXPORT int bxGetPixelSize();
LL_EXPORT int bxGetBufferSize();
LL_EXPORT int bxGetIsVideoTransfer();
LL_EXPORT float bxGetFocalLengthScale();
LL_EXPORT float bxGetCamRealFocalLength(int eye);
LL_EXPORT bool bxGetCalibrationBuildID(char* destination, int capacity);
LL_EXPORT double bxGetStereoBaseline();
// 4 floats / 9 floats / 9 floats, row by row.
LL_EXPORT void bxGetCamDistCoeffs(int eye, float* destination);
LL_EXPORT void bxGetCamCameraMatrix(int eye, float* destination);
LL_EXPORT void bxGetCamRMatrix(int eye, float* destination);
LL_EXPORT void bxOrvelHMDCalibParamSave();
LL_EXPORT bool bxOrvelHMDCalibParamSaveFromFile(const char* path);
LL_EXPORT OrvelHMDCam* bxOrvelHMDCamObject();

LL_EXPORT int bxRGBOpen();
LL_EXPORT int bxRGBClose();
// Takes a signed flag and returns bool, whereas the stereo counterpart returns an int.
LL_EXPORT bool bxRGBVideoTransfer(int start);
LL_EXPORT int bxRGBGetIsVideoTransfer();
LL_EXPORT void bxRGBPreStoreCamData();
LL_EXPORT void bxRGBGetCamImageBGRA(uint8_t* destination, int raw);
LL_EXPORT uint8_t* bxRGBGetCamImageBGRAPointer();
LL_EXPORT void bxRGBGetCamImageBGR(uint8_t* destination, int raw);
LL_EXPORT int bxRGBGetImageWidth();
LL_EXPORT int bxRGBGetImageHeight();
LL_EXPORT int bxRGBGetImageRate();
LL_EXPORT int bxRGBGetPixelSize();
LL_EXPORT int bxRGBGetBufferSize();
LL_EXPORT float bxRGBGetFocalLengthScale();
LL_EXPORT OrvelHMDCam* bxOrvelHMDCamRGBObject();

#ifdef __cplusplus
}  // extern "C"
#endif
