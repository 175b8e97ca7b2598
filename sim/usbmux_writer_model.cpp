// Simulated USB multiplexer writer firmware of the MCU, with the multiplexer's flash.
#include "sim/usbmux_writer_model.h"

namespace orvel::sim {

McuWriterFirmware::PacketResult UsbMuxWriterModel::OnPacket(const std::vector<uint8_t>& packet,
                                                            McuFlashAccess&) {
  if (!Accept(packet)) return {};
  const uint8_t type = packet[2];
  const uint32_t address = Get32(packet.data() + 3);
  // Data starts at byte 7 and fills all but 11 bytes of the packet, so a 43-byte packet carries 32
  // data bytes, the most a write accepts.
  const size_t n = packet.size() - 11;
  auto withData = [&](std::vector<uint8_t> data) {
    auto reply = Echo(packet);
    reply.insert(reply.end(), data.begin(), data.end());
    return PacketResult{reply};
  };
  switch (type) {
    case 0x42:
      initialised = true;
      return {Echo(packet)};
    case 0x43:
      // The commands must come in order: 0x42 permits 0x43, which in turn permits the erase 0x49
      // and the write 0x45. OnStart clears both flags, so the sequence begins again.
      if (!initialised) return {};
      unprotected = true;
      return {Echo(packet)};
    case 0x49:
      if (!unprotected) return {};
      flash.assign(kFlashSize, 0xFF);
      ++chipErases;
      return {Echo(packet)};
    case 0x47:
      return withData({beginWriteReply});
    case 0x45:
      if (!unprotected || n == 0 || n > 32 || address + n > kFlashSize) return {};
      // Programming can only clear bits: 0x3C written over 0xF0 leaves 0x30. Getting ones back
      // takes the chip erase.
      for (size_t i = 0; i < n; ++i) flash[address + i] &= packet[7 + i];
      return {Echo(packet)};
    case 0x46:
      if (n != 1) return {};
      finishFlags.push_back(packet[7]);
      return {Echo(packet)};
    case 0x41:
      return withData({uint8_t(firmwareVersion), uint8_t(firmwareVersion >> 8)});
    case 0x81:
      return withData({1, 0});
    case 0xF1:
      return {Echo(packet), true};
    default:
      return {};
  }
}

std::optional<std::string> UsbMuxWriterModel::ApplicationCommand(const std::string& line,
                                                                 const McuFlashAccess&) {
  if (line == "anx_version") {
    const std::string mark = kVersionMark;
    // The 7-character mark leaves at most 9 characters of version text, which ends at the first
    // NUL. Erased flash holds 0xFF, fails the comparison and falls back to the version field.
    const std::string stored(flash.begin() + kVersionAt,
                             flash.begin() + kVersionAt + kVersionBytes);
    if (stored.compare(0, mark.size(), mark) == 0)
      return "ANX: " + std::string(stored.c_str() + mark.size()) + "\r\n";
    return "ANX: " + version + "\r\n";
  }
  return std::nullopt;
}

}  // namespace orvel::sim
