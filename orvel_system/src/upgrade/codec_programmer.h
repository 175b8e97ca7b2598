// The audio codec's firmware programmer: the image goes to the MCU as hexadecimal text lines of
// up to 32 bytes after its external flash 0 is selected; the codec's version has two halves.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "orvelhmd_export.h"
#include "upgrade/mcu_text_session.h"

// Used by one thread; each operation opens the MCU port and closes it again, and switches the
// proximity sensor back on, on every path.
class LL_EXPORT CodecProgrammer : public McuTextProgrammer {
 public:
  CodecProgrammer() : McuTextProgrammer("CODEC") {}

  // Bytes written, 0 on failure.
  int CodecUploader(std::wstring path);
  int Upload(std::wstring path) override { return CodecUploader(std::move(path)); }
  // Bytes written, 0 on failure, -1 when the port is not open. An image larger than the codec's
  // flash area is refused before anything is sent.
  int WriteFWData(const uint8_t* data, int size);
  // Up to 8 characters of the reply to "CODECVERGET\r" (its first 8, or for the back half its
  // last 8), "error" when the port does not open. A back half asked of a reply shorter than 8
  // characters throws std::out_of_range after the port was closed.
  std::wstring GetVersion(bool backHalf);
};

extern "C" {
// 1 when the manifest's codec image was written, else 0.
LL_EXPORT int olProgrammerCODEC();
// Mode 0: bytes written with byte progress (0 on failure); mode 2: the image size or -1; other
// modes 0.
LL_EXPORT int olProgrammerCODEC_forThread(const char* path, int mode);
}

// Installed front, installed back, target front, target back, each read as hexadecimal;
// {INT_MAX, INT_MAX, INT_MIN, INT_MIN} when a half cannot be read. A value of 0x80000000 or more
// throws std::out_of_range.
LL_EXPORT std::array<int32_t, 4> olProgrammerCODEC_Ver(std::wstring foreTarget,
                                                       std::wstring backTarget);
