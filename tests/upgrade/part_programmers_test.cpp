// Display-controller, codec and OV580 programmers against the simulated headset: the MCU on a pty
// (the bytes on the wire), the camera bridges' extension units on sockets over SPI NOR flash
// models, with a test clock so that every protocol wait passes at once.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "protocol/mcu_part_flash.h"
#include "protocol/ov580_xu.h"
#include "serial/serial_command.h"
#include "sim/camera_device.h"
#include "sim/fake_sysfs.h"
#include "sim/sim_mcu.h"
#include "tests/common/test_env.h"
#include "tests/upgrade/mcu_sim_fixture.h"
#include "upgrade/codec_programmer.h"
#include "upgrade/disp_programmer.h"
#include "upgrade/orvelhmd_OV580prog.h"
#include "upgrade/orvelhmd_connect_prog.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/orvelhmd_upgrade_devices.h"

namespace fs = std::filesystem;
using orvel::sim::PartFlashModel;
using orvel::sim::SimCameraDevice;
using orvel::sim::XuUnit;
using orvel::upgrade::MakeVersionPair;

namespace {

// RegisterDebugCallback takes a plain function, which cannot carry a fixture pointer, so the
// captured lines live in a global.
std::vector<std::string> gLines;
std::mutex gLinesMutex;
// Builds the string from the given size and so does not depend on a terminating zero. The lock
// keeps lines logged from different threads from corrupting the vector.
void Capture(const char* text, uint64_t size) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  gLines.emplace_back(text, size);
}
// Counts lines containing the text, each line once however often it occurs in it. Lines pile up
// until the next SetUp, so counts late in a test include its earlier steps.
int CountLogged(const std::string& what) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  int n = 0;
  for (const auto& l : gLines) n += l.find(what) != std::string::npos;
  return n;
}

struct ProgressCall {
  int bytes;
  std::wstring who;
  // Lets a whole list of calls be compared with one EXPECT_EQ.
  bool operator==(const ProgressCall&) const = default;
};
std::vector<ProgressCall> gProgress;
void RecordProgress(int bytes, std::wstring who) { gProgress.push_back({bytes, who}); }

// The pair for a version that could not be read: the largest value as installed and the smallest
// as target, so the part never looks older than its target and no flash is asked for.
const uint64_t kFailurePair = MakeVersionPair(INT_MAX, INT_MIN);

// The generator's sequence is fixed by the standard, so the same size and seed give the same bytes
// on each run. A test can rebuild an image instead of keeping it.
std::vector<uint8_t> Payload(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Gives lowercase digits, as the uploaders send them. The range from + n must lie inside the
// vector, since nothing is checked here.
std::string Hex(const std::vector<uint8_t>& b, size_t from, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = from; i < from + n; ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    s += two;
  }
  return s;
}

