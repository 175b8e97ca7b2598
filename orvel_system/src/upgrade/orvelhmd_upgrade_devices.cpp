// The update threads' device operations on the built-in programmers; an operation without one
// fails with a log line.
#include "upgrade/orvelhmd_upgrade_devices.h"

#include <atomic>
#include <climits>

#include "orvelhmd_log.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "upgrade/codec_programmer.h"
#include "upgrade/disp_programmer.h"
#include "upgrade/mcu_switch.h"
#include "upgrade/orvelhmd_FPGAprog.h"
#include "upgrade/orvelhmd_OV580prog.h"
#include "upgrade/orvelhmd_Prog.h"
#include "upgrade/orvelhmd_USBMUXprog.h"
#include "upgrade/orvelhmd_connect_prog.h"

namespace orvel::upgrade {
namespace {

// Routes the update threads' requests to the programmer functions of each headset part and turns
// their results into the bool, size and version-pair forms of the FirmwareDevices interface. The
// update code gets its device object from GetFirmwareDevices, which hands out an installed
// replacement or, without one, the built-in object. Within an update, image sizes are summed
// first, since they form the total for the byte progress, and the parts are written afterwards.
// Requests that the built-in switches do not cover end in a failure value.
class BuiltinDevices final : public FirmwareDevices {
 public:
  // The monitor's windows are asked to close: SIGTERM to this user's monitor processes.
  void CloseRuntimeMonitor() override {
    for (pid_t pid : platform::FindProcessesByName("vrmonitor")) platform::AskToClose(pid);
  }
  // The leading :: is needed: the bare name would find this member first and call itself without
  // end. EnterMcuLoader and UpgradeCheckHmd below are qualified for the same reason.
  bool WaitMCURestart() override { return ::WaitMCURestart(); }
  bool HMDSystemReset() override {
    Programmer programmer;
    return programmer.HMDSystemReset();
  }
  bool EnterMcuLoader() override { return ::EnterMcuLoader() == 1; }
  bool UpgradeCheckHmd(const FirmwareManifest& manifest) override {
    return orvel::upgrade::UpgradeCheckHmd(manifest);
  }
  int ImageSize(HmdPart part, const std::wstring& fileName) override {
    // The programmers differ in the path type they take, so the name is kept in both forms: wide
    // for the MCU, OV580 and USBMUX calls, UTF-8 for the others.
    const std::string utf8 = platform::WideToUtf8(fileName);
    switch (part) {
      case HmdPart::kMCU:
        return olProgrammerDFU_forThread(fileName.c_str(), 2);
      case HmdPart::kSTE:
        return olProgrammerOV580_forThread(0, fileName.c_str(), 2);
      case HmdPart::kRGB:
        return olProgrammerOV580_forThread(1, fileName.c_str(), 2);
      case HmdPart::kDisplayController:
        return olProgrammerDISP_forThread(utf8.c_str(), 2);
      case HmdPart::kCODEC:
        return olProgrammerCODEC_forThread(utf8.c_str(), 2);
      case HmdPart::kFPGA_B1:
        return olProgrammerFPGA_forThread(utf8.c_str(), 1, 0, 2);
      case HmdPart::kFPGA_B2:
        return olProgrammerFPGA_forThread(utf8.c_str(), 2, 0, 2);
      case HmdPart::kUSBMUX:
        // Main firmware and custom data are sized separately. CalcUpgradeHMDVolume adds both,
        // because the single Program(kUSBMUX) call writes both.
        return olProgrammerUSBMUX_forThread(0, fileName.c_str(), 0, 2);
      case HmdPart::kUSBMUX_CUSTOM:
        return olProgrammerUSBMUX_forThread(1, fileName.c_str(), 0, 2);
    }
    OL_LOG_ERROR("firmware programmer for %s is not available", HmdPartName(part));
    // A negative size makes AddImageSize fail, which stops the update before any part is written.
    return -1;
  }
  // The MCU's loader has been entered by the caller; the multiplexer's custom data are written
  // with its main firmware.
  bool Program(HmdPart part) override {
    switch (part) {
      case HmdPart::kMCU:
        return olProgrammerMCU(false, 0) == 1;
      case HmdPart::kSTE:
        return olProgrammerOV580(0) == 1;
      case HmdPart::kRGB:
        return olProgrammerOV580(1) == 1;
      case HmdPart::kDisplayController:
        return olProgrammerDISP() == 1;
      case HmdPart::kCODEC:
        return olProgrammerCODEC() == 1;
      case HmdPart::kFPGA_B1:
        return olProgrammerFPGA(1) == 1;
      case HmdPart::kFPGA_B2:
        return olProgrammerFPGA(2) == 1;
      case HmdPart::kUSBMUX:
        return olProgrammerUSBMUX() == 1;
      // kUSBMUX_CUSTOM lands here and fails, so callers must pass kUSBMUX to have the custom data
      // written.
      default:
        break;
    }
    OL_LOG_ERROR("firmware programmer for %s is not available", HmdPartName(part));
    return false;
  }
  // The MCU answers through its command port; the other parts fail until their programmers exist.
  uint64_t PartVersion(HmdPart part, const std::wstring& target) override {
    switch (part) {
      case HmdPart::kMCU:
        return uint64_t(olProgrammerMCU_Ver(target));
      case HmdPart::kSTE:
        return uint64_t(olProgrammerOV580_Ver(0, target));
      case HmdPart::kRGB:
        return uint64_t(olProgrammerOV580_Ver(1, target));
      case HmdPart::kDisplayController:
        return olProgrammerDISP_Ver(target);
      case HmdPart::kFPGA_B1:
        return olProgrammerFPGA_Ver(target, 1);
      case HmdPart::kFPGA_B2:
        return olProgrammerFPGA_Ver(target, 2);
      case HmdPart::kUSBMUX:
        return uint64_t(olProgrammerUSBMUX_Ver(target));
      default:
        // The codec comes here too and gets the failure pair, since its four numbers do not fit
        // one pair; CodecVersion serves it. The explicit base name avoids a virtual call back into
        // this method.
        return FirmwareDevices::PartVersion(part, target);
    }
  }
  std::array<int32_t, 4> CodecVersion(const std::wstring& foreTarget,
                                      const std::wstring& backTarget) override {
    return olProgrammerCODEC_Ver(foreTarget, backTarget);
  }
  bool ScanDfuLoader() override { return olProgrammerDFU_Scan() == 1; }
  bool ScanFpgaWriter() override { return olProgrammerFPGAWriter_Scan() == 1; }
  bool ScanUsbMuxWriter() override { return olProgrammerUSBMUXWriter_Scan() == 1; }

