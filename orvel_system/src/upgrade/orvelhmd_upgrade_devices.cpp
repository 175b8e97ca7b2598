// The update threads' device operations; pieces that do not exist yet fail with a log line.
#include "upgrade/orvelhmd_upgrade_devices.h"

#include <atomic>

#include "orvelhmd_log.h"

namespace orvel::upgrade {
namespace {

class UnavailableDevices final : public FirmwareDevices {
 public:
  void CloseRuntimeMonitor() override { Missing("CloseRuntimeMonitor"); }
  bool WaitMCURestart() override { return Missing("WaitMCURestart"); }
  bool HMDSystemReset() override { return Missing("HMDSystemReset"); }
  bool EnterMcuLoader() override { return Missing("EnterMcuLoader"); }
  bool UpgradeCheckHmd(const FirmwareManifest&) override { return Missing("UpgradeCheckHmd"); }
  int ImageSize(HmdPart part, const std::wstring&) override {
    OL_LOG_ERROR("firmware programmer for %s is not available", HmdPartName(part));
    return -1;
  }
  bool Program(HmdPart part) override {
    OL_LOG_ERROR("firmware programmer for %s is not available", HmdPartName(part));
    return false;
  }

 private:
  static bool Missing(const char* what) {
    OL_LOG_ERROR("%s is not available", what);
    return false;
  }
};

UnavailableDevices g_Unavailable;
std::atomic<FirmwareDevices*> g_Devices{nullptr};

}  // namespace

FirmwareDevices& GetFirmwareDevices() {
  FirmwareDevices* d = g_Devices.load();
  return d ? *d : g_Unavailable;
}

void SetFirmwareDevices(FirmwareDevices* devices) { g_Devices.store(devices); }

const char* HmdPartName(HmdPart part) {
  switch (part) {
    case HmdPart::kSTE: return "STE";
    case HmdPart::kRGB: return "RGB";
    case HmdPart::kDisplayController: return "DisplayController";
    case HmdPart::kCODEC: return "CODEC";
    case HmdPart::kFPGA_B1: return "FPGA_B1";
    case HmdPart::kFPGA_B2: return "FPGA_B2";
    case HmdPart::kUSBMUX: return "USBMUX";
    case HmdPart::kUSBMUX_CUSTOM: return "USBMUX_CUSTOM";
    case HmdPart::kMCU: return "MCU";
  }
  return "?";
}

}  // namespace orvel::upgrade
