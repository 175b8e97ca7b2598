// MCU firmware switching end to end on the simulated MCU: loader entry from each program, the
// FPGA and multiplexer updates through the writer firmwares, refusals before the MCU leaves its
// firmware, a failure at each step and the reset path afterwards.
#include "upgrade/mcu_switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/serial_port.h"
#include "tests/upgrade/writer_test_util.h"
#include "upgrade/orvelhmd_FPGAprog.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/orvelhmd_upgrade.h"
#include "upgrade/orvelhmd_upgrade_devices.h"

namespace fs = std::filesystem;
using orvel::sim::McuImageHeader;
using orvel::sim::McuLoaderModel;
using orvel::test::Logged;
using Bytes = std::vector<uint8_t>;
using Mode = McuLoaderModel::Mode;

namespace {

constexpr uint32_t kFpgaKind = orvel::sim::FpgaWriterModel::kKind;
constexpr uint32_t kMuxKind = orvel::sim::UsbMuxWriterModel::kKind;
constexpr uint32_t kMcuVersion = 205;

// Each case starts from a complete set of valid images and a manifest naming them, so a test has
// to spoil just the one input it is about. Images kept as members are the ones compared with flash
// contents later.
class McuSwitchTest : public orvel::test::WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    // The programmers move the process-wide progress; every case starts idle.
    orvel::upgrade::SetUpgradeProgress(-1);
    // At 9000 bytes this image takes three sector erases, a count that the test with the silent
    // writer relies on. Its stamp is what the version check later reads back as 20240517.
    b1_ = orvel::test::FpgaImage(9000, 1, orvel::test::kStamp20240517);
    b2_ = orvel::test::FpgaImage(5000, 2, 0x12345678);
    main_ = Payload(70, 3);
    custom_ = Payload(40, 4);
    WriteImage("mcu_205.bin", orvel::sim::BuildMcuImage(kMcuVersion, Payload(4000, 5)));
    WriteImage("mcuf_1.bin", orvel::sim::BuildMcuImage(1, Payload(2000, 6), kFpgaKind));
    WriteImage("mcum_1.bin", orvel::sim::BuildMcuImage(1, Payload(2000, 7), kMuxKind));
    WriteImage("b1_1.bin", b1_);
    WriteImage("b2_1.bin", b2_);
    Hex("mux_1.hex", orvel::test::HexText(0, main_));
    // The custom image carries addresses from 0xE000 in its hex file, while the tests find it at
    // 0x1E000 in the multiplexer's flash.
    Hex("muxc_1.hex", orvel::test::HexText(0xE000, custom_));
    Manifest({});
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // programmer can open it.
  static void Hex(const std::string& name, const std::string& text) {
    std::ofstream("hmd_firmwares/" + name) << text;
  }
  // The manifest with every image; `changes` replaces or adds members.
  static void Manifest(std::map<std::string, std::string> changes) {
    // An image's file name is HEAD, VER and FOOT put together, for example mcu_ + 205 + .bin. The
    // VER value thus picks the file as well as stating the version.
    std::map<std::string, std::string> m = {{"MCU_HEAD", "mcu_"},
                                            {"MCU_VER", "205"},
                                            {"MCU_FOOT", ".bin"},
                                            {"MCU_FPGA_HEAD", "mcuf_"},
                                            {"MCU_FPGA_VER", "1"},
                                            {"MCU_FPGA_FOOT", ".bin"},
                                            {"MCU_USBMUX_HEAD", "mcum_"},
                                            {"MCU_USBMUX_VER", "1"},
                                            {"MCU_USBMUX_FOOT", ".bin"},
                                            {"FPGA_B1_HEAD", "b1_"},
                                            {"FPGA_B1_VER", "1"},
                                            {"FPGA_B1_FOOT", ".bin"},
                                            {"FPGA_B2_HEAD", "b2_"},
                                            {"FPGA_B2_VER", "1"},
                                            {"FPGA_B2_FOOT", ".bin"},
                                            {"USBMUX_HEAD", "mux_"},
                                            {"USBMUX_VER", "1"},
                                            {"USBMUX_FOOT", ".hex"},
                                            {"USBMUX_CUSTOM_HEAD", "muxc_"},
                                            {"USBMUX_CUSTOM_VER", "1"},
                                            {"USBMUX_CUSTOM_FOOT", ".hex"}};
    // The defaults are rebuilt on each call, so changes made by an earlier call do not carry over.
    // An unknown key is simply added.
    for (auto& [k, v] : changes) m[k] = v;
    std::ofstream out("hmd_firmwares/version.json");
    // The JSON is put together by hand and nothing is escaped, so keys and values must not contain
    // quotes or backslashes.
    out << "{";
    bool first = true;
    for (auto& [k, v] : m)
      out << (first ? "" : ",") << '"' << k << "\":\"" << v << '"', first = false;
    out << "}";
  }
  // The running kind tells the normal firmware from the two writer images, which are built with
  // kFpgaKind and kMuxKind. The version then shows that it is the image from mcu_205.bin.
  void ExpectApplication() {
    EXPECT_EQ(Mcu().GetMode(), Mode::kApplication);
    EXPECT_EQ(Mcu().RunningKind(), McuImageHeader::kKindApplication);
    EXPECT_EQ(Mcu().ApplicationVersion(), kMcuVersion);
  }
  // Copies the range while the model's lock is held, so the caller compares a snapshot. There is
  // no bounds check: at + n must stay within the simulated chip.
  Bytes MuxFlash(uint32_t at, size_t n) {
    return Mcu().WithLock(
        [&] { return Bytes(mux_->flash.begin() + at, mux_->flash.begin() + at + n); });
  }

