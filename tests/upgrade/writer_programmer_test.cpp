// FPGA and USB multiplexer programmers against the simulated MCU running its writer firmwares
// (packets framed on the command pty), their version queries and writer scans.
#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "platform/utf.h"
#include "serial/orvelhmd_serial_api_c.h"
#include "serial/serial_command.h"
#include "tests/upgrade/writer_test_util.h"
#include "upgrade/fw_hex_image.h"
#include "upgrade/orvelhmd_FPGAprog.h"
#include "upgrade/orvelhmd_USBMUXprog.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_connect_prog.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/orvelhmd_upgrade_devices.h"
#include "upgrade/writer_wire.h"

namespace fs = std::filesystem;
using orvel::sim::FpgaWriterModel;
using orvel::sim::UsbMuxWriterModel;
using orvel::test::Logged;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the programmers' real entry points and judges them by what the writer models are left with:
// recorded packets, flash bytes and finish flags. A test that programs flash calls StartWriter
// first, because nothing can be written until the writer of that kind runs. Model state is read
// and changed through Locked, as the simulated MCU works alongside the test. Table cases share one
// running writer, so each clears the packets and progress of the case before it. The two wire
// tests need no MCU and check packet bytes and version texts directly.
constexpr uint32_t kFpgaKind = FpgaWriterModel::kKind;
constexpr uint32_t kMuxKind = UsbMuxWriterModel::kKind;

// Global because RecordProgress is a plain function with no object to store into. SetUp and the
// table cases clear it, otherwise calls of an earlier run would be counted.
std::vector<std::pair<int, std::wstring>> gProgress;
void RecordProgress(int bytes, std::wstring who) { gProgress.emplace_back(bytes, who); }

// The packet as the writers expect it, sealed with zlib's CRC-32.
Bytes Golden(Bytes head) {
  uint32_t crc = uint32_t(crc32(0, head.data(), uInt(head.size())));
  // Low byte first: a checksum of 0x11223344 is appended as 44 33 22 11. It covers the head alone,
  // since it is computed before the first push_back.
  for (int i = 0; i < 4; ++i) head.push_back(uint8_t(crc >> (8 * i)));
  return head;
}

// Bytes 3 to 6, low byte first: 00 00 50 00 gives 0x500000. The top byte is widened before the
// shift because a promoted int would overflow for values from 0x80 up.
uint32_t Address(const Bytes& p) { return p[3] | p[4] << 8 | p[5] << 16 | uint32_t(p[6]) << 24; }
uint16_t Sequence(const Bytes& p) { return uint16_t(p[0] | p[1] << 8); }
// Drops the seven header bytes (sequence, type, address) and the four checksum bytes. The packet
// must have at least 11 bytes; exactly 11 gives empty data.
Bytes Data(const Bytes& p) { return Bytes(p.begin() + 7, p.end() - 4); }

class WriterProgrammerTest : public orvel::test::WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    gProgress.clear();
  }
  // Hands back f's result by value, so what a test compares afterwards is a copy that the running
  // writer can no longer change.
  template <class F>
  auto Locked(F f) {
    return Mcu().WithLock(f);
  }
  std::vector<Bytes> WriterPackets(orvel::sim::McuWriterFirmware* w) {
    return Locked([&] { return w->packets; });
  }
  std::wstring WriteHex(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before a programmer opens the path. An existing file of that name is
    // overwritten.
    std::ofstream("hmd_firmwares/" + name) << text;
    return L"./hmd_firmwares/" + orvel::platform::Utf8ToWide(name);
  }
};