 private:
  static bool Missing(const char* what) {
    OL_LOG_ERROR("%s is not available", what);
    return false;
  }
};

BuiltinDevices g_Builtin;
// Null stands for the built-in devices. The object is not owned, so whoever installs one must keep
// it alive while an update may still use it.
std::atomic<FirmwareDevices*> g_Devices{nullptr};

}  // namespace

// Until a part's programmer exists its query fails and its loader is never found.
uint64_t FirmwareDevices::PartVersion(HmdPart, const std::wstring&) {
  // The highest installed value with the lowest target can never compare as outdated: the low half
  // is 0x7FFFFFFF, the high half 0x80000000.
  return MakeVersionPair(INT_MAX, INT_MIN);
}
std::array<int32_t, 4> FirmwareDevices::CodecVersion(const std::wstring&, const std::wstring&) {
  return {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
}
bool FirmwareDevices::ScanDfuLoader() { return false; }
bool FirmwareDevices::ScanFpgaWriter() { return false; }
bool FirmwareDevices::ScanUsbMuxWriter() { return false; }

FirmwareDevices& GetFirmwareDevices() {
  // One load serves both the test and the dereference, so a concurrent SetFirmwareDevices(nullptr)
  // cannot slip a null in between. A caller that keeps the reference stays on the old object after
  // a swap, while helpers that ask again get the new one.
  FirmwareDevices* d = g_Devices.load();
  return d ? *d : g_Builtin;
}

void SetFirmwareDevices(FirmwareDevices* devices) { g_Devices.store(devices); }

const char* HmdPartName(HmdPart part) {
  switch (part) {
    case HmdPart::kSTE:
      return "STE";
    case HmdPart::kRGB:
      return "RGB";
    case HmdPart::kDisplayController:
      return "DisplayController";
    case HmdPart::kCODEC:
      return "CODEC";
    case HmdPart::kFPGA_B1:
      return "FPGA_B1";
    case HmdPart::kFPGA_B2:
      return "FPGA_B2";
    case HmdPart::kUSBMUX:
      return "USBMUX";
    case HmdPart::kUSBMUX_CUSTOM:
      return "USBMUX_CUSTOM";
    case HmdPart::kMCU:
      return "MCU";
  }
  // Reached only by a value outside the enumerators; log lines thus always get a printable string.
  return "?";
}

}  // namespace orvel::upgrade
