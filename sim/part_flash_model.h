// The display controller's and the codec's flash as the MCU's text commands write them: a write
// command erases the area, hexadecimal lines program it in order, "END" closes the write; the
// version queries answer from the image in the flash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/mcu_part_flash.h"
#include "sim/spi_nor_model.h"

namespace orvel::sim {

// Not locked: the MCU model calls it with its own lock held.
class PartFlashModel {
 public:
  struct Faults {
    int nakLine = -1;          // >= 0: the image line with this index (from 0) is answered "NG"
    std::string versionReply;  // non-empty: "DCVERGET" and "CODECVERGET" answer this text
  };

  PartFlashModel();

  // The reply to one command line, or nullopt when the line is none of these commands and no
  // write is open.
  std::optional<std::string> HandleLine(const std::string& line);

  // Fixture images carry their version: the display controller's as a big-endian 32-bit number
  // in bytes 0..3, the codec's front and back halves in bytes 0..3 and 4..7.
  static std::vector<uint8_t> DisplayImage(uint32_t version, size_t size, uint32_t seed);
  static std::vector<uint8_t> CodecImage(uint32_t front, uint32_t back, size_t size, uint32_t seed);

  SpiNorModel display{uint32_t(partflash::kDisplayFlashBytes)};
  SpiNorModel codec{uint32_t(partflash::kCodecFlashBytes)};
  Faults faults;
  std::vector<uint8_t> LastImage(bool codecPart) const;  // bytes written by the last write

 private:
  enum class Writing { kNone, kDisplay, kCodec };
  std::string ImageLine(const std::string& line);
  Writing writing_ = Writing::kNone;
  uint32_t offset_ = 0;
  int line_ = 0;
  uint32_t written_[2] = {0, 0};
};

}  // namespace orvel::sim