  Bytes b1_, b2_, main_, custom_;
};

TEST_F(McuSwitchTest, BothFpgaBanksRewrittenAndTheMcuBackInItsFirmware) {
  const Bytes oldB2 = Payload(8192, 9);
  // B2 gets random old contents so that an erase or a write straying out of B1 would show up as a
  // difference.
  Mcu().WriteFlash(0xA00000, oldB2);
  Mcu().WriteFlash(0x500000, Bytes(16384, 0x00));  // old B1 contents that only an erase clears
  ASSERT_EQ(olProgrammerFPGA(1), 1);
  EXPECT_EQ(Mcu().ReadFlash(0x500000, b1_.size()), b1_);
  // The image ends at offset 9000, so bytes 9000 to 9099 were never written by it. They held 0x00
  // before, and reading 0xFF proves the erase.
  EXPECT_EQ(Mcu().ReadFlash(0x500000 + b1_.size(), 100), Bytes(100, 0xFF))
      << "the rest of the last sector erased";
  EXPECT_EQ(Mcu().ReadFlash(0xA00000, oldB2.size()), oldB2) << "B2 untouched by B1";
  ExpectApplication();
  EXPECT_TRUE(Logged("EXIT olProgrammerFPGA() successfully"));
  // The phases are compared before B2 is programmed, because the second run would report its own
  // phases under the same FPGA name.
  EXPECT_EQ(Phases("FPGA"),
            (std::vector<std::string>{"prepare", "erase", "write", "restart", "done"}));

  ASSERT_EQ(olProgrammerFPGA(2), 1);
  EXPECT_EQ(Mcu().ReadFlash(0xA00000, b2_.size()), b2_);
  EXPECT_EQ(Mcu().ReadFlash(0x500000, b1_.size()), b1_);
  ExpectApplication();
  // The counter runs on across both calls: two images for B1 and two for B2 make 4.
  EXPECT_EQ(Mcu().ImagesInstalled(), 4) << "writer and normal firmware, twice";
  // The version check now reads the new B1 image.
  EXPECT_EQ(orvel::upgrade::GetFirmwareDevices().PartVersion(orvel::upgrade::HmdPart::kFPGA_B1,
                                                             L"20240517"),
            orvel::upgrade::MakeVersionPair(20240517, 20240517));
}