TEST(WriterWireTest, PacketsMatchZlibSealedGoldens) {
  const auto table = orvel::hmd::MakeCrc32Table();
  using orvel::upgrade::BuildWriterPacket;
  const Bytes data = {0x1C, 0x7E, 0x1D, 0x00};
  // The goldens spell out the layout: two sequence bytes, one type byte, four address bytes, then
  // data. Numbers go low byte first, so 0xFC40 becomes 40 FC 00 00; data bytes are taken over
  // unchanged.
  struct Case {
    const char* name;
    Bytes built, golden;
  } cases[] = {
      {"initialise 'B'", BuildWriterPacket(table, 1, 0x42, 0), Golden({1, 0, 0x42, 0, 0, 0, 0})},
      {"unprotect 'C'", BuildWriterPacket(table, 1, 0x43, 0), Golden({1, 0, 0x43, 0, 0, 0, 0})},
      {"chip erase 'I'", BuildWriterPacket(table, 1, 0x49, 0), Golden({1, 0, 0x49, 0, 0, 0, 0})},
      {"return to loader", BuildWriterPacket(table, 1, 0xF1, 0), Golden({1, 0, 0xF1, 0, 0, 0, 0})},
      {"finish, flag 0xFF", BuildWriterPacket(table, 1, 0x46, 0, Bytes{0xFF}.data(), 1),
       Golden({1, 0, 0x46, 0, 0, 0, 0, 0xFF})},
      {"finish, flag 0x00", BuildWriterPacket(table, 1, 0x46, 0, Bytes{0x00}.data(), 1),
       Golden({1, 0, 0x46, 0, 0, 0, 0, 0x00})},
      {"FPGA erase at 0x500000, seq 1", BuildWriterPacket(table, 1, 0x82, 0x500000),
       Golden({1, 0, 0x82, 0x00, 0x00, 0x50, 0x00})},
      {"multiplexer write, block 3 at 0xFC40",
       BuildWriterPacket(table, 3, 0x45, 0xFC40, data.data(), 4),
       Golden({3, 0, 0x45, 0x40, 0xFC, 0, 0, 0x1C, 0x7E, 0x1D, 0x00})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.golden) << c.name;
}

TEST(WriterWireTest, VersionTextsAndTimestamps) {
  using namespace orvel::upgrade;
  EXPECT_EQ(LegacyFpgaDate(orvel::test::kStamp20240517), "2024-05-17 13:02:09\n");
  // The fields are formatted without a range check: a zero word gives month 00 and day 00, and the
  // year counts from 2000.
  EXPECT_EQ(LegacyFpgaDate(0), "2000-00-00 00:00:00\n");
  EXPECT_EQ(FpgaVersionNumber(L"2024-05-17 13:02:09\n"), 20240517);
  EXPECT_EQ(FpgaVersionNumber(L"error"), std::nullopt);
  // Text without a number gives nullopt, but a number too large for an int throws, so a caller has
  // to deal with both.
  EXPECT_THROW(FpgaVersionNumber(L"99999999999"), std::out_of_range);
  // Five leading characters are skipped by default and the dots dropped, so 1.2.0 becomes 120. The
  // second argument changes the skip; with the default, a bare 1.2.0 has nothing left to read.
  EXPECT_EQ(UsbMuxVersionNumber(L"XXXXX1.2.0"), 120);
  EXPECT_EQ(UsbMuxVersionNumber(L"1.2.1", 0), 121);
  EXPECT_EQ(UsbMuxVersionNumber(L"1.2.0"), std::nullopt) << "shorter than the five characters";
  EXPECT_EQ(UsbMuxVersionNumber(L"ANX: x.y"), std::nullopt);
  bool found = false, next = false;
  // The word is the eight hex digits right after 3001a001 in the dump, here 4b0a2d09.
  EXPECT_EQ(TimestampFromDump("00ff3001a0014b0a2d09ff", &found, &next), 0x4b0a2d09u);
  // The dump stops right after the pattern. Both flags are then set, telling the caller to look
  // for the word at the start of the following dump with TimestampFromNextDump, which passes over
  // two leading characters.
  EXPECT_EQ(TimestampFromDump("00ff3001a001", &found, &next), std::nullopt);
  EXPECT_TRUE(found && next);
  EXPECT_EQ(TimestampFromNextDump("xx4b0a2d09"), 0x4b0a2d09u);
  EXPECT_EQ(TimestampFromNextDump("xx4b0a"), std::nullopt) << "a short continuation is not found";
  EXPECT_EQ(TimestampFromDump("3001a001zz0a2d09", &found, &next), std::nullopt);
  EXPECT_TRUE(found);
}

TEST_F(WriterProgrammerTest, FpgaImagesErasedThenWrittenAsTable) {
  StartWriter(kFpgaKind);
  struct Case {
    int fpga;
    size_t size;
    std::vector<size_t> writes;
    // An image that is an exact multiple of 256 bytes ends with an extra report of 0, while 300
    // bytes end with the remainder 44. Empty lists skip the detailed checks, but the packet count
    // is still compared.
    std::vector<int> progress;
  } cases[] = {
      {1, 512, {256, 256}, {256, 256, 0}}, {2, 300, {256, 44}, {256, 44}}, {1, 4097, {}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const uint32_t base = c.fpga == 1 ? 0x500000 : 0xA00000;
    // Programming only clears bits: the bank holds old data that only an erase removes.
    Mcu().WriteFlash(base, Bytes(8192, 0x00));
    Locked([&] { return fpga_->packets.clear(), 0; });
    gProgress.clear();
    FPGAProgrammer p;
    p.progressCallback = &RecordProgress;
    ASSERT_TRUE(p.SerialPortOpen(L"7C3A", L"9FED"));
    Bytes image = Payload(c.size, uint32_t(c.size));
    EXPECT_EQ(p.WriteFWData(image.data(), image.size(), base), int(c.size));
    p.ClosePort();
    EXPECT_EQ(Mcu().ReadFlash(base, c.size), image);
    auto packets = WriterPackets(fpga_);
    // Both counts round up: 4097 bytes need 2 sector erases of 4096 and 17 writes of 256, 19
    // packets in all.
    size_t erases = (c.size + 4095) / 4096;
    ASSERT_EQ(packets.size(), erases + (c.size + 255) / 256);
    for (size_t i = 0; i < erases; ++i) {
      EXPECT_EQ(packets[i][2], 0x82);
      EXPECT_EQ(Address(packets[i]), base + 4096 * i);
      EXPECT_EQ(Sequence(packets[i]), i + 1);
    }
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const Bytes& w = packets[erases + i];
      EXPECT_EQ(w[2], 0x83);
      // Writes are numbered from 1 again; they do not continue the numbering of the erases.
      EXPECT_EQ(Sequence(w), i + 1);
      EXPECT_EQ(Address(w), base + 256 * i);
      EXPECT_EQ(Data(w).size(), c.writes[i]);
    }
    if (!c.progress.empty()) {
      ASSERT_EQ(gProgress.size(), c.progress.size());
      for (size_t i = 0; i < c.progress.size(); ++i) {
        EXPECT_EQ(gProgress[i].first, c.progress[i]);
        EXPECT_EQ(gProgress[i].second, L"FPGAProgrammer");
      }
    }
  }
}

TEST_F(WriterProgrammerTest, UnacknowledgedErasesAndLateEchoes) {
  StartWriter(kFpgaKind);
  Bytes image = Payload(600, 9);
  {
    SCOPED_TRACE("an erase never acknowledged: 0 and no write");
    // More drops than the programmer has attempts, so no erase ever gets through. Dropped packets
    // are still recorded, which is what lets the attempts be counted below.
    Locked([&] { return fpga_->dropPackets = 1000, fpga_->dropType = 0x82; });
    FPGAProgrammer p;
    p.timeouts = {5, 20, 1000};
    ASSERT_TRUE(p.SerialPortOpen(L"7C3A", L"9FED"));
    EXPECT_EQ(p.WriteFWData(image.data(), image.size(), 0x500000), 0);
    auto packets = WriterPackets(fpga_);
    EXPECT_EQ(packets.size(), 15u) << "one erase, sent 15 times";
    for (const Bytes& pk : packets) EXPECT_EQ(pk[2], 0x82);
  }
  {
    SCOPED_TRACE("one lost write is sent again");
    // Only the first write is lost, so its repetition must succeed. Setting both fields again also
    // ends the erase drops of the block above.
    Locked([&] { return fpga_->packets.clear(), fpga_->dropPackets = 1, fpga_->dropType = 0x83; });
    FPGAProgrammer p;
    p.timeouts = {5, 20, 1000};
    ASSERT_TRUE(p.SerialPortOpen(L"7C3A", L"9FED"));
    EXPECT_EQ(p.WriteFWData(image.data(), image.size(), 0x500000), 600);
    EXPECT_EQ(Mcu().ReadFlash(0x500000, 600), image);
  }
  {
    SCOPED_TRACE("late echoes: every packet still lands once acknowledged");
    // 40 ms is longer than the first two timeouts of 5 and 20, so an echo can arrive after its
    // packet was already sent again.
    Mcu().SetFaults({.replyDelayMs = 40});
    FPGAProgrammer p;
    p.timeouts = {5, 20, 1000};
    ASSERT_TRUE(p.SerialPortOpen(L"7C3A", L"9FED"));
    // Different bytes from the image above, which is still in flash and would otherwise pass as
    // freshly written.
    Bytes other = Payload(600, 10);
    EXPECT_EQ(p.WriteFWData(other.data(), other.size(), 0x500000), 600);
    EXPECT_EQ(Mcu().ReadFlash(0x500000, 600), other);
    Mcu().SetFaults({});
  }
}

TEST_F(WriterProgrammerTest, UsbMuxMainAndCustomImagesAsTable) {
  StartWriter(kMuxKind);
  struct Case {
    const char* name;
    bool custom;
    size_t size;
    // The writer's answer to the 0x47 packet picks the base: 0x00 means address 0 and a finish
    // flag of 0xFF, 0xFF means 0xFC00 and a finish flag of 0x00.
    uint8_t beginReply;
    std::vector<uint32_t> addresses;
    std::vector<size_t> blocks;
    std::vector<int> progress;
    uint8_t flag;
  } cases[] = {
      {"70 bytes, base 0", false, 70, 0x00, {0, 32, 64}, {32, 32, 6}, {32, 32, 6}, 0xFF},
      {"70 bytes, base 0xFC00",
       false,
       70,
       0xFF,
       {0xFC00, 0xFC20, 0xFC40},
       {32, 32, 6},
       {32, 32, 6},
       0x00},
      {"64 bytes", false, 64, 0x00, {0, 32}, {32, 32}, {32, 32, 0}, 0xFF},
      {"16-byte custom image", true, 16, 0x00, {0x1E000}, {16}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Flash goes back to the erased value 0xFF so that bytes written by an earlier case cannot
    // satisfy the final comparison.
    Locked([&] {
      mux_->packets.clear();
      mux_->beginWriteReply = c.beginReply;
      mux_->finishFlags.clear();
      mux_->flash.assign(mux_->flash.size(), 0xFF);
      return 0;
    });
    gProgress.clear();
    // The begin reply is part of the seed so that the two 70-byte cases carry different data.
    Bytes bytes = Payload(c.size, uint32_t(c.size + c.beginReply));
    // The buffer as the HEX reader fills it: custom data sit at their window offset 0xE000.
    Bytes buffer(0x10000, 0xFF);
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + (c.custom ? 0xE000 : 0));
    USBMUXProgrammer p;
    p.progressCallback = &RecordProgress;
    ASSERT_TRUE(p.SerialPortOpen(L"7C3A", L"9FED"));
    // Both calls get the start of the whole buffer. WriteCustomData finds its data at 0xE000 by
    // itself and writes it to 0x1E000, so a pointer to the data would be wrong.
    int written = c.custom ? p.WriteCustomData(buffer.data(), int(c.size))
                           : p.WriteFWData(buffer.data(), int(c.size));
    p.ClosePort();
    EXPECT_EQ(written, int(c.size));
    auto packets = WriterPackets(mux_);
    std::vector<uint8_t> types;
    for (const Bytes& pk : packets) types.push_back(pk[2]);
    // Both kinds start with initialise and unprotect. Only a main image is framed by 0x47 and
    // 0x46; a custom image goes straight to its 0x45 blocks.
    std::vector<uint8_t> expected = {0x42, 0x43};
    if (!c.custom) expected.push_back(0x47);
    expected.insert(expected.end(), c.blocks.size(), 0x45);
    if (!c.custom) expected.push_back(0x46);
    ASSERT_EQ(types, expected);
    // Index of the first 0x45 packet: two packets precede it for a custom image, three for a main
    // one.
    const size_t first = c.custom ? 2 : 3;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(Sequence(packets[first + i]), i + 1);
      EXPECT_EQ(Address(packets[first + i]), c.addresses[i]);
      EXPECT_EQ(Data(packets[first + i]),
                Bytes(bytes.begin() + 32 * i, bytes.begin() + 32 * i + c.blocks[i]));
    }
    if (!c.custom) {
      EXPECT_EQ(Locked([&] { return mux_->finishFlags; }), Bytes{c.flag});
      ASSERT_EQ(gProgress.size(), c.progress.size());
      for (size_t i = 0; i < c.progress.size(); ++i) EXPECT_EQ(gProgress[i].first, c.progress[i]);
    }
    // The blocks follow each other without gaps, so one range from the first address covers the
    // whole image.
    EXPECT_EQ(Locked([&] {
                return Bytes(mux_->flash.begin() + c.addresses[0],
                             mux_->flash.begin() + c.addresses[0] + c.size);
              }),
              bytes);
  }
}

