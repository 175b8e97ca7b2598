// Runtime-library services that the server uses: the user-data folder and the search for the
// headset's serial ports.
#pragma once

#include <string>

namespace orvel::server {

// The user-data folder with a trailing separator.
bool GetUserDataPath(std::wstring& path);
// True when the folder exists afterwards.
bool MakeDirectory(const std::wstring& folder);
// True when the headset's MCU port or the controllers' radio receiver is present.
bool SerialDeviceSearch();

}  // namespace orvel::server