TEST_F(McuSwitchTest, UsbMuxRewrittenAndTheMcuBackInItsFirmware) {
  // Programming flash can clear bits but not set them, so starting from all zeros makes a skipped
  // erase visible in the data and in the gap after it.
  Mcu().WithLock([&] { return std::fill(mux_->flash.begin(), mux_->flash.end(), 0x00), 0; });
  ASSERT_EQ(olProgrammerUSBMUX(), 1);
  EXPECT_EQ(MuxFlash(0, main_.size()), main_);
  EXPECT_EQ(MuxFlash(0x1E000, custom_.size()), custom_);
  EXPECT_EQ(MuxFlash(0x1E000 + custom_.size(), 16), Bytes(16, 0xFF)) << "the chip was erased first";
  // One erase has to serve both images. A second one between the two writes would wipe whichever
  // image went in first.
  EXPECT_EQ(Mcu().WithLock([&] { return mux_->chipErases; }), 1);
  ExpectApplication();
  // Logged looks for each line by itself, so this loop proves that the steps were reported, not
  // the order they came in.
  for (const char* line :
       {"USBMUX CHIPErase Programmer Start", "USBMUX CUSTOM Programmer Start",
        "USBMUX MAIN Programmer Start", "EXIT olProgrammerUSBMUX() successfully"})
    EXPECT_TRUE(Logged(line)) << line;
}