TEST_F(WriterProgrammerTest, UsbMuxEndOfFileOnlyImageWritesNothingAndSucceeds) {
  StartWriter(kMuxKind);
  std::wstring path = WriteHex("eof.hex", ":00000001FF\n");
  // Mode 2 only returns the image size, so 0 here is a valid empty image; a refused one gives -1.
  // Mode 0 programs and returns 1 or 0.
  EXPECT_EQ(olProgrammerUSBMUX_forThread(0, path.c_str(), 0, 2), 0);
  EXPECT_EQ(olProgrammerUSBMUX_forThread(0, path.c_str(), 0, 0), 1);
  std::vector<uint8_t> types;
  for (const Bytes& pk : WriterPackets(mux_)) types.push_back(pk[2]);
  // The start and finish packets are sent even with no block between them, and only once, so the
  // size query sent nothing.
  EXPECT_EQ(types, (std::vector<uint8_t>{0x42, 0x43, 0x47, 0x46}));
  EXPECT_EQ(olProgrammerUSBMUX_forThread(0, path.c_str(), 0, 1), 0) << "mode 1 does nothing";
}

TEST_F(WriterProgrammerTest, BadImagesAndPathsRefusedBeforeAnyPacket) {
  StartWriter(kMuxKind);
  { std::ofstream big("hmd_firmwares/b1_big.bin", std::ios::binary); }
  // Extends the file without writing 5 MiB. The first bank runs from 0x500000 to the second at
  // 0xA00000, so 0x500000 bytes just fit and this file is one byte too long.
  fs::resize_file("hmd_firmwares/b1_big.bin", 0x500001);
  std::ofstream("hmd_firmwares/b1_ok.bin", std::ios::binary) << "x";
  fs::resize_file("hmd_firmwares/b1_ok.bin", 0x500000);
  EXPECT_EQ(olProgrammerFPGA_forThread("./hmd_firmwares/b1_big.bin", 1, 0, 2), -1);
  EXPECT_EQ(olProgrammerFPGA_forThread("./hmd_firmwares/b1_big.bin", 2, 0, 2), 0x500001)
      << "B2 holds 6 MiB";
  EXPECT_EQ(olProgrammerFPGA_forThread("./hmd_firmwares/b1_ok.bin", 1, 0, 2), 0x500000);
  EXPECT_EQ(olProgrammerFPGA_forThread("./hmd_firmwares/b1_big.bin", 1, 0, 0), 0);
  EXPECT_TRUE(Logged("exceeds its bank"));
  // The file's location is checked, not just its size: absolute paths, a step up out of the folder
  // and null are all refused. The mode-7 call fails although its image is fine.
  EXPECT_EQ(olProgrammerFPGA_forThread("/etc/hostname", 1, 0, 2), -1);
  EXPECT_EQ(olProgrammerFPGA_forThread("./hmd_firmwares/../x.bin", 1, 0, 0), 0);
  EXPECT_EQ(olProgrammerFPGA_forThread(nullptr, 1, 0, 0), 0);
  EXPECT_EQ(olProgrammerFPGA_forThread("./hmd_firmwares/b1_ok.bin", 1, 0, 7), 0);

  // Main data must start at 0 and stay below 0xE000: 0xDFF0 plus 32 ends at 0xE010. Custom data
  // must start at 0xE000 and end by 0x10000, which 0xFFF8 plus 16 passes. Cutting at 44 characters
  // keeps one 16-byte record with its newline and drops the end record, so the second text still
  // counts.
  struct Case {
    const char* name;
    bool custom;
    std::string hex;
  } cases[] = {
      {"main data from 0x0100", false, orvel::test::HexText(0x100, Payload(64, 1))},
      {"main data running into the custom area", false,
       orvel::test::HexText(0xDFF0, Payload(32, 2))},
      {"custom data from 0", true, orvel::test::HexText(0, Payload(16, 3))},
      {"custom data past the window", true,
       orvel::test::HexText(0xE000, Payload(16, 4)).substr(0, 44) +
           orvel::test::HexText(0xFFF8, Payload(16, 5))},
      {"main data in a second segment", false,
       orvel::test::HexText(0, Payload(16, 6)).substr(0, 44) +
           orvel::test::HexText(0x0000, Payload(16, 7), 1)},
      {"a bad record", false, ":10000000FF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring path = WriteHex("bad.hex", c.hex);
    // The same refusal reads differently by mode: -1 as a size, 0 as a programming result.
    EXPECT_EQ(olProgrammerUSBMUX_forThread(c.custom, path.c_str(), 0, 2), -1);
    EXPECT_EQ(olProgrammerUSBMUX_forThread(c.custom, path.c_str(), 0, 0), 0);
  }
  EXPECT_EQ(olProgrammerUSBMUX_forThread(0, L"/etc/hostname", 0, 0), 0);
  EXPECT_EQ(olProgrammerUSBMUX_forThread(0, L"./hmd_firmwares/missing.hex", 0, 2), -1);
  EXPECT_TRUE(WriterPackets(mux_).empty()) << "nothing reached the writer";
  EXPECT_TRUE(Logged("refused"));
}

TEST_F(WriterProgrammerTest, FpgaVersionsFromTheBankAndTheLegacyTimestamp) {
  Mcu().WriteFlash(0x500000, orvel::test::FpgaImage(512, 1, orvel::test::kStamp20240517));
  const uint64_t expected = orvel::upgrade::MakeVersionPair(20240517, 20240517);
  EXPECT_EQ(olProgrammerFPGA_Ver(L"2024-05-17 13:02:09", 1), expected);
  // From here the version command goes unanswered, and the programmer has to read the time stamp
  // out of the flash dump. The result must equal that of the direct query.
  Locked([&] { return fpga_->legacyFirmware = true; });
  EXPECT_EQ(olProgrammerFPGA_Ver(L"20240517", 1), expected);
  EXPECT_TRUE(Logged("fpgaver command not supported, using legacy method to get version"));
  EXPECT_TRUE(Logged("FPGA Version installed: 20240517 targetnum: 20240517"));
  auto commands = Mcu().Commands();
  EXPECT_EQ(commands.back(), "prox_enable") << "the device is restored";
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "gpiowrite A 0 0"), 1);

  // A dump that ends with the pattern and a continuation too short for the word: not found.
  Mcu().SetFaults({.flashReadReply = "3001a001"});
  FPGAProgrammer p;
  p.timeouts = {20, 1000, 1000};
  EXPECT_EQ(p.get_timestamp(0x500000, 0x500200), 0u);
  EXPECT_TRUE(Logged("not found"));
  Mcu().SetFaults({});

  Mcu().EnterLoaderNow();  // no command port
  // The answer when no version can be read. Its halves are the smallest and largest 32-bit int, so
  // it cannot be taken for two equal versions.
  EXPECT_EQ(olProgrammerFPGA_Ver(L"20240517", 1), 0x800000007FFFFFFFull);
}