// Gives each test its own working folder, fake sysfs tree and running MCU. Camera bridges are
// added by the tests that need them.
class HeadsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The programmers use paths relative to the working directory, such as ./hmd_firmwares, so
    // moving into a fresh folder keeps tests from seeing each other's images.
    fs::current_path(orvel::test::MakeTempSubdir("work"));
    fs::create_directories("hmd_firmwares");
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(orvel::test::MakeTempSubdir("sysfs"));
    // Points device discovery at the fake tree. The variable belongs to the whole process, which
    // is why TearDown removes it again.
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
    context_ = std::make_unique<orvel::sim::SimContext>(
        orvel::sim::SimContext{orvel::test::MakeTempSubdir("sim"), *sysfs_});
    std::string error;
    ASSERT_TRUE(mcu_.Start(*context_, &error)) << error;
    RegisterDebugCallback(&Capture);
    std::lock_guard<std::mutex> lock(gLinesMutex);
    // Cleared after the MCU has started and the callback is in place, so lines from the setup do
    // not count towards a test's totals.
    gLines.clear();
    gProgress.clear();
  }
  void TearDown() override {
    // Capturing ends before the devices stop, so their shutdown adds nothing to the log.
    RegisterDebugCallback(nullptr);
    for (auto& c : cameras_) c->Stop();
    mcu_.Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
    fs::current_path(old_);
  }

  orvel::sim::McuModel& Mcu() { return mcu_.Model(); }
  std::vector<std::string> Wire() { return Mcu().Commands(); }
  // Removes just the sysfs node: the simulated MCU goes on running, but a search for its port no
  // longer finds it.
  void UnplugMcu() { sysfs_->RemoveNode("tty", "ttyACM9"); }
  void SetPartFaults(const PartFlashModel::Faults& f) {
    // The whole fault set is replaced, so members left out of the caller's initialiser return to
    // their defaults and faults do not add up.
    Mcu().WithLock([&] { Mcu().partFlash.faults = f; });
  }
  // Reads n bytes from the start of the chosen part's flash under the model's lock, so the result
  // is a stable copy.
  std::vector<uint8_t> PartFlash(bool codec, size_t n) {
    return Mcu().WithLock(
        [&] { return (codec ? Mcu().partFlash.codec : Mcu().partFlash.display).Read(0, n); });
  }

  SimCameraDevice& AddBridge(SimCameraDevice::Kind kind, uint16_t vendor = 0x7C3A,
                             uint16_t product = 0) {
    SimCameraDevice::Options o;
    o.kind = kind;
    o.vendorId = vendor;
    o.productId = product;
    // Node numbers go up in twos, giving video10, video12 and so on, so several bridges can be
    // present at once.
    o.nodeName = "video" + std::to_string(cameras_.size() * 2 + 10);
    cameras_.push_back(std::make_unique<SimCameraDevice>(o));
    std::string error;
    EXPECT_TRUE(cameras_.back()->Start(*context_, &error)) << error;
    // The reference stays valid when more bridges are added: the vector may move its pointers, but
    // the cameras themselves stay where they are.
    return *cameras_.back();
  }

  // Returns the path in the relative form that the programmers are given. The temporary stream is
  // closed before the return, so the file is complete.
  static std::string WriteImage(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream("hmd_firmwares/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return "./hmd_firmwares/" + name;
  }
  // The body is the inside of the JSON object; the braces are added here.
  static void WriteManifest(const std::string& body) {
    std::ofstream("hmd_firmwares/version.json") << "{" << body << "}";
  }

  fs::path old_;
  orvel::test::SimClock clock_;  // test time; a silent serial line passes at once
  // Declared after clock_ so that it is destroyed first and the clock outlives its use as the
  // current one.
  orvel::platform::ScopedClock scoped_{clock_};
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  std::unique_ptr<orvel::sim::SimContext> context_;
  orvel::sim::McuSimDevice mcu_;
  std::vector<std::unique_ptr<SimCameraDevice>> cameras_;
};

// ---- Display controller and codec ----

struct UploadCase {
  size_t size;
  // Bytes per progress call. A size that is a multiple of 32 ends with an extra call of 0: 64
  // gives 32, 32, 0, while 33 gives 32, 1.
  std::vector<int> progress;
};

// Checks the complete exchange for both parts, since they differ: the codec selects its flash
// first and sends a short last line as it is, while the display's is filled up.
TEST_F(HeadsetTest, TextUploadsCarryFillAndProgressOnTheWire) {
  const std::vector<UploadCase> cases = {{33, {32, 1}}, {40, {32, 8}}, {64, {32, 32, 0}}};
  for (bool codec : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((codec ? "codec " : "display ") + std::to_string(c.size));
      Mcu().ClearLog();
      gProgress.clear();
      const auto image = Payload(c.size, uint32_t(c.size));
      const std::string path = WriteImage("img.bin", image);
      std::vector<std::string> expected;
      int result;
      if (codec) {
        CodecProgrammer p;
        p.timeouts.readTotalMs = p.timeouts.readIntervalMs = 200;  // the selection reply's silence
        p.progressCallback = RecordProgress;
        result = p.CodecUploader(orvel::platform::Utf8ToWide(path));
        expected = {"prox_disable", "extflash_select 0", "codec_fw_write"};
        // The last codec line is just as long as the data left: for 33 bytes it holds one byte,
        // two hex digits.
        for (size_t at = 0; at < c.size; at += 32)
          expected.push_back(Hex(image, at, std::min<size_t>(32, c.size - at)));
      } else {
        DISPProgrammer p;
        p.progressCallback = RecordProgress;
        result = p.DISPUploader(orvel::platform::Utf8ToWide(path));
        expected = {"prox_disable", "dc_fw_write"};
        for (size_t at = 0; at < c.size; at += 32) {
          const size_t n = std::min<size_t>(32, c.size - at);
          std::string line = Hex(image, at, n);
          // The display's last line is filled to 32 bytes with uppercase FF, unlike the lowercase
          // data. For 33 bytes that is one data byte and 31 fills.
          for (size_t i = n; i < 32; ++i) line += "FF";
          expected.push_back(line);
        }
      }
      expected.push_back("END");
      expected.push_back("prox_enable");
      EXPECT_EQ(Wire(), expected);
      // The result counts the file's bytes; the fill on the wire is not included.
      EXPECT_EQ(result, int(c.size));
      std::vector<ProgressCall> calls;
      for (int b : c.progress) calls.push_back({b, codec ? L"CodecProgrammer" : L"DISPProgrammer"});
      EXPECT_EQ(gProgress, calls);
      EXPECT_EQ(PartFlash(codec, c.size), image);
    }
  }
}

