// Runtime-library services that the server calls by name, bound when the library provides them.
#include "runtime_links.h"

#include <atomic>

#include "server_log.h"

// Exports of the runtime library's serial-port and user-data code; weak so that a library without
// them still loads, and every call then fails with a log line instead of a false success.
extern "C" __attribute__((weak)) bool olSerialDeviceSearch();
__attribute__((weak)) int olGetUserDataPath(std::wstring& path);
__attribute__((weak)) int olCreateDirectory(std::wstring folder);

namespace orvel::server {
namespace {
void ReportMissing(const char* name, std::atomic<bool>& reported) {
  if (!reported.exchange(true)) SERVER_LOG_ERROR("%s is not available in the runtime library.", name);
}
std::atomic<bool> gUserDataReported{false}, gDirectoryReported{false}, gSearchReported{false};
}  // namespace

bool GetUserDataPath(std::wstring& path) {
  if (!olGetUserDataPath) {
    ReportMissing("olGetUserDataPath", gUserDataReported);
    return false;
  }
  return olGetUserDataPath(path) == 1;
}

bool MakeDirectory(const std::wstring& folder) {
  if (!olCreateDirectory) {
    ReportMissing("olCreateDirectory", gDirectoryReported);
    return false;
  }
  return olCreateDirectory(folder) == 1;
}

bool SerialDeviceSearch() {
  if (!olSerialDeviceSearch) {
    ReportMissing("olSerialDeviceSearch", gSearchReported);
    return false;
  }
  return olSerialDeviceSearch();
}

}  // namespace orvel::server
