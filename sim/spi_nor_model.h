// A SPI NOR flash: erasing a 4 KiB sector sets its bytes to 0xFF, programming only clears bits,
// and each operation keeps the chip busy for a while.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel::sim {

// Not locked: its owner serialises the calls.
class SpiNorModel {
 public:
  static constexpr uint32_t kSectorSize = 4096;
  static constexpr uint32_t kPageSize = 256;

  explicit SpiNorModel(uint32_t size) : bytes_(size, 0xFF) {}
  uint32_t Size() const { return uint32_t(bytes_.size()); }

  // Addresses wrap at the chip's size, as the address lines do.
  void EraseSector(uint32_t address);
  // Programming wraps inside the 256-byte page, as a page program does.
  void Program(uint32_t address, const uint8_t* data, size_t size);
  std::vector<uint8_t> Read(uint32_t address, size_t size) const;
  // Replaces the contents outright (a factory image).
  void Load(uint32_t address, const std::vector<uint8_t>& bytes);
  int Erases() const { return erases_; }

  // Busy until this monotonic time after the last erase or program.
  int64_t busyUntilNs = 0;

 private:
  std::vector<uint8_t> bytes_;
  int erases_ = 0;
};

}  // namespace orvel::sim