TEST_F(WriterProgrammerTest, UsbMuxVersionRepliesAsTableWithoutTouchingProgress) {
  // A value that no query would set by itself, so that any write to the shared progress shows up
  // at the end.
  orvel::upgrade::SetUpgradeProgress(42);
  struct Case {
    std::string version;
    uint64_t pair;
  } cases[] = {{"1.2.0", orvel::upgrade::MakeVersionPair(120, 121)},
               {"", 0x800000007FFFFFFFull},
               {"x.1", 0x800000007FFFFFFFull}};
  for (const Case& c : cases) {
    Locked([&] { return mux_->version = c.version, 0; });
    EXPECT_EQ(uint64_t(olProgrammerUSBMUX_Ver(L"1.2.1")), c.pair) << c.version;
  }
  auto commands = Mcu().Commands();
  // One for each table case. The commands are fetched before the MCU enters its loader, so the
  // last query is not among them.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "imu_disable"), 3);
  EXPECT_EQ(commands.back(), "imu_enable");
  Mcu().EnterLoaderNow();
  EXPECT_EQ(uint64_t(olProgrammerUSBMUX_Ver(L"1.2.1")), 0x800000007FFFFFFFull);
  EXPECT_EQ(GetUpgradeProgress(), 42) << "a query never moves the update's progress";
  // The progress is global to the process; left at 42 it would look like a running update to later
  // tests.
  orvel::upgrade::SetUpgradeProgress(-1);
}

