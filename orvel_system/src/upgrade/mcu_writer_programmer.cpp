// The writer firmwares' packet exchange and probe.
#include "upgrade/mcu_writer_programmer.h"

#include <mutex>
#include <utility>

#include "orvelhmd_log.h"
#include "serial/serial_command.h"
#include "upgrade/writer_wire.h"

// Seals and sends packets to a writer firmware and asks whether one is running. ScanWriter builds
// the query and ProbeWriter exchanges it, borrowing the shared command port when that is open and
// otherwise opening its own.
bool McuWriterProgrammer::SendWriterPacket(uint16_t sequence, uint8_t type, uint32_t address,
                                           const uint8_t* data, size_t n) {
  std::vector<uint8_t> bytes =
      orvel::upgrade::BuildWriterPacket(CrcTable(), sequence, type, address, data, n);
  return SendPacketData(bytes.data(), int32_t(bytes.size()));
}

namespace orvel::upgrade {

bool ProbeWriter(SerialProgrammer& programmer, const std::vector<uint8_t>& packet,
                 uint16_t* value) {
  // The low byte starts at 10, so an untouched reply reads as 10; whether the writer answered is
  // told by the return value alone.
  uint8_t reply[2] = {10, 0};
  auto exchange = [&] {
    return programmer.WriteFramedPacket(packet.data(), int32_t(packet.size()), reply, 2);
  };
  bool answered = false;
  {
    // The server keeps the command port open; the probe then goes through it, under its lock.
    std::lock_guard<std::mutex> lock(SerialCommandLock());
    if (g_SerialCommand && g_SerialCommand->IsOpen()) {
      // The handle is lent for one exchange and moved back before the lock is released, so other
      // users of the command port find it open as before.
      programmer.portHandle = std::move(g_SerialCommand->portHandle);
      answered = exchange();
      g_SerialCommand->portHandle = std::move(programmer.portHandle);
      *value = uint16_t(reply[0] | reply[1] << 8);
      return answered;
    }
  }
  if (!programmer.SerialPortOpen(kMcuVendorText, kMcuProductText)) return false;
  answered = exchange();
  programmer.ClosePort();
  *value = uint16_t(reply[0] | reply[1] << 8);
  return answered;
}

int ScanWriter(int32_t payload, uint8_t query, const char* function) {
  McuWriterProgrammer programmer(payload, "writer");
  uint16_t value = 10;
  std::vector<uint8_t> packet = BuildWriterPacket(programmer.CrcTable(), 1, query, 0);
  if (!ProbeWriter(programmer, packet, &value)) {
    OL_LOG_AS("[ERROR]", function, "Error:Ver");
    return 0;
  }
  // Reply bytes 0x02, 0x01 combine low byte first to 0x0102, or 258, which counts as running.
  return value != 0 ? 1 : 0;
}

}  // namespace orvel::upgrade
