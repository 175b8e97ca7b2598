// The library's one export and the two provider instances behind it.
#pragma once

#include "sources/server_driver_tav.h"
#include "sources/watchdog_driver_tav.h"

extern "C" __attribute__((visibility("default"))) void* HmdDriverFactory(const char* pInterfaceName,
                                                                         int* pReturnCode);

namespace orvel::driver {

// The static provider instances, made on first use and kept for the life of the library.
CServerDriver_Tav& ServerDriver();
CWatchdogDriver_Tav& WatchdogDriver();

// At unload: stops and joins whatever the providers started (also without Cleanup, as after a
// failed Init), then frees both instances.
void ReleaseDriverInstances();

}  // namespace orvel::driver
