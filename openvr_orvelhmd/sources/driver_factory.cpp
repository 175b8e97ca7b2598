// The library's one export. Loading the library initialises nothing.
#include "sources/driver_factory.h"

#include <cstring>

#include "sources/driver_log.h"

namespace orvel::driver {
namespace {
// Answers the host's request for a provider by comparing the interface name with two version
// strings and building the matching object on first request. Function-local statics make each
// construction happen once, even with concurrent callers. These raw pointers let the release step
// see what was built without building anything itself.
CServerDriver_Tav* gServerDriver = nullptr;
CWatchdogDriver_Tav* gWatchdogDriver = nullptr;
}  // namespace

CServerDriver_Tav& ServerDriver() {
  static CServerDriver_Tav* instance = gServerDriver = new CServerDriver_Tav;
  return *instance;
}

CWatchdogDriver_Tav& WatchdogDriver() {
  static CWatchdogDriver_Tav* instance = gWatchdogDriver = new CWatchdogDriver_Tav;
  return *instance;
}

void ReleaseDriverInstances() {
  // Both are stopped before either is freed. The accessors' statics keep the old addresses
  // afterwards, so neither accessor may be called again.
  if (gServerDriver) gServerDriver->StopOnUnload();
  if (gWatchdogDriver) gWatchdogDriver->Cleanup();
  delete gServerDriver;
  delete gWatchdogDriver;
  gServerDriver = nullptr;
  gWatchdogDriver = nullptr;
}

}  // namespace orvel::driver

extern "C" void* HmdDriverFactory(const char* pInterfaceName, int* pReturnCode) {
  using namespace orvel::driver;
  // The cast must come before the conversion to void*: the host reads the result as that
  // interface, whose address can differ from the object's.
  if (pInterfaceName && std::strcmp(pInterfaceName, vr::IServerTrackedDeviceProvider_Version) == 0)
    return static_cast<vr::IServerTrackedDeviceProvider*>(&ServerDriver());
  if (pInterfaceName && std::strcmp(pInterfaceName, vr::IVRWatchdogProvider_Version) == 0)
    return static_cast<vr::IVRWatchdogProvider*>(&WatchdogDriver());
  if (pReturnCode) *pReturnCode = vr::VRInitError_Init_InterfaceNotFound;
  DriverLog("ORVEL_Lumora_R7 LOG: HmdDriverFactory: interface %s not found\n",
            pInterfaceName ? pInterfaceName : "(null)");
  return nullptr;
}