// The proximity sensor is switched off for an upload, so a failed one must still send END and then
// prox_enable, or the headset would be left with it off.
TEST_F(HeadsetTest, UnacknowledgedLineStillEndsAndRestoresProximityAndGivesZero) {
  const auto image = Payload(96, 5);
  const std::string path = WriteImage("img.bin", image);
  SetPartFaults({.nakLine = 1});
  for (bool codec : {false, true}) {
    SCOPED_TRACE(codec ? "codec" : "display");
    Mcu().ClearLog();
    int result;
    if (codec) {
      CodecProgrammer p;
      p.timeouts.readTotalMs = p.timeouts.readIntervalMs = 200;
      // A small retry count keeps the wait for the missing acknowledgement short.
      p.replyRetries = 2;
      result = p.CodecUploader(orvel::platform::Utf8ToWide(path));
    } else {
      DISPProgrammer p;
      p.replyRetries = 2;
      result = p.DISPUploader(orvel::platform::Utf8ToWide(path));
    }
    EXPECT_EQ(result, 0);
    auto wire = Wire();
    // An ASSERT, because the next line indexes from the end of the list and would run out of
    // bounds on a shorter one.
    ASSERT_GE(wire.size(), 3u);
    EXPECT_EQ(wire[wire.size() - 2], "END");
    EXPECT_EQ(wire.back(), "prox_enable");
    // The 96 bytes make three lines. The refused line comes before the third, at offset 64, so
    // that one must never appear.
    EXPECT_EQ(std::count(wire.begin(), wire.end(), Hex(image, 64, 32)), 0) << "the loop stopped";
  }
}

TEST_F(HeadsetTest, ImagesLargerThanTheFlashAreaAreRefusedBeforeAnythingIsSent) {
  const std::string big =
      WriteImage("big.bin", Payload(orvel::partflash::kDisplayFlashBytes + 1, 3));
  // The second argument picks the action: 0 programs the part, and 2, used below, returns the size
  // of the image.
  EXPECT_EQ(olProgrammerDISP_forThread(big.c_str(), 0), 0);
  const std::string bigCodec =
      WriteImage("bigc.bin", Payload(orvel::partflash::kCodecFlashBytes + 1, 3));
  EXPECT_EQ(olProgrammerCODEC_forThread(bigCodec.c_str(), 0), 0);
  // Not even prox_disable may be sent: the size check has to come before the first command.
  EXPECT_TRUE(Wire().empty());
  EXPECT_EQ(CountLogged("DisplayController image of"), 1);
  EXPECT_EQ(CountLogged("CODEC image of"), 1);
  // The size query reports an oversized image as it is, because the limit applies to programming.
  // A missing file gives -1, which no real size can be.
  EXPECT_EQ(olProgrammerDISP_forThread(big.c_str(), 2),
            int(orvel::partflash::kDisplayFlashBytes + 1));
  EXPECT_EQ(olProgrammerDISP_forThread("./hmd_firmwares/none.bin", 2), -1);
  EXPECT_EQ(olProgrammerCODEC_forThread(big.c_str(), 1), 0);
}

// The target comes from the argument and the installed version from the reply, so 1234 against
// 1300 gives that pair. A refusal and an unplugged MCU must both give the failure pair.
TEST_F(HeadsetTest, DisplayVersionReplies) {
  SetPartFaults({.versionReply = "1234"});
  EXPECT_EQ(olProgrammerDISP_Ver(L"1300"), MakeVersionPair(1234, 1300));
  EXPECT_EQ(CountLogged("DISP Version installed: 1234 targetnum: 1300"), 1);
  EXPECT_EQ(Wire(), (std::vector<std::string>{"prox_disable", "DCVERGET", "prox_enable"}));
  SetPartFaults({.versionReply = "NG"});
  EXPECT_EQ(olProgrammerDISP_Ver(L"1300"), kFailurePair);
  UnplugMcu();
  EXPECT_EQ(olProgrammerDISP_Ver(L"1300"), kFailurePair);
  // Two failures have been logged by now: the NG reply and the missing port.
  EXPECT_EQ(CountLogged("DISP Version failed"), 2);
}

