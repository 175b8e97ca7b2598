// Exported C API of the MCU command port and of the property settings storage (a public C
// header; orvelhmd_serial_api.h adds the C++ exports beside it).
#pragma once

#include "orvelhmd_export.h"

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif
// True when the MCU's serial port (7C3A:9FED), or else the controllers' radio receiver
// (1915:5210), is present. Creates the (unopened) command-port object when none exists.
LL_EXPORT bool olSerialDeviceSearch();
// Replaces the command-port object and opens the MCU's port: 1 open, 0 failed.
LL_EXPORT int olCommanderOpen();
LL_EXPORT bool olCmdSetParamInt(int param, int value);
LL_EXPORT int olCmdGetParamInt(int param);
// IMU calibration curve (params 10 to 13) into `values`, which must hold 16 floats; the number of
// floats written, or -1.
LL_EXPORT int olCmdGetParamFloatArray(int param, float* values);
LL_EXPORT int olCommanderClose();

// Property settings in the headset's flash and in <user data>/Setting/config.json. The getters copy
// at most `capacity` bytes without a terminator; the setters store `length` bytes whole or not at
// all. 1 on success, 0 on failure.
LL_EXPORT int olGetPropertyDataFromFlush(char* buffer, int capacity);
LL_EXPORT int olSetPropertyDataToFlush(const char* text, int length);
LL_EXPORT int olGetPropertyDataFromFile(char* buffer, int capacity);
LL_EXPORT int olSetPropertyDataToFile(const char* text, int length);
#ifdef __cplusplus
}  // extern "C"
#endif
