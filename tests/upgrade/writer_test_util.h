// Helpers of the writer firmware tests: Intel HEX text and writer firmwares started on the
// simulated MCU.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/fpga_writer_model.h"
#include "sim/usbmux_writer_model.h"
#include "tests/upgrade/mcu_sim_fixture.h"

namespace orvel::test {

// Intel HEX text: data records of up to 16 bytes from `offset`, then the end-of-file record. An
// extended linear address record first when `linearBase` is not 0.
std::string HexText(uint32_t offset, const std::vector<uint8_t>& bytes, uint16_t linearBase = 0);
// The user-access write "30 01 a0 01" and its word, in the header of an FPGA image.
std::vector<uint8_t> FpgaImage(size_t size, uint32_t seed, uint32_t timestamp);
// The time-stamp word of 17 May 2024, 13:02:09.
constexpr uint32_t kStamp20240517 =
    (17u << 27) | (5u << 23) | (24u << 17) | (13u << 12) | (2u << 6) | 9u;

// A fixture whose MCU has both writer firmwares available to its loader.
class WriterTest : public McuSimTest {
 protected:
  void SetUp() override;
  // Installs the writer of `kind` through the loader and waits until it runs.
  void StartWriter(uint32_t kind);

  sim::FpgaWriterModel* fpga_ = nullptr;
  sim::UsbMuxWriterModel* mux_ = nullptr;
};

}  // namespace orvel::test
