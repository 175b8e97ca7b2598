// Exports of the head-tracking system (a public header; the data-set open is C++ only).
//
// Threads: the IMU thread calls the bias, IMU upload, pose getters, quality and nanosecond clock;
// the head-tracking thread calls open, stereo upload, reset and close. Poses are published in
// the frame (x, -y, -z) of the tracking frame; positions in metres, times in seconds.
#pragma once

#include <stdint.h>

#include "orvelhmd_export.h"

#ifdef __cplusplus
#include <string>
class OrvelHMDCam;
extern "C" {
#else
#include <stdbool.h>
typedef struct OrvelHMDCam OrvelHMDCam;
#endif

// Number of floats olVSLAM_GetPose writes: a 4 x 4 row-major pose (translation at 3, 7, 11,
// bottom row 0, 0, 0, 1). Callers that want a 3 x 4 pose read into a 16-float buffer first.
#define OLVSLAM_POSE_FLOATS 16

LL_EXPORT int olVSLAM_Open(OrvelHMDCam* camera);
// 0 without an instance, else 1 (the instance is kept, not open).
LL_EXPORT int olVSLAM_Close();
// Images are width x height 8-bit grey, rows contiguous (the size of the opened calibration).
LL_EXPORT void olVSLAM_UploadStereoImages(double time, const uint8_t* left, const uint8_t* right);
// Accelerometer in g, gyroscope in degrees per second.
LL_EXPORT void olVSLAM_UploadIMUData(double time, const float* accel, const float* gyro,
                                     bool displayActive);
LL_EXPORT void olVSLAM_UploadIMUAccelBias(const float* accelBias);
LL_EXPORT void olVSLAM_ResetPose();
// Writes OLVSLAM_POSE_FLOATS floats while open; otherwise leaves the buffer untouched.
LL_EXPORT void olVSLAM_GetPose(float* pose);
// x, y, z, w.
LL_EXPORT void olVSLAM_GetRotQuaternion(float* quaternion);
LL_EXPORT void olVSLAM_GetPosition(float* position);
// Time of the last accepted IMU sample (-1 after a reset or without an instance).
LL_EXPORT double olVSLAM_GetTimeStamp();
// Monotonic clock in nanoseconds, -1 without an instance.
LL_EXPORT int64_t olVSLAM_GetTimeStamp_ns();
LL_EXPORT bool olVSLAM_ValidateTrackinQuality();
LL_EXPORT void olVSLAM_SetHeuristicSuppressionEnable(bool enable);
LL_EXPORT void olVSLAM_SetRelocalizationEnable(bool enable);

#ifdef __cplusplus
}  // extern "C"

// Opens on a recorded data set's calibration file; 1 even when the file cannot be read (the
// instance then stays not open).
LL_EXPORT int olVSLAM_OpenDataSet(std::string calibrationPath);
#endif