TEST_F(HeadsetTest, CodecVersionHalvesAreHex) {
  SetPartFaults({.versionReply = "000000120000001a"});
  // The reply holds two halves of eight hex digits: 00000012 is 18 and 0000001a is 26. The result
  // lists both installed halves first, then both targets, here also read as hex.
  EXPECT_EQ(olProgrammerCODEC_Ver(L"12", L"1a"), (std::array<int32_t, 4>{18, 26, 18, 26}));
  EXPECT_EQ(CountLogged("CODEC Version installed: 00000012+0000001A, target: 12+1A"), 1);
  SetPartFaults({.versionReply = "8000000000000001"});
  // The front half 80000000 is one more than a signed 32-bit value can hold, and the exception
  // reaches the caller. Text that is not hex, as in the next reply, gives the failure values
  // instead.
  EXPECT_THROW(olProgrammerCODEC_Ver(L"1", L"1"), std::out_of_range);
  SetPartFaults({.versionReply = "zz00000000000001"});
  EXPECT_EQ(olProgrammerCODEC_Ver(L"1", L"1"),
            (std::array<int32_t, 4>{INT_MAX, INT_MAX, INT_MIN, INT_MIN}));
  UnplugMcu();
  CodecProgrammer p;
  // Without a port the text is the word error, which the version check below turns into the
  // failure values.
  EXPECT_EQ(p.GetVersion(true), L"error");
  EXPECT_EQ(olProgrammerCODEC_Ver(L"1", L"1"),
            (std::array<int32_t, 4>{INT_MAX, INT_MAX, INT_MIN, INT_MIN}));
}

TEST_F(HeadsetTest, ShortCodecReplyThrowsForTheBackHalfAfterThePortIsClosed) {
  SetPartFaults({.versionReply = "12345"});
  CodecProgrammer p;
  p.timeouts.readTotalMs = p.timeouts.readIntervalMs = 200;
  // The front half is at most eight characters, so a five-character reply comes back whole.
  EXPECT_EQ(p.GetVersion(false), L"12345");
  Mcu().ClearLog();
  // The back half starts at character 8, beyond the end of a five-character reply, hence
  // out_of_range. Callers have to be ready for it.
  EXPECT_THROW(p.GetVersion(true), std::out_of_range);
  // prox_enable is on the wire although the call threw, so the sensor was restored before the
  // reply was taken apart.
  EXPECT_EQ(Wire(), (std::vector<std::string>{"prox_disable", "extflash_select 0", "CODECVERGET",
                                              "prox_enable"}));
  EXPECT_FALSE(p.portHandle);
  // A second opener proves that the port is really free, which an empty handle in p would not show
  // by itself.
  SerialCommand probe;
  EXPECT_TRUE(probe.SerialPortOpen(kMcuVendorText, kMcuProductText)) << "the port was released";
}

// ---- OV580 ----

TEST(Ov580Descriptors, ExtensionUnitIdFromRawDescriptors) {
  const std::string good = orvel::sim::UvcBridgeDescriptors(4, 2);
  EXPECT_EQ(orvel::ov580::FindExtensionUnit(good, orvel::ov580::kExtensionGuid), 4);
  EXPECT_EQ(orvel::ov580::FindExtensionUnit(orvel::sim::UvcBridgeDescriptors(9),
                                            orvel::ov580::kExtensionGuid),
            9);
  // Cut inside the bridge's unit, a zero length ahead of it, or the unit outside VideoControl.
  const size_t unitAt = good.size() - 9 - 27;
  EXPECT_FALSE(
      orvel::ov580::FindExtensionUnit(good.substr(0, unitAt + 20), orvel::ov580::kExtensionGuid));
  std::string zero = good;
  // The descriptor before the unit is 27 bytes long as well. Setting its length to 0 would keep a
  // walk that steps by length on the spot, so the search has to give up.
  zero[unitAt - 27] = 0;
  EXPECT_FALSE(orvel::ov580::FindExtensionUnit(zero, orvel::ov580::kExtensionGuid));
  std::string streaming = good;
  // Counts past the 18-byte device, 9-byte configuration and 8-byte association descriptors to
  // byte 6 of the interface descriptor, its subclass, at offset 41.
  streaming[18 + 9 + 8 + 6] = 0x02;  // the VideoControl interface becomes VideoStreaming
  EXPECT_FALSE(orvel::ov580::FindExtensionUnit(streaming, orvel::ov580::kExtensionGuid));
  EXPECT_FALSE(orvel::ov580::FindExtensionUnit("", orvel::ov580::kExtensionGuid));
}