TEST_F(WriterProgrammerTest, WriterScansOnEachProgramAndThroughTheHeldPort) {
  using orvel::upgrade::GetFirmwareDevices;
  // Puts the default devices back in case another test installed its own; the scans below go
  // through them.
  orvel::upgrade::SetFirmwareDevices(nullptr);
  EXPECT_EQ(olProgrammerFPGAWriter_Scan(), 0) << "the normal firmware does not answer";
  StartWriter(kFpgaKind);
  EXPECT_EQ(olProgrammerFPGAWriter_Scan(), 1);
  EXPECT_EQ(olProgrammerUSBMUXWriter_Scan(), 0);
  Locked([&] { return fpga_->firmwareVersion = 0; });
  EXPECT_EQ(olProgrammerFPGAWriter_Scan(), 0) << "a zero answer";
  StartWriter(kMuxKind);
  // The server holds the command port: the scans go through it and leave it open.
  ASSERT_EQ(olCommanderOpen(), 1);
  EXPECT_TRUE(GetFirmwareDevices().ScanUsbMuxWriter());
  // True although the multiplexer writer is the one running: on the held port a positive scan
  // tells that a writer answers, not which one.
  EXPECT_TRUE(GetFirmwareDevices().ScanFpgaWriter());
  EXPECT_EQ(olWriterCheck(), 1);
  ASSERT_NE(g_SerialCommand, nullptr);
  EXPECT_TRUE(g_SerialCommand->IsOpen());
  olCommanderClose();
}

