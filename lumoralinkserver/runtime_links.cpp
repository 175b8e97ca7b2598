// Runtime-library services that the server calls by name.
#include "lumoralinkserver/runtime_links.h"

#include "serial/orvelhmd_serial_api.h"

namespace orvel::server {

bool GetUserDataPath(std::wstring& path) { return olGetUserDataPath(path) == 1; }

bool MakeDirectory(const std::wstring& folder) { return olCreateDirectory(folder) == 1; }

bool SerialDeviceSearch() { return olSerialDeviceSearch(); }

}  // namespace orvel::server
