// Firmware update start and the headset, controller and reset update threads.
#include "upgrade/orvelhmd_upgrade.h"

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "controller/zc_controller.h"
#include "controller/zc_controller_exports.h"
#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "serial/orvelhmd_serial_api_c.h"
#include "serial/serial_command.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/orvelhmd_upgrade_devices.h"
#include "upgrade/orvelhmd_zc_upgrade.h"

namespace orvel::upgrade {
namespace {

// The one update thread of the process. A thread still running when the library unloads is
// waited for rather than left to end the process.
struct UpgradeThreadHolder {
  std::mutex mutex;
  std::thread thread;
  ~UpgradeThreadHolder() {
    if (thread.joinable()) thread.join();
  }
};
UpgradeThreadHolder g_UpgradeThread;

void Sleep(int64_t ms) { platform::GetClock().SleepMs(ms); }
void Progress(int value) { SetUpgradeProgress(value); }

void Say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

std::wstring Mode(const FirmwareManifest& manifest) {
  auto it = manifest.find("mode");
  return it == manifest.end() ? std::wstring() : it->second;
}

// The simulated outcomes of the test modes; false when the mode is a normal one.
bool RunTestMode(const std::wstring& mode) {
  if (mode == L"TestOK") {
    Say("* Test OK Mode");
    for (int p = 10; p <= 90; p += 10) {
      Progress(p);
      Sleep(500);
    }
    Progress(101);
    return true;
  }
  if (mode == L"TestNG") {
    Say("* Test NG Mode");
    for (int p = 10; p <= 50; p += 10) {
      Progress(p);
      Sleep(500);
    }
    Progress(-1);
    return true;
  }
  if (mode == L"Force") Say("* Force Mode");
  return false;
}

struct PartKeys {
  HmdPart part;
  const char* flagKey;
  const char* head;
  const char* ver;
  const char* foot;
  const char* crc;
};

constexpr PartKeys kHmdParts[] = {
    {HmdPart::kSTE, "STE_VER", "STE_HEAD", "STE_VER", "STE_FOOT", "STE_CRC32"},
    {HmdPart::kRGB, "RGB_VER", "RGB_HEAD", "RGB_VER", "RGB_FOOT", "RGB_CRC32"},
    {HmdPart::kDisplayController, "DisplayController_VER", "DisplayController_HEAD",
     "DisplayController_VER", "DisplayController_FOOT", "DisplayController_CRC32"},
    {HmdPart::kCODEC, "CODEC_VER", "CODEC_HEAD", "CODEC_VER", "CODEC_FOOT", "CODEC_CRC32"},
    {HmdPart::kFPGA_B1, "FPGA_B1_VER", "FPGA_B1_HEAD", "FPGA_B1_VER", "FPGA_B1_FOOT",
     "FPGA_B1_CRC32"},
    {HmdPart::kFPGA_B2, "FPGA_B2_VER", "FPGA_B2_HEAD", "FPGA_B2_VER", "FPGA_B2_FOOT",
     "FPGA_B2_CRC32"},
    {HmdPart::kUSBMUX, "USBMUX_VER", "USBMUX_HEAD", "USBMUX_VER", "USBMUX_FOOT", "USBMUX_CRC32"},
    {HmdPart::kMCU, "MCU_VER", "MCU_HEAD", "MCU_VER", "MCU_FOOT", "MCU_CRC32"},
};
constexpr PartKeys kUsbMuxCustom = {HmdPart::kUSBMUX_CUSTOM, "USBMUX_VER",
                                    "USBMUX_CUSTOM_HEAD",    "USBMUX_CUSTOM_VER",
                                    "USBMUX_CUSTOM_FOOT",    "USBMUX_CUSTOM_CRC32"};

std::wstring ImageName(const PartKeys& k) { return MakeFirmwareFileName(k.head, k.ver, k.foot); }

bool AddImageSize(const PartKeys& k) {
  int size = GetFirmwareDevices().ImageSize(k.part, ImageName(k));
  if (size < 0) {
    if (k.part != HmdPart::kSTE) OL_LOG_ERROR("filesize error:%s", HmdPartName(k.part));
    return false;
  }
  ByteProgressAddVolume(size);
  return true;
}

// The rule is that an image without a checksum in the manifest is not checked; that is said.
bool VerifyImage(const PartKeys& k, const FirmwareManifest& manifest) {
  if (manifest.find(k.crc) == manifest.end())
    OL_LOG("[WARN]", "%s has no %s: its image is written unchecked", k.flagKey, k.crc);
  return VerifyFirmwareCRC32(ImageName(k), manifest, k.crc);
}

// "Fail": progress -1, the thread ends.
void Fail() { Progress(-1); }

// The opening of the headset update and of the device reset after their first progress step: the
// runtime's monitor is closed and the progress goes through 2, 3 and 4 with their pauses.
void CloseMonitorAndStepToFour(FirmwareDevices& dev) {
  dev.CloseRuntimeMonitor();
  Progress(2);
  Sleep(500);
  Progress(3);
  Sleep(3000);
  Progress(4);
  Sleep(3000);
}

// The end of every successful run: 100, a pause, then 101.
void Finish() {
  Progress(100);
  Sleep(1000);
  Progress(101);
}

bool WaitRestart() {
  if (GetFirmwareDevices().WaitMCURestart()) return true;
  OL_LOG_ERROR("Error");
  return false;
}

// After the last restart every written part that reports its version must read its target (or
// newer); a part that cannot be asked is not marked by the check and passes.
bool VerifyHmdParts(FirmwareDevices& dev, const FirmwareManifest& manifest) {
  std::vector<const char*> written;
  for (const PartKeys& k : kHmdParts)
    if (GetHmdPartUpdateNeeded(k.flagKey)) written.push_back(k.flagKey);
  if (written.empty()) return true;
  if (!dev.UpgradeCheckHmd(manifest)) {
    OL_LOG_ERROR("the versions cannot be read back after the update");
    return false;
  }
  bool ok = true;
  for (const char* key : written) {
    if (!GetHmdPartUpdateNeeded(key)) continue;
    const uint64_t pair = GetHmdPartVersion(key);
    OL_LOG_ERROR("%s reads %d after its update, target %d", key, int32_t(uint32_t(pair)),
                 int32_t(uint32_t(pair >> 32)));
    ok = false;
  }
  return ok;
}

void UpgradeThreadFunc(FirmwareManifest manifest) {
  FirmwareDevices& dev = GetFirmwareDevices();
  OL_LOG_INFO("UpgradeThreadFunc Started");
  Progress(1);
  Sleep(1000);
  if (RunTestMode(Mode(manifest))) return;
  CloseMonitorAndStepToFour(dev);
  if (!WaitRestart() || !dev.HMDSystemReset() || !WaitRestart()) return Fail();
  Progress(5);
  Sleep(10000);
  if (!dev.UpgradeCheckHmd(manifest)) return Fail();
  Progress(6);
  Sleep(3000);
  if (!CalcUpgradeHMDVolume()) return Fail();
  if (!ProgramHmdParts()) return Fail();
  Progress(95);
  Sleep(1000);
  if (!WaitRestart() || !dev.HMDSystemReset()) return Fail();
  Progress(96);
  if (!WaitRestart() || !VerifyHmdParts(dev, manifest)) return Fail();
  Finish();
}

// Every written receiver and controller part reads its new version: both controllers are
// given time to come back from their restart, then the versions are read again.
bool VerifyZCParts(ZCController& local) {
  const char* keys[3] = {"RF_VER", "LCT_VER", "RCT_VER"};
  bool written[3];
  for (int i = 0; i < 3; ++i) {
    VersionTriple installed, target;
    GetZCPartVersion(keys[i], installed, target);
    written[i] = GetZCPartUpdateNeeded(keys[i]) &&
                 (installed.major | installed.minor | installed.patch) != 0;
  }
  if (!written[0] && !written[1] && !written[2]) return true;
  auto& clock = platform::GetClock();
  const int64_t deadline = clock.NowMs() + kReconnectWaitMs;
  auto back = [&](eZCDeviceIndex index) {
    return local.GetHandControllerStatus(index).connected != 0;
  };
  while ((written[1] && !back(ZC_DEVICE_LEFT)) || (written[2] && !back(ZC_DEVICE_RIGHT))) {
    if (clock.NowMs() >= deadline) break;  // the check below names what did not come back
    clock.SleepMs(100);
  }
  if (!UpgradeCheckZCCtrl(&local)) return false;
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    if (!written[i]) continue;
    VersionTriple installed, target;
    GetZCPartVersion(keys[i], installed, target);
    const bool away = (installed.major | installed.minor | installed.patch) == 0;
    if (GetZCPartUpdateNeeded(keys[i]) || away) {
      OL_LOG_ERROR("%s reads %d.%d.%d after its update, target %d.%d.%d", keys[i], installed.major,
                   installed.minor, installed.patch, target.major, target.minor, target.patch);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

void UpgradeCtrlThreadFunc(FirmwareManifest manifest) {
  OL_LOG_INFO("UpgradeCtrlThreadFunc Started");
  if (!WaitRestart()) return Fail();
  if (!olCommanderOpen()) {
    OL_LOG_ERROR("Error");
    return Fail();
  }
  if (g_SerialCommand) g_SerialCommand->SetParamValue(8, 1);  // restarts the MCU, closes the port
  if (!WaitRestart()) return Fail();
  if (!olCommanderOpen()) {
    OL_LOG_ERROR("Error");
    return Fail();
  }
  if (g_SerialCommand) g_SerialCommand->SetParamValue(7, 1);  // the radio on
  if (!olSHM_ZCHTOpen()) {
    OL_LOG_ERROR("failed to start ZCController.");
    return Fail();
  }
  OL_LOG_INFO("Controller System Start.");
  Progress(1);
  Sleep(1000);
  if (RunTestMode(Mode(manifest))) return;  // the process-wide bridge stays for the server
  Progress(2);
  Sleep(500);
  GetFirmwareDevices().CloseRuntimeMonitor();
  Progress(3);
  Sleep(1000);
  // A second bridge on the service just started (it starts none of its own).
  ZCController local;
  if (!local.Initialize(640, 480, true)) {
    OL_LOG_ERROR("the controller bridge cannot reach the tracking service");
    local.Close();
    return Fail();
  }
  auto fail = [&] {
    local.Close();
    Fail();
  };
  Progress(4);
  Sleep(1000);
  Sleep(5000);
  if (!UpgradeCheckZCCtrl(&local)) return fail();
  // The receiver is always asked for its version. Without one the service gave no answer that
  // could tell what is to be written, and nothing written is no success.
  {
    VersionTriple rf, target;
    GetZCPartVersion("RF_VER", rf, target);
    if (rf.major == 0 && rf.minor == 0 && rf.patch == 0) {
      OL_LOG_ERROR("the tracking service reported no receiver version: the update cannot go on");
      return fail();
    }
  }
  Progress(10);
  if (!CalcUpgradeZCCtrlVolume()) return fail();
  if (!ProgProgressSubVolume(&local)) return fail();
  if (!VerifyZCParts(local)) return fail();
  Progress(95);
  local.Close();
  olSHM_ZCHTClose();
  Finish();
}

namespace {

void ResetDeviceThreadFunc(FirmwareManifest manifest) {
  FirmwareDevices& dev = GetFirmwareDevices();
  OL_LOG_INFO("ResetDeviceThreadFunc Started");
  Progress(1);
  Sleep(1000);
  CloseMonitorAndStepToFour(dev);
  dev.EnterMcuLoader();
  Sleep(3000);
  Progress(10);
  if (!CalcResetHMDVolume()) return Fail();
  if (!dev.Program(HmdPart::kMCU)) return Fail();
  Progress(95);
  Sleep(1000);
  if (!WaitRestart() || !dev.HMDSystemReset() || !WaitRestart()) return Fail();
  Finish();
}

// Every body ends with a final progress, also when something throws.
template <class Body>
void RunGuarded(Body body, FirmwareManifest manifest) {
  try {
    body(std::move(manifest));
  } catch (const std::exception& e) {
    OL_LOG_ERROR("update thread ended by an exception: %s", e.what());
    Progress(-1);
  } catch (...) {
    OL_LOG_ERROR("update thread ended by an exception");
    Progress(-1);
  }
}

}  // namespace

bool CalcUpgradeHMDVolume() {
  FirmwareManifest manifest = ReadFirmwareManifest(kManifestPath);
  bool intact = true;
  if (!manifest.empty()) {
    for (const PartKeys& k : kHmdParts) {
      if (!GetHmdPartUpdateNeeded(k.flagKey)) continue;
      if (!VerifyImage(k, manifest)) intact = false;
      if (k.part == HmdPart::kUSBMUX && !VerifyImage(kUsbMuxCustom, manifest)) intact = false;
    }
  }
  if (!intact) {
    OL_LOG_ERROR("FW file integrity check failed. Aborting upgrade.");
    Progress(-1);
    return false;
  }
  ByteProgressInitializeVolume();
  for (const PartKeys& k : kHmdParts) {
    if (!GetHmdPartUpdateNeeded(k.flagKey)) continue;
    bool ok = AddImageSize(k);
    if (ok && k.part == HmdPart::kUSBMUX) ok = AddImageSize(kUsbMuxCustom);
    if (!ok) {
      Progress(-1);
      return false;
    }
  }
  ByteProgressSetTotal();
  return true;
}

bool CalcResetHMDVolume() {
  const PartKeys& mcu = kHmdParts[7];
  FirmwareManifest manifest = ReadFirmwareManifest(kManifestPath);
  if (!manifest.empty() && !VerifyImage(mcu, manifest)) {
    OL_LOG_ERROR("MCU FW file integrity check failed. Aborting reset.");
    Progress(-1);
    return false;
  }
  ByteProgressInitializeVolume();
  if (!AddImageSize(mcu)) {
    Progress(-1);
    return false;
  }
  ByteProgressSetTotal();
  return true;
}

bool ProgramHmdParts() {
  FirmwareDevices& dev = GetFirmwareDevices();
  for (const PartKeys& k : kHmdParts) {
    if (!GetHmdPartUpdateNeeded(k.flagKey)) continue;
    if (k.part == HmdPart::kMCU) {
      dev.EnterMcuLoader();
      Sleep(1000);
    }
    if (!dev.Program(k.part)) {
      Progress(-1);
      return false;
    }
    Sleep(3000);
  }
  return true;
}

}  // namespace orvel::upgrade

extern "C" int olUpgradeStart(int type) {
  using namespace orvel::upgrade;
  OL_LOG_INFO("olUpgradeStart Started prog %d", GetUpgradeProgress());
  if (type < 0 || type > 2) return 0;
  std::lock_guard<std::mutex> lock(g_UpgradeThread.mutex);
  int previous = GetUpgradeProgress();
  if (!IsUpgradeIdle(previous)) return 0;
  FirmwareManifest manifest = ReadFirmwareManifest(kManifestPath);
  if (manifest.empty()) return 0;
  // A finished thread that nobody joined yet is joined before the next one starts.
  if (g_UpgradeThread.thread.joinable()) g_UpgradeThread.thread.join();
  if (!ClaimUpgradeProgress()) return 0;
  try {
    switch (type) {
      case 0:
        g_UpgradeThread.thread = std::thread(RunGuarded<decltype(&UpgradeThreadFunc)>,
                                             &UpgradeThreadFunc, std::move(manifest));
        break;
      case 1:
        g_UpgradeThread.thread = std::thread(RunGuarded<decltype(&UpgradeCtrlThreadFunc)>,
                                             &UpgradeCtrlThreadFunc, std::move(manifest));
        break;
      default:
        g_UpgradeThread.thread = std::thread(RunGuarded<decltype(&ResetDeviceThreadFunc)>,
                                             &ResetDeviceThreadFunc, std::move(manifest));
        break;
    }
  } catch (const std::exception& e) {
    OL_LOG_ERROR("update thread cannot start: %s", e.what());
    ReleaseUpgradeProgress(previous);
    return 0;
  }
  return 1;
}

extern "C" int olUpgradeThreadSafe() {
  std::lock_guard<std::mutex> lock(orvel::upgrade::g_UpgradeThread.mutex);
  if (orvel::upgrade::g_UpgradeThread.thread.joinable())
    orvel::upgrade::g_UpgradeThread.thread.join();
  return 0;
}

void olResetNotificationRefresh(sShmOpenVRDriver* record, bool resetNeeded) {
  if (!record) return;
  if (resetNeeded) {
    orvel::bus::AtomicOr(record->upgradeNotification, uint8_t(0x10));
  } else {
    orvel::bus::AtomicExchange(record->upgradeNotification, uint8_t(0));
  }
}
