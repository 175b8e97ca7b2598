// Simulated FPGA writer firmware of the MCU, and the normal firmware's FPGA commands.
#include "sim/fpga_writer_model.h"

#include <cstdio>
#include <sstream>

namespace orvel::sim {
namespace {
// Erases and programs the external flash from binary packets, and turns the contents of the FPGA
// banks back into a readable build date. OnPacket acknowledges what it carries out with an echo
// and returns an empty result for what it rejects. ApplicationCommand reads the same flash through
// FpgaBankTimestamp, so the version it reports follows from the bytes the packets wrote.
constexpr const char* kOk = "\r\nOK\r\n";
}  // namespace

McuWriterFirmware::PacketResult FpgaWriterModel::OnPacket(const std::vector<uint8_t>& packet,
                                                          McuFlashAccess& flash) {
  if (!Accept(packet)) return {};
  const uint8_t type = packet[2];
  const uint32_t address = Get32(packet.data() + 3);
  // Seven bytes precede the payload (type at 2, address at 3 to 6) and four follow it, so a
  // 267-byte packet carries 256. This relies on Accept refusing anything under 11 bytes, as the
  // unsigned subtraction would wrap.
  const size_t n = packet.size() - 11;
  switch (type) {
    case 0x82:
      if (n != 0) return {};
      flash.EraseSector(address);
      ++erases;
      return {Echo(packet)};
    case 0x83:
      if (n == 0 || n > 256) return {};
      // NOR flash: programming only clears bits, so a write without its erase shows.
      for (size_t i = 0; i < n; ++i)
        flash.Write(address + uint32_t(i), flash.Read(address + uint32_t(i)) & packet[7 + i]);
      ++writes;
      return {Echo(packet)};
    // The version follows the echo low byte first: 0x0102 is sent as 02 01.
    case 0x41: {
      auto reply = Echo(packet);
      reply.push_back(uint8_t(firmwareVersion));
      reply.push_back(uint8_t(firmwareVersion >> 8));
      return {reply};
    }
    case 0xF1:
      return {Echo(packet), true};
    default:
      return {};
  }
}

std::optional<std::string> FpgaWriterModel::OnCommand(const std::string& line) {
  if (line.rfind("extflash_select 1", 0) == 0) return kOk;
  return std::nullopt;
}

uint32_t FpgaBankTimestamp(const McuFlashAccess& flash, uint32_t base) {
  static const uint8_t kPattern[4] = {0x30, 0x01, 0xA0, 0x01};
  // The last start tried is 504, which keeps the pattern and its word inside the 512 bytes.
  for (uint32_t i = 0; i + 8 <= 512; ++i) {
    bool match = true;
    for (uint32_t k = 0; k < 4 && match; ++k) match = flash.Read(base + i + k) == kPattern[k];
    if (!match) continue;
    uint32_t w = 0;
    for (uint32_t k = 4; k < 8; ++k) w = w << 8 | flash.Read(base + i + k);
    return w;
  }
  return 0;
}

std::optional<std::string> FpgaWriterModel::ApplicationCommand(const std::string& line,
                                                               const McuFlashAccess& flash) {
  std::istringstream in(line);
  std::string verb, a, b, c;
  in >> verb >> a >> b >> c;
  if (verb == "fpgaver" && (a == "1" || a == "2")) {
    if (legacyFirmware) return "\r\nunknown cmd\r\n";
    // The bank's version is its build date, from the image's user-access word.
    uint32_t w = FpgaBankTimestamp(flash, a == "1" ? kB1Base : kB2Base);
    // From the top bit down the word packs day, month, year, hour, minute and second: 0x08AE0000
    // prints as 2023-01-01 00:00:00. A bank without the pattern gives 0 and prints as 2000-00-00
    // 00:00:00.
    char text[64];
    std::snprintf(text, sizeof text, "20%02u-%02u-%02u %02u:%02u:%02u\r\n", (w >> 17) & 0x3F,
                  (w >> 23) & 0x0F, (w >> 27) & 0x1F, (w >> 12) & 0x1F, (w >> 6) & 0x3F, w & 0x3F);
    return text;
  }
  if (verb == "extflash_select" && a == "1") return kOk;
  if (verb == "gpiowrite" && a == "A" && b == "0" && (c == "0" || c == "1")) return kOk;
  return std::nullopt;
}

}  // namespace orvel::sim
