// Exported C API of the MCU command port and of the property settings storage.
#pragma once

#include <string>

#ifndef OL_SERIAL_EXPORT
#define OL_SERIAL_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
// True when the MCU's serial port (7C3A:9FED), or else the controllers' radio receiver
// (1915:5210), is present. Creates the (unopened) command-port object when none exists.
OL_SERIAL_EXPORT bool olSerialDeviceSearch();
// Replaces the command-port object and opens the MCU's port: 1 open, 0 failed.
OL_SERIAL_EXPORT int olCommanderOpen();
OL_SERIAL_EXPORT bool olCmdSetParamInt(int param, int value);
OL_SERIAL_EXPORT int olCmdGetParamInt(int param);
// IMU calibration curve (params 10 to 13) into `values`, which must hold 16 floats; the number of
// floats written, or -1.
OL_SERIAL_EXPORT int olCmdGetParamFloatArray(int param, float* values);
OL_SERIAL_EXPORT int olCommanderClose();

// Property settings in the headset's flash and in <user data>/Setting/config.json. The getters copy
// at most `capacity` bytes without a terminator; the setters store `length` bytes whole or not at
// all. 1 on success, 0 on failure.
OL_SERIAL_EXPORT int olGetPropertyDataFromFlush(char* buffer, int capacity);
OL_SERIAL_EXPORT int olSetPropertyDataToFlush(const char* text, int length);
OL_SERIAL_EXPORT int olGetPropertyDataFromFile(char* buffer, int capacity);
OL_SERIAL_EXPORT int olSetPropertyDataToFile(const char* text, int length);
}

// The user-data folder with a trailing separator: 1 found, 0 not registered.
OL_SERIAL_EXPORT int olGetUserDataPath(std::wstring& path);
// 1 when the folder exists as a directory afterwards.
OL_SERIAL_EXPORT int olCreateDirectory(std::wstring folder);
