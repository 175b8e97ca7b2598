// The MCU's USB multiplexer writer firmware as the simulated MCU runs it, with the multiplexer's
// own flash; and the normal firmware's "anx_version".
#pragma once

#include "sim/mcu_writer_firmware.h"

namespace orvel::sim {

class UsbMuxWriterModel final : public McuWriterFirmware {
 public:
  static constexpr uint32_t kKind = 3;
  static constexpr uint32_t kFlashSize = 0x20000;

  UsbMuxWriterModel() : flash(kFlashSize, 0xFF) {}
  uint32_t Kind() const override { return kKind; }
  PacketResult OnPacket(const std::vector<uint8_t>& packet, McuFlashAccess& mcuFlash) override;
  std::optional<std::string> ApplicationCommand(const std::string& line,
                                                const McuFlashAccess& mcuFlash) override;
  void OnStart() override { initialised = unprotected = false; }

  std::vector<uint8_t> flash;      // the multiplexer chip's flash
  uint8_t beginWriteReply = 0x00;  // answer to 'G'
  uint16_t firmwareVersion = 0x0120;
  // "anx_version" answers "ANX: " and the version that the main image in the flash carries
  // (kVersionMark and the text, NUL-padded, at kVersionAt), else this.
  std::string version = "1.2.0";
  static constexpr uint32_t kVersionAt = 0x20;
  static constexpr size_t kVersionBytes = 16;
  static constexpr const char* kVersionMark = "ANXVER:";
  bool initialised = false, unprotected = false;
  int chipErases = 0;
  std::vector<uint8_t> finishFlags;  // flag byte of every 'F'
};

}  // namespace orvel::sim
