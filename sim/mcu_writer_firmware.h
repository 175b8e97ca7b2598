// A program that the simulated MCU runs in place of its normal firmware once its loader has
// installed it (chosen by the image container's kind): it answers framed packets on the MCU's
// port and may add to what the normal firmware answers about its part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel::sim {

// The MCU's external flash as a firmware sees it: NOR semantics are the caller's (programming
// only clears bits).
class McuFlashAccess {
 public:
  virtual ~McuFlashAccess() = default;
  virtual uint8_t Read(uint32_t address) const = 0;
  virtual void Write(uint32_t address, uint8_t value) = 0;
  virtual void EraseSector(uint32_t address) = 0;
};

// Every call runs with the MCU model's lock held; so do reads and writes of the public fields,
// which tests reach through McuModel::WithLock.
class McuWriterFirmware {
 public:
  struct PacketResult {
    std::vector<uint8_t> reply;  // sent through the MCU's reply path (and its fault settings)
    bool toLoader = false;       // the MCU restarts into its loader after the reply
  };
  virtual ~McuWriterFirmware() = default;
  // The image container kind that installs this firmware.
  virtual uint32_t Kind() const = 0;
  // One unescaped packet.
  virtual PacketResult OnPacket(const std::vector<uint8_t>& packet, McuFlashAccess& flash) = 0;
  // A text line sent to the running writer; nullopt: no answer.
  virtual std::optional<std::string> OnCommand(const std::string& line) { return std::nullopt; }
  // A text line sent to the normal firmware, answered here when it concerns this firmware's part.
  virtual std::optional<std::string> ApplicationCommand(const std::string& line,
                                                        const McuFlashAccess& flash) {
    return std::nullopt;
  }
  // The MCU has started this firmware.
  virtual void OnStart() {}

  bool neverStarts = false;  // fault: the MCU never comes up after this firmware is installed
  std::vector<std::vector<uint8_t>> packets;  // every packet with a good CRC, in order
  int badCrc = 0;                             // packets dropped for a wrong CRC
  // Fault: the next `dropPackets` packets (of `dropType`, or of any type when 0) get no answer.
  int dropPackets = 0;
  uint8_t dropType = 0;

 protected:
  // Checks length and CRC; records the packet. False: no answer.
  bool Accept(const std::vector<uint8_t>& packet);
  static uint32_t Get32(const uint8_t* p);
  static std::vector<uint8_t> Echo(const std::vector<uint8_t>& packet);
};

}  // namespace orvel::sim
