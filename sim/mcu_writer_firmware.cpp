// What the simulated MCU's writer firmwares share: packet checks and echoes.
#include "sim/mcu_writer_firmware.h"

#include "sim/sim_dfu_loader.h"

namespace orvel::sim {

// Little-endian by shifts, so p needs no alignment: bytes 01 02 00 00 give 0x201.
uint32_t McuWriterFirmware::Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<uint8_t> McuWriterFirmware::Echo(const std::vector<uint8_t>& packet) {
  return {packet[0], packet[1]};
}

bool McuWriterFirmware::Accept(const std::vector<uint8_t>& packet) {
  if (packet.size() < 11) return false;
  // The last four bytes hold the CRC of everything before them: 7 bytes in the shortest packet.
  const size_t body = packet.size() - 4;
  if (ImageCrc32(packet.data(), body) != Get32(packet.data() + body)) {
    ++badCrc;
    return false;
  }
  // Recorded before the drop fault applies, so packets left unanswered on purpose are listed too.
  packets.push_back(packet);
  if (dropPackets > 0 && (dropType == 0 || dropType == packet[2])) {
    --dropPackets;
    return false;
  }
  return true;
}

}  // namespace orvel::sim
