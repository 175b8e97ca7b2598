// Headset version check and the driver record's update notification.
#include "upgrade/orvelhmd_connect_prog.h"

#include <stdexcept>

#include "orvelhmd_log.h"
#include "serial/serial_command.h"
#include "upgrade/orvelhmd_upgrade_devices.h"
#include "upgrade/orvelhmd_zc_upgrade.h"

using orvel::bus::AtomicExchange;
using orvel::bus::AtomicOr;

namespace orvel::upgrade {
namespace {

// Compares installed headset firmware with the manifest and publishes the outcome in the shared
// driver record. The check asks each part for a packed pair of installed and target version and
// stores it, with an update flag, in the version tables without touching the record. A refresh
// then copies the tables into the record's version block and rebuilds the notification byte, so it
// has to follow a check to show new results. Clearing resets the controller side and leaves the
// headset results in place.
constexpr uint8_t kHmdUpdateBit = 0x01;
constexpr uint8_t kRfUpdateBit = 0x02;
constexpr uint8_t kLeftUpdateBit = 0x04;
constexpr uint8_t kRightUpdateBit = 0x08;

// These are keys of the flag table, where the codec has the single entry CODEC_VER; the version
// table splits it into CODEC_VER_FORE and CODEC_VER_BACK.
constexpr const char* kHmdFlagKeys[] = {
    "MCU_VER",   "STE_VER",     "RGB_VER",     "DisplayController_VER",
    "CODEC_VER", "FPGA_B1_VER", "FPGA_B2_VER", "USBMUX_VER"};

// Thrown by Target to abandon the whole check at the first absent key.
struct MissingKey {};

const std::wstring& Target(const FirmwareManifest& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end()) throw MissingKey{};
  return it->second;
}

void Record(const char* key, uint64_t pair) {
  SetHmdPartVersion(key, pair);
  SetHmdPartUpdateNeeded(key, IsInstalledOlder(pair));
}

// Keeps the low half of the pair, which is the installed version; the outer cast restores negative
// values.
int32_t Installed(const char* key) { return int32_t(uint32_t(GetHmdPartVersion(key))); }

void CopyTriple(int32_t (&out)[3], const VersionTriple& t) {
  out[0] = t.major;
  out[1] = t.minor;
  out[2] = t.patch;
}

// One flagged part is enough to set bit 0, so the search stops at the first.
void OrHmdUpdateBit(sShmOpenVRDriver* record) {
  for (const char* key : kHmdFlagKeys) {
    if (GetHmdPartUpdateNeeded(key)) {
      AtomicOr(record->upgradeNotification, kHmdUpdateBit);
      return;
    }
  }
}

}  // namespace

bool UpgradeCheckHmd(const FirmwareManifest& manifest) {
  if (!olCommander_Scan()) {
    OL_LOG_ERROR("Failed to open olCommander");
    return false;
  }
  FirmwareDevices& dev = GetFirmwareDevices();
  // Parts are recorded one at a time, so a missing or unusable target further down leaves the
  // earlier entries updated even though the result is false.
  try {
    Record("MCU_VER", dev.PartVersion(HmdPart::kMCU, Target(manifest, "MCU_VER")));
    Record("STE_VER", dev.PartVersion(HmdPart::kSTE, Target(manifest, "STE_VER")));
    Record("RGB_VER", dev.PartVersion(HmdPart::kRGB, Target(manifest, "RGB_VER")));
    Record("DisplayController_VER",
           dev.PartVersion(HmdPart::kDisplayController, Target(manifest, "DisplayController_VER")));
    const std::wstring& back = Target(manifest, "CODEC_VER_BACK");
    const std::wstring& fore = Target(manifest, "CODEC_VER_FORE");
    std::array<int32_t, 4> q = dev.CodecVersion(fore, back);
    SetHmdPartVersion("CODEC_VER_FORE", MakeVersionPair(q[0], q[2]));
    SetHmdPartVersion("CODEC_VER_BACK", MakeVersionPair(q[1], q[3]));
    // `q` holds installed fore and back, then target fore and back. One older half flags the codec
    // as a whole: installed 5 and 3 against targets 5 and 4 gives true.
    SetHmdPartUpdateNeeded("CODEC_VER", q[0] < q[2] || q[1] < q[3]);
    Record("FPGA_B1_VER", dev.PartVersion(HmdPart::kFPGA_B1, Target(manifest, "FPGA_B1_VER")));
    Record("FPGA_B2_VER", dev.PartVersion(HmdPart::kFPGA_B2, Target(manifest, "FPGA_B2_VER")));
    Record("USBMUX_VER", dev.PartVersion(HmdPart::kUSBMUX, Target(manifest, "USBMUX_VER")));
  } catch (const MissingKey&) {
    OL_LOG_ERROR("GetVersionInfomation File Error!");
    return false;
  } catch (const std::logic_error&) {  // a target number that does not fit (out_of_range)
    OL_LOG_ERROR("GetVersionInfomation File Error!");
    return false;
  }
  return true;
}

}  // namespace orvel::upgrade