TEST_F(HeadsetTest, Ov580RequestsAsTheUnitReceivesThem) {
  auto& unit = AddBridge(SimCameraDevice::Kind::kStereo).ExtensionUnit();
  OV580Programmer p;
  ASSERT_TRUE(p.Open(0));
  EXPECT_EQ(p.nodeId, XuUnit::kUnitId);
  std::vector<uint8_t> page = Payload(256, 7);
  uint8_t back[256] = {};
  // The address goes out high byte first and is not rounded down to a sector: 0x12345 appears as
  // 01 23 45 in bytes 6 to 8 of the request.
  EXPECT_EQ(p.SPI_FlashBlockErase(0x12345), kOv580Ok);
  EXPECT_EQ(p.SPI_FlashPageWrite(0x100, page.data(), 256), kOv580Ok);
  EXPECT_EQ(p.SPI_FlashPageRead(0x100, back, 256), kOv580Ok);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 256), page);
  // One byte more than a page is refused before anything is sent, which is why three requests are
  // counted below and not four.
  EXPECT_EQ(p.SPI_FlashPageRead(0, back, 257), kOv580Fail);
  auto requests = unit.Requests();
  ASSERT_EQ(requests.size(), 3u);
  auto head = [](const orvel::ov580::Request& r) {
    return std::vector<uint8_t>(r.begin(), r.begin() + 16);
  };
  EXPECT_EQ(head(requests[0]), (std::vector<uint8_t>{0x51, 0xA1, 0x20, 0, 0, 0, 0x01, 0x23, 0x45, 0,
                                                     0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(head(requests[1]), (std::vector<uint8_t>{0x51, 0xA1, 0x02, 0, 0, 0, 0, 0x01, 0x00, 0x91,
                                                     0x00, 0x01, 0x00, 0, 0, 0}));
  // The page data follow the 16-byte head directly.
  EXPECT_TRUE(std::equal(page.begin(), page.end(), requests[1].begin() + 16));
  EXPECT_EQ(head(requests[2]), (std::vector<uint8_t>{0x51, 0xA1, 0x03, 0, 0, 0, 0, 0x01, 0x00, 0x91,
                                                     0x00, 0x01, 0x00, 0, 0, 0}));
  // A read request carries no data, so the rest must be zero and not bytes left over from the page
  // write before it.
  EXPECT_TRUE(
      std::all_of(requests[2].begin() + 16, requests[2].end(), [](uint8_t b) { return b == 0; }));
}

struct Ov580Case {
  size_t size;
  bool upper;
  std::vector<uint32_t> erases;
  // Address and length of each page write. An empty list means that the test does not compare
  // them.
  std::vector<std::pair<uint32_t, uint16_t>> writes;
};

// The 1000-byte image needs one sector and four pages, the last with 1000 - 768 = 232 bytes. At
// 8192 bytes the image ends on a sector boundary and the sector after it is erased too. The upper
// image starts at 0x7000.
TEST_F(HeadsetTest, Ov580UploadsSectorsPagesAndOffsets) {
  auto& unit = AddBridge(SimCameraDevice::Kind::kStereo).ExtensionUnit();
  const std::vector<Ov580Case> cases = {
      {1000, false, {0}, {{0, 256}, {256, 256}, {512, 256}, {768, 232}}},
      {8192, false, {0, 4096, 8192}, {}},
      {300, true, {0x7000}, {{0x7000, 256}, {0x7100, 44}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    unit.ClearLog();
    // Programming only clears bits, so a sector that was not erased would keep its zeros and spoil
    // the comparison with the file.
    unit.LoadFlash(0, std::vector<uint8_t>(0x10000, 0x00));  // programmed everywhere
    gProgress.clear();
    const auto image = Payload(c.size, uint32_t(c.size));
    const std::string path = WriteImage("cam.bin", image);
    OV580Programmer p;
    p.progressCallback = RecordProgress;
    EXPECT_EQ(p.Upload(0, orvel::platform::Utf8ToWide(path), c.upper), 1);
    EXPECT_FALSE(p.IsOpen());
    std::vector<uint32_t> erases;
    std::vector<std::pair<uint32_t, uint16_t>> writes;
    // Read-backs and other requests are skipped; just the erases and page programs are collected,
    // in the order the unit received them.
    for (const auto& r : unit.Requests()) {
      if (r[2] == orvel::ov580::kSpiSectorErase)
        erases.push_back(uint32_t(r[6]) << 16 | r[7] << 8 | r[8]);
      if (r[2] == orvel::ov580::kSpiPageProgram)
        writes.push_back({orvel::ov580::RequestAddress(r), orvel::ov580::RequestLength(r)});
    }
    EXPECT_EQ(erases, c.erases);
    if (!c.writes.empty()) {
      EXPECT_EQ(writes, c.writes);
    }
    const uint32_t base = c.upper ? 0x7000 : 0;
    EXPECT_EQ(unit.ReadFlash(base, c.size), image) << "the flash equals the file";
    // One progress call per page, rounded up: 1000 bytes give 4 calls, 300 give 2 and 8192 give
    // 32.
    EXPECT_EQ(int(gProgress.size()), int((c.size + 255) / 256));
    if (c.size == 8192) {
      // The extra third sector must be left blank: erased, with nothing written into it.
      EXPECT_EQ(unit.ReadFlash(8192, 4096), std::vector<uint8_t>(4096, 0xFF));
    }
  }
  EXPECT_GE(CountLogged("Update phase: STE erase"), 1);
  EXPECT_GE(CountLogged("Update phase: STE done"), 1);
}

TEST_F(HeadsetTest, Ov580FaultsOfTheUnit) {
  auto& unit = AddBridge(SimCameraDevice::Kind::kColour).ExtensionUnit();
  const auto image = Payload(1000, 11);
  const std::wstring path = orvel::platform::Utf8ToWide(WriteImage("cam.bin", image));
  // The image fits into one sector, so the number of erases equals the number of attempts. The
  // request log has to be cleared before each count.
  auto eraseCount = [&] {
    int n = 0;
    for (const auto& r : unit.Requests()) n += r[2] == orvel::ov580::kSpiSectorErase;
    return n;
  };
  // One read-back with a wrong byte: the sector is erased and written again.
  unit.SetFaults({.corruptReads = 1});
  OV580Programmer p;
  EXPECT_EQ(p.Upload(1, path, false), 1);
  EXPECT_EQ(eraseCount(), 2);
  EXPECT_EQ(unit.ReadFlash(0, image.size()), image);
  // Ten of them: the upload fails.
  unit.ClearLog();
  unit.SetFaults({.corruptReads = 10});
  EXPECT_EQ(p.Upload(1, path, false), 0);
  // Each attempt uses up one bad read, so ten of them exhaust all ten attempts.
  EXPECT_EQ(eraseCount(), 10);
  EXPECT_GE(CountLogged("Update phase: RGB failed"), 1);
  // No 0x56 ever: logged after twelve reads, not a failure by itself.
  unit.ClearLog();
  unit.SetFaults({.neverDone = true});
  EXPECT_EQ(p.Upload(1, path, false), 1);
  EXPECT_EQ(CountLogged("Error, retry=11 > retrymax=10, value[0]=0x 0"), 5);  // 1 erase + 4 pages
  // A late mark is waited for.
  unit.SetFaults({.extraBusyMs = 900});
  EXPECT_EQ(p.Upload(1, path, false), 1);
  // Still the five lines from the step before, as captured lines are not cleared within a test. A
  // mark that is 900 ms late therefore added none.
  EXPECT_EQ(CountLogged("Error, retry="), 5);
  // SETs refused: three attempts, then the erase attempt fails and the next one goes through.
  unit.ClearLog();
  // The three refused SETs are spent on the first erase attempt, so the second meets no fault and
  // the upload as a whole succeeds.
  unit.SetFaults({.failSets = 3});
  EXPECT_EQ(p.Upload(1, path, false), 1);
  EXPECT_EQ(CountLogged("Failed sendcmd SPI_FlashBlockErase"), 1);
  EXPECT_EQ(CountLogged("Failed EraseFWData 0x0000"), 1);
}

TEST_F(HeadsetTest, Ov580RefusalsAndBridgeIds) {
  auto& chip = AddBridge(SimCameraDevice::Kind::kStereo, 0x05A9, 0x0583).ExtensionUnit();
  // 0x20001 is 131073, one byte over the limit of 131072. The file of exactly 0x20000 bytes below
  // is accepted by the size query.
  const std::wstring big = orvel::platform::Utf8ToWide(WriteImage("big.bin", Payload(0x20001, 1)));
  OV580Programmer p;
  EXPECT_EQ(p.Upload(0, big, false), 0);
  EXPECT_TRUE(chip.Requests().empty()) << "nothing erased";
  EXPECT_EQ(CountLogged("OV580 STE image of 131073 bytes is larger than 131072 bytes"), 1);
  const std::wstring fits =
      orvel::platform::Utf8ToWide(WriteImage("fits.bin", Payload(0x20000, 2)));
  // As with the other parts, action 2 returns the image size without touching the bridge.
  EXPECT_EQ(olProgrammerOV580_forThread(0, fits.c_str(), 2), 0x20000);
  EXPECT_EQ(olProgrammerOV580_forThread(0, fits.c_str(), 1), 0);
  EXPECT_EQ(olProgrammerOV580(2), 0);
  EXPECT_TRUE(chip.Requests().empty());
  // The chip maker's stereo id serves the stereo bridge; RGB and the third id are absent.
  EXPECT_TRUE(p.Open(0));
  p.Close();
  EXPECT_FALSE(p.Open(1));
  EXPECT_FALSE(p.Open(2));
  // This product id is the third one, so index 2 opens now although it failed just before.
  AddBridge(SimCameraDevice::Kind::kStereo, 0x05A9, 0xF580);
  EXPECT_TRUE(p.Open(2));
}

TEST_F(HeadsetTest, Ov580BridgeThatVanishesFailsTheWrite) {
  auto& camera = AddBridge(SimCameraDevice::Kind::kStereo);
  const auto image = Payload(1000, 12);
  OV580Programmer p;
  ASSERT_TRUE(p.Open(0));
  // The bridge goes away after a successful open, so the programmer still holds a handle and the
  // failure has to come from the requests themselves.
  camera.Stop();
  EXPECT_FALSE(p.EraseWriteVerifyFWData(image.data(), 0, int(image.size())));
  // Each of the ten attempts fails at its erase, so no page is written.
  EXPECT_EQ(CountLogged("Failed sendcmd SPI_FlashBlockErase"), 10);
  uint8_t page[16];
  EXPECT_EQ(p.SPI_FlashPageRead(0, page, 16), kOv580Fail);
  p.Close();
  EXPECT_FALSE(p.Open(0)) << "the socket is gone";
}

TEST_F(HeadsetTest, Ov580VersionsThroughTheMcu) {
  // 1203 and 2104 are the camera versions that the simulated MCU reports. The cast matches the
  // result to the unsigned pair it is compared with.
  EXPECT_EQ(uint64_t(olProgrammerOV580_Ver(0, L"1300")), MakeVersionPair(1203, 1300));
  EXPECT_EQ(uint64_t(olProgrammerOV580_Ver(1, L"2200")), MakeVersionPair(2104, 2200));
  // A target that is not a number gives the failure pair even though the MCU's reply was good.
  EXPECT_EQ(uint64_t(olProgrammerOV580_Ver(0, L"x")), kFailurePair);
  Mcu().SetFaults({.garbageReply = "NG\r\n"});
  EXPECT_EQ(uint64_t(olProgrammerOV580_Ver(0, L"1300")), kFailurePair);
  EXPECT_EQ(CountLogged("OV580 Version failed: STE"), 1);
  Mcu().SetFaults({});
  // A port that is not there is a failed reading, not version 0 (which would ask for a flash).
  UnplugMcu();
  EXPECT_EQ(uint64_t(olProgrammerOV580_Ver(0, L"1300")), kFailurePair);
  EXPECT_EQ(CountLogged("come here Open port failed"), 1);
}

TEST_F(HeadsetTest, Ov580RecordsOnlyATargetTheVersionCheckSet) {
  AddBridge(SimCameraDevice::Kind::kStereo);
  const auto image = Payload(600, 4);
  WriteImage("ste_1300.bin", image);
  WriteManifest(R"("STE_HEAD": "ste_", "STE_VER": "1300", "STE_FOOT": ".bin")");
  // The stored versions are process-wide, so an earlier test may have left a target here. Zero
  // stands for no version check having been made.
  orvel::upgrade::SetHmdPartVersion("STE_VER", 0);
  EXPECT_EQ(olProgrammerOV580(0), 1);
  // The upload itself succeeded, but with no target set nothing may be recorded in the MCU.
  for (const auto& c : Wire()) EXPECT_EQ(c.find("stecam_setfwver"), std::string::npos) << c;
  orvel::upgrade::SetHmdPartVersion("STE_VER", MakeVersionPair(1203, 1300));
  EXPECT_EQ(olProgrammerOV580(0), 1);
  // The recorded value is the target half of the pair, 1300, and not the old 1203.
  EXPECT_EQ(Mcu().WithLock([&] { return Mcu().stereoCameraVersion; }), 1300);
  // Puts the process-wide entry back so that later tests do not find a target.
  orvel::upgrade::SetHmdPartVersion("STE_VER", 0);
}

// ---- The whole headset ----

TEST_F(HeadsetTest, BridgesDisplayAndCodecAreRewrittenAndReportTheirNewVersions) {
  auto& stereo = AddBridge(SimCameraDevice::Kind::kStereo).ExtensionUnit();
  auto& colour = AddBridge(SimCameraDevice::Kind::kColour).ExtensionUnit();
  const auto ste = Payload(5000, 1), rgb = Payload(3000, 2);
  // Display and codec images are built with version numbers inside, because the check after
  // programming expects these parts to report what was written.
  const auto disp = PartFlashModel::DisplayImage(1300, 2000, 3);
  const auto codec = PartFlashModel::CodecImage(0x00010003, 0x00030005, 1500, 4);
  WriteImage("ste_1300.bin", ste);
  WriteImage("rgb_2200.bin", rgb);
  WriteImage("dc_1300.bin", disp);
  WriteImage("codec_v2.bin", codec);
  // CODEC_VER is v2 and serves to name the file; the codec's version is compared through the FORE
  // and BACK halves, which are hex text.
  WriteManifest(R"("MCU_VER": "1", "MCU_HEAD": "m", "MCU_FOOT": ".bin",
    "STE_HEAD": "ste_", "STE_VER": "1300", "STE_FOOT": ".bin",
    "RGB_HEAD": "rgb_", "RGB_VER": "2200", "RGB_FOOT": ".bin",
    "DisplayController_HEAD": "dc_", "DisplayController_VER": "1300", "DisplayController_FOOT": ".bin",
    "CODEC_HEAD": "codec_", "CODEC_VER": "v2", "CODEC_FOOT": ".bin",
    "CODEC_VER_FORE": "00010003", "CODEC_VER_BACK": "00030005",
    "FPGA_B1_VER": "1", "FPGA_B2_VER": "1", "USBMUX_VER": "1")");
  const auto manifest = orvel::upgrade::ReadFirmwareManifest(orvel::upgrade::kManifestPath);
  auto& devices = orvel::upgrade::GetFirmwareDevices();
  // Besides comparing versions, this call stores them for the later queries, so it must run before
  // Program and once more afterwards.
  ASSERT_TRUE(devices.UpgradeCheckHmd(manifest));
  using orvel::upgrade::GetHmdPartUpdateNeeded;
  using orvel::upgrade::HmdPart;
  for (const char* key : {"STE_VER", "RGB_VER", "DisplayController_VER", "CODEC_VER"})
    EXPECT_TRUE(GetHmdPartUpdateNeeded(key)) << key;
  EXPECT_EQ(devices.ImageSize(HmdPart::kSTE, L"./hmd_firmwares/ste_1300.bin"), 5000);
  EXPECT_EQ(devices.ImageSize(HmdPart::kCODEC, L"./hmd_firmwares/codec_v2.bin"), 1500);
  for (HmdPart part : {HmdPart::kSTE, HmdPart::kRGB, HmdPart::kDisplayController, HmdPart::kCODEC})
    EXPECT_TRUE(devices.Program(part)) << orvel::upgrade::HmdPartName(part);
  // Reading each bridge's own flash shows that the stereo and colour images did not end up
  // swapped.
  EXPECT_EQ(stereo.ReadFlash(0, ste.size()), ste);
  EXPECT_EQ(colour.ReadFlash(0, rgb.size()), rgb);
  // The stored pairs still date from before the programming. Without this second check the parts
  // would go on looking out of date.
  ASSERT_TRUE(devices.UpgradeCheckHmd(manifest));
  for (const char* key : {"STE_VER", "RGB_VER", "DisplayController_VER", "CODEC_VER"})
    EXPECT_FALSE(GetHmdPartUpdateNeeded(key)) << key;
  EXPECT_EQ(orvel::upgrade::GetHmdPartVersion("STE_VER"), MakeVersionPair(1300, 1300));
  EXPECT_EQ(orvel::upgrade::GetHmdPartVersion("DisplayController_VER"),
            MakeVersionPair(1300, 1300));
  EXPECT_EQ(orvel::upgrade::GetHmdPartVersion("CODEC_VER_BACK"),
            MakeVersionPair(0x00030005, 0x00030005));
}

}  // namespace
