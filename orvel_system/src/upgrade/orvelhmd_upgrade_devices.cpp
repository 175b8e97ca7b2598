// The update threads' device operations; pieces that do not exist yet fail with a log line.
#include "upgrade/orvelhmd_upgrade_devices.h"

#include <atomic>

#include "orvelhmd_log.h"
#include "upgrade/orvelhmd_Prog.h"

namespace orvel::upgrade {
namespace {

class BuiltinDevices final : public FirmwareDevices {
 public:
  void CloseRuntimeMonitor() override { Missing("CloseRuntimeMonitor"); }
  bool WaitMCURestart() override { return ::WaitMCURestart(); }
  bool HMDSystemReset() override {
    Programmer programmer;
    return programmer.HMDSystemReset();
  }
  bool EnterMcuLoader() override { return Missing("EnterMcuLoader"); }
  bool UpgradeCheckHmd(const FirmwareManifest&) override { return Missing("UpgradeCheckHmd"); }
  int ImageSize(HmdPart part, const std::wstring& fileName) override {
    if (part == HmdPart::kMCU) return olProgrammerDFU_forThread(fileName.c_str(), 2);
    OL_LOG_ERROR("firmware programmer for %s is not available", HmdPartName(part));
    return -1;
  }
  bool Program(HmdPart part) override {
    OL_LOG_ERROR("firmware programmer for %s is not available", HmdPartName(part));
    return false;
  }
  uint64_t McuVersion(const std::wstring& target) override {
    return uint64_t(olProgrammerMCU_Ver(target));
  }
  bool DfuScan() override { return olProgrammerDFU_Scan() == 1; }

 private:
  static bool Missing(const char* what) {
    OL_LOG_ERROR("%s is not available", what);
    return false;
  }
};

BuiltinDevices g_Builtin;
std::atomic<FirmwareDevices*> g_Devices{nullptr};

}  // namespace

FirmwareDevices& GetFirmwareDevices() {
  FirmwareDevices* d = g_Devices.load();
  return d ? *d : g_Builtin;
}

void SetFirmwareDevices(FirmwareDevices* devices) { g_Devices.store(devices); }

uint64_t FirmwareDevices::McuVersion(const std::wstring&) {
  OL_LOG_ERROR("MCU version query is not available");
  return MakeVersionPair(0x7FFFFFFF, int32_t(0x80000000u));
}

bool FirmwareDevices::DfuScan() {
  OL_LOG_ERROR("DFU scan is not available");
  return false;
}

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
