// Helpers of the writer firmware tests.
#include "tests/upgrade/writer_test_util.h"

#include "sim/fpga_writer_model.h"
#include "sim/usbmux_writer_model.h"
#include "upgrade/orvelhmd_Prog.h"

namespace orvel::test {

// Gives the simulated MCU both writer models, which it owns while the fixture keeps plain
// pointers, then installs one through the loader's real programming call.
void WriterTest::SetUp() {
  McuSimTest::SetUp();
  fpga_ = &Mcu().AddWriter(std::make_unique<sim::FpgaWriterModel>());
  mux_ = &Mcu().AddWriter(std::make_unique<sim::UsbMuxWriterModel>());
}

void WriterTest::StartWriter(uint32_t kind) {
  Mcu().EnterLoaderNow();
  std::wstring path = WriteImage("writer.bin", sim::BuildMcuImage(1, Payload(3000, kind), kind));
  ASSERT_EQ(olProgrammerDFU_forThread(path.c_str(), 1), 1);
  ASSERT_EQ(Mcu().GetMode(), sim::McuLoaderModel::Mode::kWriter);
  ASSERT_EQ(Mcu().RunningKind(), kind);
  // Drops the installation's log lines, so Logged finds only what the test causes.
  ClearCapturedLines();
}

}  // namespace orvel::test
