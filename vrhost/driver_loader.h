// Loads a driver plug-in with dlopen and hands out its providers through HmdDriverFactory.
#pragma once

#include <string>

#include "api/vr_interfaces.h"

namespace orvel::vrhost {

class DriverLoader {
 public:
  DriverLoader() = default;
  ~DriverLoader() { Unload(); }
  DriverLoader(const DriverLoader&) = delete;
  DriverLoader& operator=(const DriverLoader&) = delete;

  // RTLD_NOW | RTLD_LOCAL; false with the reason when the library or its factory is missing.
  bool Load(const std::string& path, std::string* error);
  bool Loaded() const { return handle_ != nullptr; }
  // The factory's answer for a name; null with *returnCode set by the factory when refused.
  void* Create(const char* interfaceName, int* returnCode) const;
  vr::IServerTrackedDeviceProvider* Provider(int* returnCode) const;
  vr::IVRWatchdogProvider* Watchdog(int* returnCode) const;
  // dlclose; safe to call when nothing is loaded.
  void Unload();

  // The installed driver folder's <folder of this program>/../lib/orvelhmd/bin/linux64/
  // driver_orvelhmd.so when it exists, else <folder of this program>/../lib/driver_orvelhmd.so
  // (the build tree).
  static std::string DefaultDriverPath();
  // The driver folder of a plug-in: <folder> for <folder>/bin/linux64/<plug-in>, else the
  // "orvelhmd" folder beside the plug-in (the build tree's <lib>/orvelhmd).
  static std::string DriverFolder(const std::string& driverPath);
  // A path the driver writes: "{orvelhmd}/x" is <driver folder>/resources/x; any other path is
  // returned as it is.
  static std::string ResolveResourcePath(const std::string& path, const std::string& driverFolder);

 private:
  void* handle_ = nullptr;
  vr::HmdDriverFactoryFn factory_ = nullptr;
};

}  // namespace orvel::vrhost
