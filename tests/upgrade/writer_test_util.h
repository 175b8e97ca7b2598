// Helpers of the writer firmware tests: Intel HEX text and writer firmwares started on the
// simulated MCU.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/firmware_set.h"
#include "sim/fpga_writer_model.h"
#include "sim/usbmux_writer_model.h"
#include "tests/upgrade/mcu_sim_fixture.h"

namespace orvel::test {

using sim::FpgaImage;
using sim::HexText;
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