TEST_F(WriterProgrammerTest, FirmwareDevicesSizeTheWriterParts) {
  using orvel::upgrade::HmdPart;
  auto& devices = orvel::upgrade::GetFirmwareDevices();
  std::wstring fpga = WriteImage("fpga.bin", Payload(1000, 1));
  std::wstring main = WriteHex("main.hex", orvel::test::HexText(0, Payload(70, 2)));
  std::wstring custom = WriteHex("custom.hex", orvel::test::HexText(0xE000, Payload(16, 3)));
  EXPECT_EQ(devices.ImageSize(HmdPart::kFPGA_B1, fpga), 1000);
  EXPECT_EQ(devices.ImageSize(HmdPart::kFPGA_B2, fpga), 1000);
  EXPECT_EQ(devices.ImageSize(HmdPart::kUSBMUX, main), 70);
  // Counted from the start of the custom window at 0xE000, not from address 0.
  EXPECT_EQ(devices.ImageSize(HmdPart::kUSBMUX_CUSTOM, custom), 16);
  // Each image is refused as the other part because its data lie outside that part's window.
  EXPECT_EQ(devices.ImageSize(HmdPart::kUSBMUX_CUSTOM, main), -1);
  EXPECT_EQ(devices.ImageSize(HmdPart::kUSBMUX, custom), -1);
}

}  // namespace
