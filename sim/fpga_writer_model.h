// The MCU's FPGA writer firmware as the simulated MCU runs it: sector erases and writes into the
// MCU's external flash; and what the normal firmware answers about the FPGA banks ("fpgaver", the
// legacy flash-select and GPIO commands).
#pragma once

#include "sim/mcu_writer_firmware.h"

namespace orvel::sim {

class FpgaWriterModel final : public McuWriterFirmware {
 public:
  static constexpr uint32_t kKind = 2;
  static constexpr uint32_t kB1Base = 0x500000;
  static constexpr uint32_t kB2Base = 0xA00000;

  uint32_t Kind() const override { return kKind; }
  PacketResult OnPacket(const std::vector<uint8_t>& packet, McuFlashAccess& flash) override;
  std::optional<std::string> OnCommand(const std::string& line) override;
  std::optional<std::string> ApplicationCommand(const std::string& line,
                                                const McuFlashAccess& flash) override;

  // The normal firmware answers "fpgaver" with "unknown cmd", as older firmware does.
  bool legacyFirmware = false;
  uint16_t firmwareVersion = 0x0102;  // answer to the version query 0x41
  int erases = 0, writes = 0;
};

// The user-access word in the first 512 bytes of a bank, after the type-1 write "30 01 a0 01";
// 0 when absent.
uint32_t FpgaBankTimestamp(const McuFlashAccess& flash, uint32_t base);

}  // namespace orvel::sim
