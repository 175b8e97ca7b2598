// The display controller's firmware programmer: the image goes to the MCU as lines of 32 bytes
// in hexadecimal text, and the MCU writes it into the display controller's flash.
#pragma once

#include <cstdint>
#include <string>

#include "orvelhmd_export.h"
#include "upgrade/mcu_text_session.h"

// Used by one thread; each operation opens the MCU port and closes it again.
class LL_EXPORT DISPProgrammer : public McuTextProgrammer {
 public:
  DISPProgrammer() : McuTextProgrammer("DisplayController") {}

  // Bytes written, 0 on failure.
  int DISPUploader(std::wstring path);
  int Upload(std::wstring path) override { return DISPUploader(std::move(path)); }
  // Bytes written, 0 on failure, -1 when the port is not open. An image larger than the display
  // controller's flash area is refused before anything is sent.
  int WriteFWData(const uint8_t* data, int size);
  // The reply to "DCVERGET\r", "error" when the port does not open.
  std::wstring GetVersion();
};

extern "C" {
// 1 when the manifest's display-controller image was written, else 0.
LL_EXPORT int olProgrammerDISP();
// Mode 0: bytes written with byte progress (0 on failure); mode 2: the image size or -1; other
// modes 0.
LL_EXPORT int olProgrammerDISP_forThread(const char* path, int mode);
}

// Installed version in the low 32 bits, `target` in the high 32 bits (both decimal);
// 0x800000007FFFFFFF when either is not a number. A number outside the int range throws
// std::out_of_range.
LL_EXPORT uint64_t olProgrammerDISP_Ver(std::wstring target);
