// FPGA programmer: writes an FPGA configuration image into bank B1 or B2 of the flash behind the
// MCU through the MCU's FPGA writer firmware, and reads the installed FPGA version.
#pragma once

#include <cstdint>
#include <string>

#include "orvelhmd_export.h"
#include "upgrade/mcu_writer_programmer.h"

class LL_EXPORT FPGAProgrammer : public McuWriterProgrammer {
 public:
  static constexpr uint8_t kErase = 0x82;
  static constexpr uint8_t kWrite = 0x83;
  static constexpr uint8_t kRestart = 0xF1;
  static constexpr uint32_t kSectorBytes = 4096;

  explicit FPGAProgrammer(int32_t payload = 256);

  // Bytes written, 0 on failure. An image that does not fit its bank is refused before the port
  // is touched.
  int FPGAUploader(std::wstring path, bool restart, int fpga);
  // Bytes written when all were, else 0; -1 when the port is not open.
  int WriteFWData(const uint8_t* image, uint64_t size, uint32_t base);
  bool EraseFlash(uint64_t size, uint32_t base);
  // The writer restarts into the MCU's DFU loader: true when it acknowledged.
  bool RebootBootloader();
  // Opens the port and asks a running writer to restart into the loader.
  bool StartBootForWriter();
  // The MCU's "fpgaver" reply, the flash time stamp's date for firmware without the command, or
  // "error" when the port does not open.
  std::wstring GetVersion(int fpga);
  std::wstring GetLegacyVersion(int fpga);
  // The user-access word in the image header between the two addresses; 0 when not found.
  uint32_t get_timestamp(uint32_t start, uint32_t end);

  int32_t payloadSize;
};

extern "C" {
// `path` must name an image inside "./hmd_firmwares/". Mode 0 writes it into bank `fpga` with byte
// progress (bytes written, 0 on failure), mode 2 is its size (-1 when it cannot be read or does
// not fit the bank), any other mode 0.
LL_EXPORT int olProgrammerFPGA_forThread(const char* path, int fpga, int restart, int mode);
// 1 when a writer firmware answers the version query with a non-zero value; 0 for zero, silence
// or no port. Uses the command port the caller holds (g_SerialCommand), else opens 7C3A:9FED.
LL_EXPORT int olProgrammerFPGAWriter_Scan();
}

// Installed version (low 32 bits) and `target` (high 32 bits) of FPGA `fpga`;
// 0x800000007FFFFFFF when either is not a number. A number outside the int range throws
// std::out_of_range to the caller.
LL_EXPORT uint64_t olProgrammerFPGA_Ver(std::wstring target, int fpga);
