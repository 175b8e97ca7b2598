// USB multiplexer programmer: erases the multiplexer chip and writes its custom data and main
// firmware (Intel HEX images) through the MCU's multiplexer writer firmware, and reads its version.
#pragma once

#include <cstdint>
#include <string>

#include "orvelhmd_export.h"
#include "upgrade/mcu_writer_programmer.h"

class LL_EXPORT USBMUXProgrammer : public McuWriterProgrammer {
 public:
  static constexpr uint8_t kInitialize = 0x42;
  static constexpr uint8_t kUnprotect = 0x43;
  static constexpr uint8_t kChipErase = 0x49;
  static constexpr uint8_t kBeginWrite = 0x47;
  static constexpr uint8_t kWrite = 0x45;
  static constexpr uint8_t kFinish = 0x46;
  static constexpr uint8_t kVersion = 0x41;
  static constexpr uint8_t kWriterQuery = 0x81;
  static constexpr uint8_t kReturnDfu = 0xF1;

  USBMUXProgrammer();

  bool InitializeFW();
  bool UnprotectFW();
  bool ReturnDFUMode();
  bool ChipEraseFWData();
  // Bytes written, 0 on failure, -1 when the port is not open.
  int WriteFWData(const uint8_t* data, int size);
  int WriteCustomData(const uint8_t* data, int size);
  // Loads the HEX image and writes it (custom data or main firmware). An image whose data lie
  // outside what the write reads is refused before any packet.
  bool USBMUXUploader(bool custom, std::wstring path, bool rebootAfter);
  // Bytes to write from the image, 0 without data, -1 when it does not load or its data lie
  // outside what the write reads.
  int GetFWDataSize(std::wstring path, bool custom = false);
  std::wstring GetVersion();
  bool RebootBootloader();

  int32_t blockSize = 32;

 private:
  bool Command(uint8_t command);
  bool InitializeAndUnprotect(const char* function);
};

extern "C" {
// Mode 0 writes the image (custom data when `custom`) with byte progress, 1 or 0; mode 2 is its
// size or -1; mode 3 erases the chip (the path is not used), 1 or 0; other modes 0. Images must lie
// inside "./hmd_firmwares/".
LL_EXPORT int olProgrammerUSBMUX_forThread(int custom, const wchar_t* path, int rebootAfter,
                                           int mode);
// 1 when the multiplexer writer answers its query with a non-zero value; 0 for zero, silence or
// no port. Uses the command port the caller holds (g_SerialCommand), else opens 7C3A:9FED.
LL_EXPORT int olProgrammerUSBMUXWriter_Scan();
}

// Installed version (low 32 bits) and `target` (high 32 bits); 0x800000007FFFFFFF when either
// is not a number or the command port does not open. Never touches the update progress.
LL_EXPORT int64_t olProgrammerUSBMUX_Ver(std::wstring target);
