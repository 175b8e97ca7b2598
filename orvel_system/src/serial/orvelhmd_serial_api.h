// Exports of the MCU command port and of the property settings storage: the C API (in
// orvelhmd_serial_api_c.h) and the C++ exports beside it.
#pragma once

#include <string>

#include "orvelhmd_export.h"
#include "serial/orvelhmd_serial_api_c.h"

// The user-data folder with a trailing separator: 1 found, 0 not registered.
LL_EXPORT int olGetUserDataPath(std::wstring& path);
// 1 when the folder exists as a directory afterwards.
LL_EXPORT int olCreateDirectory(std::wstring folder);
