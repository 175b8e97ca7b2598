// C exports of the stereo chessboard calibration tool (a public C header).
#pragma once

#include "orvelhmd_export.h"

#ifdef __cplusplus
class StereoCalibrator;
extern "C" {
#else
#include <stdbool.h>
typedef struct StereoCalibrator StereoCalibrator;
#endif

// A new calibrator (an existing one is deleted first). Square size in millimetres.
LL_EXPORT StereoCalibrator* bxCalibInitialize(int width, int height, int boardColumns,
                                              int boardRows, double squareSize);
LL_EXPORT void bxCalibClose();
// 0 nothing accepted, 1 left only, 2 right only, 3 both; 0 without a calibrator or an open
// stereo camera.
LL_EXPORT int bxCalibFindChess(int saveImages, int acceptOneSide);
// As bxCalibFindChess on two grey image files; 0 when a file does not decode or its size is not
// the calibrator's.
LL_EXPORT int bxCalibFindChessFromFile(const char* leftPath, const char* rightPath, int saveImages,
                                       int acceptOneSide);
// True when the calibration was accepted and stored in the headset (and the file when asked).
LL_EXPORT bool bxCalibSolveStereoParameter(int writeFile, float focalLengthScale);
// The number of accepted views; -1 without a calibrator.
LL_EXPORT int bxCalibGetImageCount();

#ifdef __cplusplus
}  // extern "C"
#endif
