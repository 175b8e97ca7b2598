// The update threads' device operations; pieces that do not exist yet fail with a log line.
#include "upgrade/orvelhmd_upgrade_devices.h"

#include <atomic>
#include <climits>

#include "orvelhmd_log.h"
#include "upgrade/orvelhmd_connect_prog.h"
#include "upgrade/orvelhmd_Prog.h"
#include "upgrade/orvelhmd_OV580prog.h"
#include "upgrade/disp_programmer.h"
#include "upgrade/codec_programmer.h"
#include "platform/utf.h"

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
  bool UpgradeCheckHmd(const FirmwareManifest& manifest) override {
    return orvel::upgrade::UpgradeCheckHmd(manifest);
  }
  int ImageSize(HmdPart part, const std::wstring& fileName) override {
    if (part == HmdPart::kMCU) return olProgrammerDFU_forThread(fileName.c_str(), 2);
    if (part == HmdPart::kSTE || part == HmdPart::kRGB)
      return olProgrammerOV580_forThread(part == HmdPart::kSTE ? 0 : 1, fileName.c_str(), 2);
    const std::string narrow = orvel::platform::WideToUtf8(fileName);
    if (part == HmdPart::kDisplayController) return olProgrammerDISP_forThread(narrow.c_str(), 2);
    if (part == HmdPart::kCODEC) return olProgrammerCODEC_forThread(narrow.c_str(), 2);
    OL_LOG_ERROR("firmware programmer for %s is not available", HmdPartName(part));
    return -1;
  }
  bool Program(HmdPart part) override {
    switch (part) {
      case HmdPart::kSTE: return olProgrammerOV580(0) == 1;
      case HmdPart::kRGB: return olProgrammerOV580(1) == 1;
      case HmdPart::kDisplayController: return olProgrammerDISP() == 1;
      case HmdPart::kCODEC: return olProgrammerCODEC() == 1;
      default: break;
    }
    OL_LOG_ERROR("firmware programmer for %s is not available", HmdPartName(part));
    return false;
  }
  // The MCU answers through its command port; the other parts fail until their programmers exist.
  uint64_t PartVersion(HmdPart part, const std::wstring& target) override {
    if (part == HmdPart::kMCU) return uint64_t(olProgrammerMCU_Ver(target));
    if (part == HmdPart::kSTE) return uint64_t(olProgrammerOV580_Ver(0, target));
    if (part == HmdPart::kRGB) return uint64_t(olProgrammerOV580_Ver(1, target));
    if (part == HmdPart::kDisplayController) return olProgrammerDISP_Ver(target);
    return FirmwareDevices::PartVersion(part, target);
  }
  std::array<int32_t, 4> CodecVersion(const std::wstring& foreTarget,
                                      const std::wstring& backTarget) override {
    return olProgrammerCODEC_Ver(foreTarget, backTarget);
  }
  bool ScanDfuLoader() override { return olProgrammerDFU_Scan() == 1; }

 private:
  static bool Missing(const char* what) {
    OL_LOG_ERROR("%s is not available", what);
    return false;
  }
};

BuiltinDevices g_Builtin;
std::atomic<FirmwareDevices*> g_Devices{nullptr};

}  // namespace

// Until a part's programmer exists its query fails and its loader is never found.
uint64_t FirmwareDevices::PartVersion(HmdPart, const std::wstring&) {
  return MakeVersionPair(INT_MAX, INT_MIN);
}
std::array<int32_t, 4> FirmwareDevices::CodecVersion(const std::wstring&, const std::wstring&) {
  return {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
}
bool FirmwareDevices::ScanDfuLoader() { return false; }
bool FirmwareDevices::ScanFpgaWriter() { return false; }
bool FirmwareDevices::ScanUsbMuxWriter() { return false; }

FirmwareDevices& GetFirmwareDevices() {
  FirmwareDevices* d = g_Devices.load();
  return d ? *d : g_Builtin;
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