using namespace orvel::upgrade;

extern "C" int olUpgradeCheck() {
  FirmwareManifest manifest = ReadFirmwareManifest(kManifestPath);
  if (manifest.empty()) return 0;
  return GetFirmwareDevices().UpgradeCheckHmd(manifest) ? 1 : 0;
}

extern "C" int olDFUCheck() { return GetFirmwareDevices().ScanDfuLoader() ? 1 : 0; }

extern "C" int olWriterCheck() {
  FirmwareDevices& dev = GetFirmwareDevices();
  return (dev.ScanFpgaWriter() || dev.ScanUsbMuxWriter()) ? 1 : 0;
}

bool olCommander_Scan() {
  SerialCommand probe;
  bool opened = probe.SerialPortOpen(kMcuVendorText, kMcuProductText);
  probe.ClosePort();
  return opened;
}

bool olUpgradeZCCtrlCheck(ZCController* bridge) {
  return bridge != nullptr && UpgradeCheckZCCtrl(bridge);
}

bool olUpgradeNotificationRefresh(sShmOpenVRDriver* record) {
  sShmVersionBlock& v = record->versionBlock;
  v.mcuVersion = Installed("MCU_VER");
  v.stereoCameraVersion = Installed("STE_VER");
  v.rgbCameraVersion = Installed("RGB_VER");
  v.displayControllerVersion = Installed("DisplayController_VER");
  v.codecVersionFore = Installed("CODEC_VER_FORE");
  v.codecVersionBack = Installed("CODEC_VER_BACK");
  v.fpgaB1Version = Installed("FPGA_B1_VER");
  v.fpgaB2Version = Installed("FPGA_B2_VER");
  v.usbMuxVersion = Installed("USBMUX_VER");
  VersionTriple installed, target;
  GetZCPartVersion("RF_VER", installed, target);
  CopyTriple(v.rfVersion, installed);
  GetZCPartVersion("LCT_VER", installed, target);
  CopyTriple(v.leftControllerVersion, installed);
  GetZCPartVersion("RCT_VER", installed, target);
  CopyTriple(v.rightControllerVersion, installed);

  // Starting from zero drops bits whose cause is gone. A headset part and the left controller then
  // give 0x01 | 0x04 = 0x05; a concurrent reader may see the byte before all bits are back.
  AtomicExchange(record->upgradeNotification, uint8_t(0));
  OrHmdUpdateBit(record);
  if (GetZCPartUpdateNeeded("RF_VER")) AtomicOr(record->upgradeNotification, kRfUpdateBit);
  if (GetZCPartUpdateNeeded("LCT_VER")) AtomicOr(record->upgradeNotification, kLeftUpdateBit);
  if (GetZCPartUpdateNeeded("RCT_VER")) AtomicOr(record->upgradeNotification, kRightUpdateBit);
  return true;
}

bool olClearCtrlUpgradeNotification(sShmOpenVRDriver* record) {
  for (const char* key : {"RF_VER", "LCT_VER", "RCT_VER"}) {
    VersionTriple installed, target;
    GetZCPartVersion(key, installed, target);
    // SetZCPartVersion replaces both halves, so the target is read first and written back; only
    // the installed version is reset.
    SetZCPartVersion(key, VersionTriple{}, target);
    SetZCPartUpdateNeeded(key, false);
  }
  sShmVersionBlock& v = record->versionBlock;
  CopyTriple(v.rfVersion, VersionTriple{});
  CopyTriple(v.leftControllerVersion, VersionTriple{});
  CopyTriple(v.rightControllerVersion, VersionTriple{});
  AtomicExchange(record->upgradeNotification, uint8_t(0));
  // The exchange cleared the headset bit too, so it is rebuilt from the flags.
  OrHmdUpdateBit(record);
  return true;
}
