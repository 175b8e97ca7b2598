// What the update threads need from the per-part programmers and the MCU restart sequences.
//
// The programmers and sequences are separate pieces of the firmware code; the update threads
// reach all of them through this one interface. An operation without a piece behind it logs that
// it is not available and fails, so an update that needs it ends with a negative progress.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "orvelhmd_export.h"
#include "upgrade/orvelhmd_fwdl.h"

namespace orvel::upgrade {

// Headset parts in the order the update checks and writes them.
enum class HmdPart {
  kSTE,
  kRGB,
  kDisplayController,
  kCODEC,
  kFPGA_B1,
  kFPGA_B2,
  kUSBMUX,
  kUSBMUX_CUSTOM,
  kMCU
};

// Called on the update thread only.
class LL_EXPORT FirmwareDevices {
 public:
  virtual ~FirmwareDevices() = default;
  // Closes the tracking runtime's monitor before the headset restarts.
  virtual void CloseRuntimeMonitor() = 0;
  // Waits until the headset's MCU port is back (asking the user to reconnect the cable first).
  virtual bool WaitMCURestart() = 0;
  // Restarts the headset's MCU.
  virtual bool HMDSystemReset() = 0;
  // Switches the MCU into its loader.
  virtual bool EnterMcuLoader() = 0;
  // Compares the installed headset versions with the manifest and marks outdated parts.
  virtual bool UpgradeCheckHmd(const FirmwareManifest& manifest) = 0;
  // Size in bytes of the part's image `fileName` as its programmer will write it; negative when
  // it cannot be read.
  virtual int ImageSize(HmdPart part, const std::wstring& fileName) = 0;
  // Writes the part's image (the MCU through its loader), moving the byte progress.
  virtual bool Program(HmdPart part) = 0;

  // Version queries of the version check. `target` is the manifest's version text for the part.
  // A version pair (installed low, target high); the failure pair (INT_MAX, INT_MIN) when the
  // part cannot be asked. A target text whose number does not fit an int throws
  // std::out_of_range.
  virtual uint64_t PartVersion(HmdPart part, const std::wstring& target);
  // The codec's installed front and back halves, then their targets; installed INT_MAX and
  // target INT_MIN when it cannot be asked.
  virtual std::array<int32_t, 4> CodecVersion(const std::wstring& foreTarget,
                                              const std::wstring& backTarget);
  // True when the MCU's DFU loader, or one of its two writer firmwares, is present on USB.
  virtual bool ScanDfuLoader();
  virtual bool ScanFpgaWriter();
  virtual bool ScanUsbMuxWriter();
};

// The devices the update threads use; never null. The built-in devices reach the MCU (restart,
// restart wait, loader entry, image size, version, DFU scan), both camera bridges, the display
// controller, the codec, the FPGA banks and the USB multiplexer (through the MCU's writer
// firmwares, with their writer scans). Tests install their own with SetFirmwareDevices (nullptr
// restores the built-in one).
LL_EXPORT FirmwareDevices& GetFirmwareDevices();
LL_EXPORT void SetFirmwareDevices(FirmwareDevices* devices);

LL_EXPORT const char* HmdPartName(HmdPart part);

}  // namespace orvel::upgrade
