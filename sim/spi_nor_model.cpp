// SPI NOR flash model.
#include "sim/spi_nor_model.h"

namespace orvel::sim {

void SpiNorModel::EraseSector(uint32_t address) {
  // The address wraps first, then rounds down to a sector start: on a 64 KiB chip 0x12345 becomes
  // 0x2345, and the sector from 0x2000 is erased.
  const uint32_t start = (address % Size()) / kSectorSize * kSectorSize;
  for (uint32_t i = 0; i < kSectorSize && start + i < Size(); ++i) bytes_[start + i] = 0xFF;
  ++erases_;
}

void SpiNorModel::Program(uint32_t address, const uint8_t* data, size_t size) {
  const uint32_t page = (address % Size()) / kPageSize * kPageSize;
  uint32_t offset = address % kPageSize;
  for (size_t i = 0; i < size; ++i) {
    const uint32_t at = page + offset;
    // AND can only clear bits: programming 0xF0 over 0x3C leaves 0x30.
    if (at < Size()) bytes_[at] &= data[i];
    // Four bytes programmed from offset 254 land at 254, 255, 0 and 1 of the same page.
    offset = (offset + 1) % kPageSize;
  }
}

std::vector<uint8_t> SpiNorModel::Read(uint32_t address, size_t size) const {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = bytes_[(address + i) % Size()];
  return out;
}

void SpiNorModel::Load(uint32_t address, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) bytes_[(address + i) % Size()] = bytes[i];
}

}  // namespace orvel::sim