// The blocks build on each other: the MCU stays in the state the previous block left it in, going
// from normal firmware to loader, then to each writer and back.
TEST_F(McuSwitchTest, EnterMcuLoaderFromEachProgram) {
  {
    SCOPED_TRACE("normal firmware");
    EXPECT_EQ(EnterMcuLoader(), 1);
    EXPECT_EQ(Mcu().GetMode(), Mode::kLoader);
  }
  {
    SCOPED_TRACE("already in the loader: nothing restarts");
    // The restart command of the first block is still in the log. Without clearing it the check
    // for an empty command list would fail.
    Mcu().ClearLog();
    EXPECT_EQ(EnterMcuLoader(), 1);
    EXPECT_TRUE(Mcu().Commands().empty());
    EXPECT_EQ(Mcu().GetMode(), Mode::kLoader);
  }
  for (uint32_t kind : {kFpgaKind, kMuxKind}) {
    SCOPED_TRACE(kind);
    StartWriter(kind);
    EXPECT_EQ(EnterMcuLoader(), 1);
    EXPECT_TRUE(Logged("DFU mode not found, timeout")) << "the first entry fails on a writer";
    // EnterMcuLoader returns 1 before the writer has finished restarting, so the mode can be
    // checked only after this wait.
    clock_.SleepNs(5'000'000'000);  // the writer's restart into the loader
    EXPECT_EQ(Mcu().GetMode(), Mode::kLoader);
  }
  // The MCU is in the loader here, which is where olProgrammerMCU takes over to put the normal
  // firmware back.
  ASSERT_EQ(olProgrammerMCU(false, 1), 1);
  ExpectApplication();
  // This has to come last, since no later step could reach the stopped device.
  device_.Stop();  // no MCU at all
  EXPECT_EQ(EnterMcuLoader(), 0);
}

// An update replaces the running firmware twice, so each image it will need is checked up front.
// If the normal image turned out to be missing halfway, the MCU would be stuck in a writer.
TEST_F(McuSwitchTest, BadInputRefusedBeforeAnyLoaderStep) {
  { std::ofstream big("hmd_firmwares/b1_big.bin", std::ios::binary); }
  // B1 starts at 0x500000 and B2 at 0xA00000, which leaves 0x500000 bytes for B1. This file is one
  // byte longer, so writing it would run into B2.
  fs::resize_file("hmd_firmwares/b1_big.bin", 0x500001);
  std::ofstream("hmd_firmwares/b1_empty.bin");
  // A lone end-of-file record is well-formed Intel HEX, so this file parses and is refused for its
  // lack of data.
  Hex("eof.hex", ":00000001FF\n");
  // The records are valid but begin at 0x100, which separates the offset check from the parsing.
  Hex("off.hex", orvel::test::HexText(0x100, main_));
  struct Case {
    const char* name;
    // Members laid over the default manifest. With FPGA_B1_VER set to big, for instance, the B1
    // image becomes b1_big.bin.
    std::map<std::string, std::string> manifest;
    int fpga;  // 0: the multiplexer update
    const char* line;
  } cases[] = {
      {"FPGA number 3", {}, 3, "Unknown device number is specified"},
      {"B1 image larger than its bank",
       {{"FPGA_B1_HEAD", "b1_"}, {"FPGA_B1_VER", "big"}},
       1,
       "exceeds its bank"},
      {"empty B1 image", {{"FPGA_B1_VER", "empty"}}, 1, "FPGA_B1 image refused: holds no data"},
      {"missing B2 image", {{"FPGA_B2_VER", "9"}}, 2, "FPGA B2 Programmer FAILED"},
      {"B1 path outside the firmware folder",
       {{"FPGA_B1_HEAD", "../b1_"}},
       1,
       "FPGA B1 Programmer FAILED"},
      {"missing FPGA writer", {{"MCU_FPGA_VER", "9"}}, 1, "MCU_FPGA image refused"},
      {"missing normal MCU image", {{"MCU_VER", "9"}}, 2, "MCU image refused"},
      {"EOF-only main image",
       {{"USBMUX_HEAD", "eof"}, {"USBMUX_VER", ""}},
       0,
       "USBMUX image refused: holds no data"},
      {"main image off its offset",
       {{"USBMUX_HEAD", "off"}, {"USBMUX_VER", ""}},
       0,
       "data do not start at 0"},
      {"custom image from 0",
       {{"USBMUX_CUSTOM_HEAD", "mux_"}},
       0,
       "custom data do not start at 0xE000"},
      {"missing multiplexer writer", {{"MCU_USBMUX_VER", "9"}}, 0, "MCU_USBMUX image refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest(c.manifest);
    // Some cases expect the same line, such as the B1 failure. A line left from an earlier case
    // would let a later one pass wrongly.
    orvel::test::ClearCapturedLines();
    EXPECT_EQ(c.fpga ? olProgrammerFPGA(c.fpga) : olProgrammerUSBMUX(), 0);
    EXPECT_TRUE(Logged(c.line));
  }
  // Neither log is cleared inside the loop, so these checks cover all the cases together.
  EXPECT_TRUE(Mcu().SetupLog().empty()) << "the loader was reached";
  EXPECT_TRUE(Mcu().Commands().empty()) << "the MCU was asked to restart";
  EXPECT_EQ(Mcu().GetMode(), Mode::kApplication);
}

TEST_F(McuSwitchTest, FailureAtEachStepThenTheResetPathRecovers) {
  // Declared outside the table because the fault lambdas fill it and the recovery code below
  // empties it. While it is set, the writer's port stays occupied.
  std::unique_ptr<orvel::platform::SerialPort> held;
  struct Case {
    const char* name;
    int fpga;  // 0: the multiplexer update
    // Runs just before the programmer call. It either changes something at once or installs a
    // clock hook that acts in the middle of the update.
    std::function<void()> fault;
    const char* line;
  } cases[] = {
      {"the loader never comes up", 1, [&] { Mcu().SetLoaderFaults({.restartDelayMs = 60'000}); },
       "Entering DFU mode failed"},
      {"the loader rejects the writer", 2,
       [&] { WriteImage("mcuf_1.bin", orvel::sim::BuildMcuImage(1, Payload(100, 1), 9)); },
       "Writing MCU_FPGA failed"},
      {"the writer never starts", 0,
       [&] { Mcu().WithLock([&] { return mux_->neverStarts = true; }); },
       "Writing MCU_USBMUX failed"},
      {"the FPGA writer's port is taken", 1,
       [&] {
         // The hook is given the length of each wait in nanoseconds and takes the port during the
         // one of exactly 30 s. If the programmer's wait changes, this number must follow, or the
         // port is never taken. Testing held keeps it to a single open.
         clock_.hook_ = [&](int64_t ns) {
           if (ns == 30'000'000'000 && !held)
             held = orvel::platform::SerialPort::Open(device_.PortPath(), 0);
         };
       },
       "FPGA B1 Programmer FAILED"},
      {"the multiplexer writer's port is taken", 0,
       [&] {
         // Same trick as for the FPGA writer. The chip erase is the multiplexer update's first
         // serial step, so it is the one that reports the failure.
         clock_.hook_ = [&](int64_t ns) {
           if (ns == 30'000'000'000 && !held)
             held = orvel::platform::SerialPort::Open(device_.PortPath(), 0);
         };
       },
       "USBMUX CHIPErase Programmer FAILED"},
      {"the loader rejects the normal image", 2,
       [&] {
         // File name and version stay right and just the kind differs from the good image, so the
         // update gets as far as its last install before the loader turns the file down.
         WriteImage("mcu_205.bin", orvel::sim::BuildMcuImage(kMcuVersion, Payload(100, 1), 9));
       },
       "Writing normal MCU FW failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvel::test::ClearCapturedLines();
    c.fault();
    EXPECT_EQ(c.fpga ? olProgrammerFPGA(c.fpga) : olProgrammerUSBMUX(), 0);
    EXPECT_TRUE(Logged(c.line));
    // The fault goes away; the reset update's path brings the normal firmware back.
    clock_.hook_ = nullptr;
    // The hook is already gone at this point, so no later wait can take the port again after its
    // release.
    held.reset();
    Mcu().SetLoaderFaults({});
    Mcu().WithLock([&] { return mux_->neverStarts = false; });
    // Both images are rebuilt with the sizes and seeds used in SetUp, whichever case has just run,
    // so the next case starts from good files.
    WriteImage("mcuf_1.bin", orvel::sim::BuildMcuImage(1, Payload(2000, 6), kFpgaKind));
    WriteImage("mcu_205.bin", orvel::sim::BuildMcuImage(kMcuVersion, Payload(4000, 5)));
    // The longest delay set above is 60'000 ms, so 120 s outlasts it. Starting the recovery
    // earlier could collide with a restart still to come.
    clock_.SleepNs(120'000'000'000);  // a pending restart has come to an end
    EXPECT_EQ(EnterMcuLoader(), 1);
    // An ASSERT, because the next case presumes a running normal firmware and its result would
    // mean nothing without one.
    ASSERT_EQ(olProgrammerMCU(false, 1), 1);
    ExpectApplication();
  }
}

TEST_F(McuSwitchTest, WriterThatStopsAnsweringFailsItsWriteAndTheResetPathRecovers) {
  StartWriter(kFpgaKind);
  {
    // The inner block ends the programmer's life, and with it the hold on the port, before the
    // reset path needs that port.
    FPGAProgrammer p;
    p.timeouts = {5, 20, 1000};
    ASSERT_TRUE(p.SerialPortOpen(L"7C3A", L"9FED"));
    Mcu().SetFaults({.answerCount = 4});  // three sector erases and the first write, then silence
    EXPECT_EQ(p.WriteFWData(b1_.data(), b1_.size(), 0x500000), 0);
    // The last phase stays at write: neither restart nor done may be reported once the writer has
    // gone silent.
    EXPECT_EQ(Phases("FPGA").back(), "write");
  }
  // The writer answers again; the port was let go, so the reset path reaches it.
  Mcu().SetFaults({});
  EXPECT_EQ(EnterMcuLoader(), 1);
  clock_.SleepNs(5'000'000'000);
  ASSERT_EQ(olProgrammerMCU(false, 1), 1);
  ExpectApplication();
}

TEST_F(McuSwitchTest, HeadsetUpdateRewritesBothBanksAndTheMultiplexer) {
  using orvel::upgrade::GetHmdPartUpdateNeeded;
  orvel::upgrade::SetFirmwareDevices(nullptr);
  Mcu().SetApplicationVersion(kMcuVersion);
  // The stamp packs the day from bit 27, the month from bit 23 and the years since 2000 from bit
  // 17, so 23 stands for 2023. Both banks are then older than the 20240517 in the manifest.
  const uint32_t stamp20230101 = (1u << 27) | (1u << 23) | (23u << 17);
  Mcu().WriteFlash(0x500000, orvel::test::FpgaImage(512, 11, stamp20230101));
  Mcu().WriteFlash(0xA00000, orvel::test::FpgaImage(512, 12, stamp20230101));
  // The manifest below uses dates and dotted versions, and these become part of the file names, so
  // the images are written again under the matching names.
  WriteImage("b1_20240517.bin", b1_);
  WriteImage("b2_20240517.bin", b2_);
  Hex("mux_1.2.1.hex", orvel::test::HexText(0, main_));
  Hex("muxc_1.2.1.hex", orvel::test::HexText(0xE000, custom_));
  Manifest({{"mode", "Normal"},
            {"STE_VER", "1"},
            {"RGB_VER", "1"},
            {"DisplayController_VER", "1"},
            {"CODEC_VER_FORE", "1"},
            {"CODEC_VER_BACK", "1"},
            {"FPGA_B1_VER", "20240517"},
            {"FPGA_B2_VER", "20240517"},
            {"USBMUX_VER", "1.2.1"},
            {"USBMUX_CUSTOM_VER", "1.2.1"}});
  // The simulated multiplexer reports a fixed version: once its new image is in place it
  // reports the image's, as the real one does after its restart.
  clock_.hook_ = [&](int64_t) {
    // The whole main image is compared, so a half-written one does not count. MuxFlash has
    // released the model's lock by the time WithLock takes it again.
    if (MuxFlash(0, main_.size()) == main_) Mcu().WithLock([&] { mux_->version = "1.2.1"; });
  };
  ASSERT_EQ(olUpgradeStart(0), 1);
  olUpgradeThreadSafe();
  clock_.hook_ = nullptr;
  EXPECT_EQ(GetUpgradeProgress(), 101);
  // Written and read back: nothing is behind any more.
  EXPECT_FALSE(GetHmdPartUpdateNeeded("FPGA_B1_VER") || GetHmdPartUpdateNeeded("FPGA_B2_VER") ||
               GetHmdPartUpdateNeeded("USBMUX_VER"));
  EXPECT_FALSE(GetHmdPartUpdateNeeded("MCU_VER"));
  // The flash itself is compared too, as a matching version alone would not show that the whole
  // image arrived.
  EXPECT_EQ(Mcu().ReadFlash(0x500000, b1_.size()), b1_);
  EXPECT_EQ(Mcu().ReadFlash(0xA00000, b2_.size()), b2_);
  EXPECT_EQ(MuxFlash(0, main_.size()), main_);
  EXPECT_EQ(MuxFlash(0x1E000, custom_.size()), custom_);
  // B1, B2 and the multiplexer take two installs each, 3 × 2 = 6. The MCU already runs 205, so an
  // install for its own sake would make the count too high.
  EXPECT_EQ(Mcu().ImagesInstalled(), 6) << "each part's writer, then the normal firmware again";
  ExpectApplication();
  // The progress is process-wide and would otherwise stay at its final value after this test.
  orvel::upgrade::SetUpgradeProgress(-1);
}

// The manifest now names mcu_9.bin, which does not exist. Called directly, olProgrammerMCU has to
// report that itself with 0 and a log line.
TEST_F(McuSwitchTest, McuUpdateWithAMissingImage) {
  Manifest({{"MCU_VER", "9"}});
  EXPECT_EQ(olProgrammerMCU(false, 1), 0);
  EXPECT_TRUE(Logged("DFU Programmer FAILED"));
}

}  // namespace
