// Helpers of the writer firmware tests.
#include "tests/upgrade/writer_test_util.h"

#include <algorithm>
#include <cstdio>

#include "sim/fpga_writer_model.h"
#include "sim/usbmux_writer_model.h"
#include "upgrade/orvelhmd_Prog.h"

namespace orvel::test {
namespace {

std::string Record(uint16_t address, uint8_t type, const std::vector<uint8_t>& data) {
  char text[16];
  uint8_t sum = uint8_t(data.size()) + uint8_t(address >> 8) + uint8_t(address) + type;
  std::snprintf(text, sizeof text, ":%02X%04X%02X", unsigned(data.size()), address, type);
  std::string line = text;
  for (uint8_t b : data) {
    std::snprintf(text, sizeof text, "%02X", b);
    line += text;
    sum += b;
  }
  std::snprintf(text, sizeof text, "%02X\n", uint8_t(-sum));
  return line + text;
}

}  // namespace

std::string HexText(uint32_t offset, const std::vector<uint8_t>& bytes, uint16_t linearBase) {
  std::string text;
  if (linearBase) text += Record(0, 4, {uint8_t(linearBase >> 8), uint8_t(linearBase)});
  for (size_t i = 0; i < bytes.size(); i += 16) {
    std::vector<uint8_t> chunk(bytes.begin() + i, bytes.begin() + std::min(bytes.size(), i + 16));
    text += Record(uint16_t(offset + i), 0, chunk);
  }
  return text + Record(0, 1, {});
}

std::vector<uint8_t> FpgaImage(size_t size, uint32_t seed, uint32_t timestamp) {
  std::vector<uint8_t> image = McuSimTest::Payload(size, seed);
  const uint8_t header[8] = {0x30,
                             0x01,
                             0xA0,
                             0x01,
                             uint8_t(timestamp >> 24),
                             uint8_t(timestamp >> 16),
                             uint8_t(timestamp >> 8),
                             uint8_t(timestamp)};
  for (size_t i = 0; i < 8 && 0x40 + i < size; ++i) image[0x40 + i] = header[i];
  return image;
}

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
  ClearCapturedLines();
}

}  // namespace orvel::test
