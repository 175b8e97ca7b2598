// Loads a driver plug-in with dlopen.
#include "vrhost/driver_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <string_view>

namespace orvel::vrhost {

// Opens a plug-in library, looks up its factory symbol and passes interface names to it, while
// static helpers work out where the plug-in and its resources lie. Load must succeed before the
// factory can answer; until then Create returns null and leaves the return code untouched. Objects
// obtained from the factory have their code in the library, so they must not be used after Unload.
bool DriverLoader::Load(const std::string& path, std::string* error) {
  Unload();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    if (error) *error = dlerror();
    return false;
  }
  factory_ = reinterpret_cast<vr::HmdDriverFactoryFn>(dlsym(handle_, vr::kHmdDriverFactoryName));
  if (!factory_) {
    if (error) *error = std::string(vr::kHmdDriverFactoryName) + " not found in " + path;
    // Drops the library again, so that Loaded() is true only when the factory was found too.
    Unload();
    return false;
  }
  return true;
}

void* DriverLoader::Create(const char* interfaceName, int* returnCode) const {
  return factory_ ? factory_(interfaceName, returnCode) : nullptr;
}

vr::IServerTrackedDeviceProvider* DriverLoader::Provider(int* returnCode) const {
  return static_cast<vr::IServerTrackedDeviceProvider*>(
      Create(vr::IServerTrackedDeviceProvider_Version, returnCode));
}

vr::IVRWatchdogProvider* DriverLoader::Watchdog(int* returnCode) const {
  return static_cast<vr::IVRWatchdogProvider*>(Create(vr::IVRWatchdogProvider_Version, returnCode));
}

void DriverLoader::Unload() {
  // The factory points into the library, so it is cleared together with the handle and Create
  // returns null from then on.
  factory_ = nullptr;
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

std::string DriverLoader::DefaultDriverPath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "driver_orvelhmd.so";
  const auto lib = exe.parent_path().parent_path() / "lib";
  const auto installed = lib / "orvelhmd" / "bin" / "linux64" / "driver_orvelhmd.so";
  if (std::filesystem::exists(installed, ec)) return installed.string();
  return (lib / "driver_orvelhmd.so").string();
}

std::string DriverLoader::DriverFolder(const std::string& driverPath) {
  const std::filesystem::path dir = std::filesystem::path(driverPath).parent_path();
  // Only the last two folder names are compared: /a/orvelhmd/bin/linux64/d.so gives /a/orvelhmd,
  // while /a/lib/d.so gives /a/lib/orvelhmd.
  if (dir.filename() == "linux64" && dir.parent_path().filename() == "bin")
    return dir.parent_path().parent_path().string();
  return (dir / "orvelhmd").string();
}

std::string DriverLoader::ResolveResourcePath(const std::string& path,
                                              const std::string& driverFolder) {
  static constexpr std::string_view kToken = "{orvelhmd}";
  if (path.compare(0, kToken.size(), kToken) != 0) return path;
  // The slash after the token stays in the remainder, so "{orvelhmd}/settings/x" with folder /d
  // becomes /d/resources/settings/x.
  return driverFolder + "/resources" + path.substr(kToken.size());
}

}  // namespace orvel::vrhost
