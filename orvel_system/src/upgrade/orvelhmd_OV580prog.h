// The OV580 camera bridges' flash programmer: SPI page read, page program and sector erase
// through the bridge's UVC extension unit, the erase-write-verify loop, and the versions the MCU
// keeps for the bridges.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvelhmd_export.h"
#include "upgrade/orvelhmd_Prog.h"
#include "upgrade/update_phase.h"
#include "upgrade/xu_channel.h"

// Result codes of the flash operations.
inline constexpr int32_t kOv580Ok = 0;
inline constexpr int32_t kOv580Fail = int32_t(0x80004005u);

// Always a local of one entry-point call, used by the calling thread only; it owns the control
// it opens and closes it in Close (also on destruction).
class LL_EXPORT OV580Programmer {
 public:
  OV580Programmer() = default;
  ~OV580Programmer() { Close(); }
  OV580Programmer(const OV580Programmer&) = delete;
  OV580Programmer& operator=(const OV580Programmer&) = delete;

  // which 0: stereo bridge, 1: RGB bridge, other: the chip maker's third id. The headset id is
  // tried first, the chip maker's default second.
  bool Open(int which);
  void Close();
  bool IsOpen() const { return control != nullptr; }

  int32_t SPI_FlashPageRead(int32_t address, uint8_t* dest, uint16_t length);
  int32_t SPI_FlashPageWrite(int32_t address, const uint8_t* data, uint16_t length);
  int32_t SPI_FlashBlockErase(int32_t address);
  bool EraseWriteVerifyFWData(const uint8_t* data, int32_t base, int32_t size);
  // 1 when the image was written and read back equal, 0 otherwise (also for an image larger
  // than the 128 KiB window, refused before anything is erased).
  int Upload(int which, const std::wstring& path, bool upperOffset);
  // The bridge's version as the MCU keeps it; kOv580Fail when the command port does not open or
  // its reply is not a number.
  static int GetVersion(int which);

  std::unique_ptr<orvel::upgrade::XuChannel> control;  // non-null means open
  int nodeId = -1;                                     // the extension unit's id
  FWProgressCallback progressCallback = nullptr;
  orvel::upgrade::UpdatePhaseLog phases{"OV580"};
};

// which 0 (stereo) or 1 (RGB): writes the manifest's image and records its target version in
// the MCU. 1 success, 0 failure.
LL_EXPORT int olProgrammerOV580(int which);

extern "C" {
// Mode 0: upload with byte progress (1 or 0); mode 2: the image size or -1; other modes 0.
LL_EXPORT int olProgrammerOV580_forThread(int which, const wchar_t* path, int mode);
}

// which 1: RGB, else stereo. Installed version in the low 32 bits and `target` in the high 32
// bits; 0x800000007FFFFFFF when either cannot be read. A number outside the int range throws
// std::out_of_range.
LL_EXPORT int64_t olProgrammerOV580_Ver(int which, std::wstring target);
