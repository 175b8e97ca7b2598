// MCU DFU programmer against the simulated MCU and its loader (command port on a pty, DFU
// endpoint on a socket), with a test clock that lets the simulator catch up at every sleep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "protocol/usb_dfu.h"
#include "shm_accessor_api.h"
#include "sim/fake_sysfs.h"
#include "sim/sim_dfu_loader.h"
#include "tests/bus/peer_process.h"
#include "tests/common/test_env.h"
#include "tests/upgrade/mcu_sim_fixture.h"
#include "upgrade/orvelhmd_Prog.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_upgrade_devices.h"

namespace fs = std::filesystem;
using orvel::dfu::SetupPacket;
using orvel::sim::McuLoaderModel;
using orvel::test::LinesWith;
using orvel::test::Logged;

namespace {

// File-level state, so it outlives a test: the fixture's SetUp empties it before each test, and
// the block size table empties it again before each row. Without that, one row's expected list
// would also hold the entries of the rows before it.
std::vector<int> gCallbackBytes;
void RecordProgress(int bytes, std::wstring who) {
  EXPECT_EQ(who, L"orvelhmd_Prog");
  gCallbackBytes.push_back(bytes);
}

class DfuTest : public orvel::test::McuSimTest {
 protected:
  void SetUp() override {
    McuSimTest::SetUp();
    gCallbackBytes.clear();
  }
  // The path lookup has to succeed before the open is tried, so the result is false both when no
  // loader is found and when it cannot be opened. The Programmer stays with the caller, which
  // keeps using it after this returns true.
  static bool OpenLoader(Programmer& p) {
    std::wstring path;
    int length = 0;
    return p.getDevicePath_byID(path, length) && p.OpenDevice(path);
  }
  // Filters the simulator's whole setup log, which keeps growing during a test. Repeated blocks
  // count as often as they were sent, so a test that sends more than one lot takes the size
  // beforehand and compares the difference.
  std::vector<SetupPacket> Dnloads() {
    std::vector<SetupPacket> out;
    for (const auto& s : Mcu().SetupLog())
      if (s.bRequest == orvel::dfu::kRequestDnload) out.push_back(s);
    return out;
  }
  // Declaring this name hides the base class's Phases inside this fixture, so the call has to be
  // qualified. Without the qualifier the argument would match nothing.
  static std::vector<std::string> Phases() { return McuSimTest::Phases("MCU"); }
};

TEST_F(DfuTest, SetupPacketsAsTheLoaderReceivesThem) {
  Mcu().EnterLoaderNow();
  Programmer p;
  ASSERT_TRUE(OpenLoader(p));
  std::vector<uint8_t> image = Payload(1500, 1);
  EXPECT_EQ(p.WriteFWData(image.data(), int(image.size())), 1500);
  const SetupPacket version{0xC0, 0x00, 0, 0, 2}, status{0xA1, 0x03, 0, 0, 6};
  // 1500 bytes split as 1024 + 476. Block numbers start at 2, and a status read stands directly
  // before and after each download. The last block is shorter than 1024, which already ends the
  // transfer, so no empty block follows.
  std::vector<SetupPacket> expected = {
      version, status, {0x21, 0x01, 2, 0, 1024}, status, status, {0x21, 0x01, 3, 0, 476}, status};
  EXPECT_EQ(Mcu().SetupLog(), expected);

  // A failed block is aborted and retried.
  Mcu().SetLoaderFaults({.failTransfers = 1});
  std::vector<uint8_t> block(16, 0x5A);
  EXPECT_TRUE(p.DFU_DnloadBlock(block.data(), 16, 2));
  auto log = Mcu().SetupLog();
  // The log still holds the packets of the 1500-byte write above, so only the last five are
  // compared: the failed download, the abort, a status read, the same block 2 again and its
  // closing status.
  std::vector<SetupPacket> tail(log.end() - 5, log.end());
  std::vector<SetupPacket> retry = {
      {0x21, 0x01, 2, 0, 16}, {0x21, 0x06, 0, 0, 0}, status, {0x21, 0x01, 2, 0, 16}, status};
  EXPECT_EQ(tail, retry);
}

TEST_F(DfuTest, BlockSizesAndSplitsAsTable) {
  struct Case {
    const char* name;
    uint8_t major, minor;
    bool versionFails;
    // The expected wLength of each download in order, including an empty closing block where one
    // is due, and then the value the progress callback should be given for every block.
    size_t imageSize;
    std::vector<size_t> blocks;
    int blockSize;
  };
  // The version rule is not a plain "newer than": 1.1 and 3.2 take 1024 while 2.0 takes 192. 400
  // bytes at 192 split as 192 + 192 + 16. 2048 bytes fill two blocks of 1024 exactly, so a third
  // block of length 0 has to mark the end.
  const std::vector<Case> cases = {
      {"1500 bytes at 1.1", 1, 1, false, 1500, {1024, 476}, 1024},
      {"2048 bytes end with an empty block", 1, 1, false, 2048, {1024, 1024, 0}, 1024},
      {"3.2 takes 1024", 3, 2, false, 400, {400}, 1024},
      {"0.5 takes 192", 0, 5, false, 400, {192, 192, 16}, 192},
      {"1.0 takes 192", 1, 0, false, 400, {192, 192, 16}, 192},
      {"2.0 takes 192", 2, 0, false, 400, {192, 192, 16}, 192},
      {"failed version read takes 192", 1, 1, true, 400, {192, 192, 16}, 192},
  };
  Mcu().EnterLoaderNow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mcu().SetLoaderVersion(c.major, c.minor);
    // Set anew for each row, so only the row that asks for it has a failing version read. That row
    // reports 1.1, which would otherwise give 1024, and so shows the fallback to 192.
    Mcu().SetLoaderFaults({.failVersionRead = c.versionFails});
    Programmer p;
    ASSERT_TRUE(OpenLoader(p));
    p.progressCallback = &RecordProgress;
    gCallbackBytes.clear();
    size_t before = Dnloads().size();
    std::vector<uint8_t> image = Payload(c.imageSize, 2);
    EXPECT_EQ(p.WriteFWData(image.data(), int(image.size())), int(c.imageSize));
    auto dnloads = Dnloads();
    ASSERT_EQ(dnloads.size() - before, c.blocks.size());
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(dnloads[before + i].wLength, c.blocks[i]);
      EXPECT_EQ(dnloads[before + i].wValue, 2 + i);
    }
    // The callback gets the full block size once per block, not the bytes sent: the 1500-byte
    // image reports 1024 twice, and the 2048-byte image reports it three times because the empty
    // block counts too.
    EXPECT_EQ(gCallbackBytes, std::vector<int>(c.blocks.size(), c.blockSize));
  }
}

TEST_F(DfuTest, DownloadRetriesAsTable) {
  Mcu().EnterLoaderNow();
  std::vector<uint8_t> block(64, 0x11);
  {
    SCOPED_TRACE("dfuDNLOAD-IDLE after a download sends the same block again");
    Programmer p;
    ASSERT_TRUE(OpenLoader(p));
    Mcu().SetLoaderFaults({.idleAfterDnload = 1});
    EXPECT_TRUE(p.DFU_DnloadBlock(block.data(), 64, 2));
    // This counts the downloads of the whole log, so this block has to stay the first one in the
    // test. Both carry block number 2: the repeat does not move on to the next number, and it is
    // not logged as a retry.
    auto d = Dnloads();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].wValue, 2);
    EXPECT_EQ(d[1].wValue, 2);
    EXPECT_FALSE(Logged("retry download"));
  }
  {
    SCOPED_TRACE("the first retry names 1 and 100");
    Programmer p;
    ASSERT_TRUE(OpenLoader(p));
    Mcu().SetLoaderFaults({.failTransfers = 1});
    EXPECT_TRUE(p.DFU_DnloadBlock(block.data(), 64, 2));
    EXPECT_TRUE(Logged("[INFO]retry download [1 / 100]"));
  }
  {
    SCOPED_TRACE("at most 99 attempts");
    Programmer p;
    ASSERT_TRUE(OpenLoader(p));
    // Far more idle answers than the retry limit, so the limit ends the loop and not the simulator
    // running out of faults.
    Mcu().SetLoaderFaults({.idleAfterDnload = 1000});
    size_t before = Dnloads().size();
    EXPECT_FALSE(p.DFU_DnloadBlock(block.data(), 64, 2));
    EXPECT_EQ(Dnloads().size() - before, 99u);
  }
  {
    SCOPED_TRACE("a stuck error state never reads as idle");
    Programmer p;
    ASSERT_TRUE(OpenLoader(p));
    Mcu().SetLoaderFaults({.stuckError = true});
    EXPECT_FALSE(p.DFU_WaitIdle());
    // With an open device that never becomes idle the write returns 0. The block below gets -1
    // because there is no device at all, so callers can tell the two apart.
    EXPECT_EQ(p.WriteFWData(block.data(), 64), 0);
  }
  {
    SCOPED_TRACE("no device");
    Programmer p;
    EXPECT_EQ(p.WriteFWData(block.data(), 64), -1);
    EXPECT_FALSE(p.DFU_DnloadBlock(block.data(), 64, 2));
    EXPECT_EQ(p.DFU_GetStatus(), -1);
    EXPECT_EQ(p._UsbControl(0x03, 0xA1, 0, nullptr, 0), 0);
  }
}

TEST_F(DfuTest, EntryPointsRefuseBadModesPathsAndSizesBeforeOpening) {
  Mcu().EnterLoaderNow();
  std::wstring good = WriteImage("mcu.bin", Payload(3000, 3));
  std::wstring outside = WriteImage("../outside.bin", Payload(10, 3));
  { std::ofstream big("hmd_firmwares/huge.bin", std::ios::binary); }
  // One byte over the limit. resize_file needs an existing file, hence the stream above, which is
  // closed at the end of its own scope.
  fs::resize_file("hmd_firmwares/huge.bin", uintmax_t(Programmer::kMaxImageBytes) + 1);

  EXPECT_EQ(olProgrammerDFU_forThread(good.c_str(), 7), 0);
  // Mode 2 only asks for the image's size and never opens the loader. It reports a refused path as
  // -1, where modes 0 and 1 return 0.
  EXPECT_EQ(olProgrammerDFU_forThread(good.c_str(), 2), 3000);
  EXPECT_EQ(olProgrammerDFU_forThread(outside.c_str(), 1), 0);
  EXPECT_EQ(olProgrammerDFU_forThread(outside.c_str(), 2), -1);
  EXPECT_EQ(olProgrammerDFU_forThread(L"/etc/hostname", 0), 0);
  EXPECT_EQ(olProgrammerDFU_forThread(L"hmd_firmwares/mcu.bin", 1), 0);
  EXPECT_EQ(olProgrammerDFU_forThread(nullptr, 1), 0);
  EXPECT_EQ(olProgrammerDFU_forThread(L"./hmd_firmwares/huge.bin", 1), 0);
  // The MCU was put in its loader at the start, so opening it would have been possible. An empty
  // log therefore shows that each refusal came first.
  EXPECT_TRUE(Mcu().SetupLog().empty()) << "the loader was opened";
  EXPECT_FALSE(Logged("opening device..."));
  EXPECT_TRUE(Logged("image path refused"));
  EXPECT_TRUE(Logged("exceeds the loader"));
}

TEST_F(DfuTest, McuVersionPairs) {
  Mcu().SetApplicationVersion(34);
  // The version given as text goes into the upper 32 bits and the one the MCU reports into the
  // lower 32.
  EXPECT_EQ(olProgrammerMCU_Ver(L"12"), (int64_t(12) << 32) + 34);
  // The failure value, returned for text that is not a number and also when the MCU cannot be
  // asked. Read as two signed halves it is the lowest possible image version beside the highest
  // possible MCU version, so a "newer" comparison on it comes out false.
  EXPECT_EQ(uint64_t(olProgrammerMCU_Ver(L"v2")), 0x800000007FFFFFFFull);
  EXPECT_TRUE(Logged("MCU Version failed"));
  Mcu().EnterLoaderNow();  // the command port is gone
  EXPECT_EQ(uint64_t(olProgrammerMCU_Ver(L"12")), 0x800000007FFFFFFFull);
}

TEST_F(DfuTest, ApplicationToLoaderToImageToApplication) {
  Mcu().SetApplicationVersion(100);
  std::vector<uint8_t> image = orvel::sim::BuildMcuImage(205, Payload(5000, 4));
  std::wstring path = WriteImage("mcu_205.bin", image);
  EXPECT_EQ(olProgrammerDFU_Scan(), 0);
  ASSERT_EQ(olProgrammerDFU_StartBoot(), 1);
  EXPECT_EQ(Mcu().GetMode(), McuLoaderModel::Mode::kLoader);
  EXPECT_EQ(olProgrammerDFU_Scan(), 1);

  ByteProgressInitializeVolume();
  // The byte count has to be known before the write: clear the volume, add the image's size from
  // mode 2, then fix the total. The finished write then stands at 94, not at 100.
  ByteProgressAddVolume(olProgrammerDFU_forThread(path.c_str(), 2));
  ByteProgressSetTotal();
  ASSERT_EQ(olProgrammerDFU_forThread(path.c_str(), 0), 1);
  EXPECT_EQ(GetUpgradeProgress(), 94);
  // The progress value belongs to no fixture object, so it is put back to -1 for whatever runs
  // next.
  orvel::upgrade::SetUpgradeProgress(-1);
  EXPECT_EQ(Mcu().ImagesInstalled(), 1);
  EXPECT_EQ(Mcu().GetMode(), McuLoaderModel::Mode::kApplication);
  EXPECT_EQ(olProgrammerMCU_Ver(L"205") & 0xFFFFFFFF, 205);
  EXPECT_EQ(Phases(), (std::vector<std::string>{"prepare", "write", "verify", "restart", "done"}));
}

TEST_F(DfuTest, EndpointFailingMidImageThenALaterAttemptSucceeds) {
  Mcu().EnterLoaderNow();
  std::vector<uint8_t> image = orvel::sim::BuildMcuImage(7, Payload(6000, 5));
  std::wstring path = WriteImage("mcu_7.bin", image);
  // The DNLOAD of block 5 and the ABORT after it stall: the first attempt ends mid-image.
  Mcu().SetLoaderFaults({.failTransfers = 2, .failFromBlock = 5});
  // Blocks 2 to 4 get through, 3 x 1024 = 3072 bytes, before block 5 fails. A failed download
  // alone would be repeated within the attempt, but the failed abort ends it. Both faults are then
  // used up, so the second attempt starts again from "prepare" and completes.
  ASSERT_EQ(olProgrammerDFU_forThread(path.c_str(), 1), 1);
  EXPECT_TRUE(Logged("abort error"));
  EXPECT_TRUE(Logged("McuDFUUploader() failed"));
  EXPECT_TRUE(Logged("retry 1/5"));
  EXPECT_EQ(Mcu().ImagesInstalled(), 1);
  EXPECT_EQ(Mcu().ApplicationVersion(), 7u);
  EXPECT_EQ(Phases(), (std::vector<std::string>{"prepare", "write", "prepare", "write", "verify",
                                                "restart", "done"}));
}

// The blocks depend on their order: each starts from the mode and log the one before it left. Only
// the first two put the MCU in its loader themselves.
TEST_F(DfuTest, FailuresAsTable) {
  std::vector<uint8_t> image = orvel::sim::BuildMcuImage(9, Payload(2000, 6));
  std::wstring path = WriteImage("mcu_9.bin", image);
  {
    SCOPED_TRACE("stuck error state: five attempts, nothing installed");
    Mcu().EnterLoaderNow();
    Mcu().SetLoaderFaults({.stuckError = true});
    EXPECT_EQ(olProgrammerDFU_forThread(path.c_str(), 1), 0);
    EXPECT_TRUE(Logged("retry 5/5"));
    EXPECT_EQ(Mcu().ImagesInstalled(), 0);
    EXPECT_EQ(Phases().back(), "failed");
  }
  {
    SCOPED_TRACE("the loader goes away in the middle of the image: old application, in its loader");
    Mcu().EnterLoaderNow();
    const uint32_t before = Mcu().ApplicationVersion();
    // Block 2 is taken and everything from block 3 on fails, with more faults than all attempts
    // together can use up. The image therefore never becomes complete and the old application's
    // version has to stand.
    Mcu().SetLoaderFaults({.failTransfers = 1'000'000, .failFromBlock = 3});
    EXPECT_EQ(olProgrammerDFU_forThread(path.c_str(), 1), 0);
    EXPECT_TRUE(
        Logged("the MCU keeps its old application and stays in its loader; run the update again"));
    EXPECT_EQ(Mcu().ImagesInstalled(), 0);
    EXPECT_EQ(Mcu().ApplicationVersion(), before);
    EXPECT_EQ(Mcu().GetMode(), McuLoaderModel::Mode::kLoader);
    EXPECT_EQ(Phases().back(), "failed");
    Mcu().SetLoaderFaults({});
  }
  {
    SCOPED_TRACE("an image the loader rejects leaves the MCU in its loader");
    std::vector<uint8_t> bad = image;
    // A single flipped bit in the last byte: every block transfers normally, and it is the
    // loader's check of the complete image that refuses it.
    bad.back() ^= 1;
    std::wstring badPath = WriteImage("mcu_bad.bin", bad);
    Mcu().SetLoaderFaults({});
    EXPECT_EQ(olProgrammerDFU_forThread(badPath.c_str(), 1), 0);
    EXPECT_GE(Mcu().RejectedImages(), 1);
    EXPECT_EQ(Mcu().GetMode(), McuLoaderModel::Mode::kLoader);
  }
  {
    SCOPED_TRACE("an MCU that never returns");
    // The image is good this time, so the MCU accepts it, leaves its loader and stays away. The
    // next block needs that state.
    Mcu().SetLoaderFaults({.neverReturn = true});
    EXPECT_EQ(olProgrammerDFU_forThread(path.c_str(), 1), 0);
    EXPECT_TRUE(Logged("Timeout:2"));
    EXPECT_EQ(Phases().back(), "failed");
  }
  {
    SCOPED_TRACE("no loader at all");
    EXPECT_EQ(olProgrammerDFU_forThread(path.c_str(), 1), 0);
    // One line for each of the five attempts. The count covers the whole test's log, so it also
    // shows that no earlier block failed to open the loader.
    EXPECT_EQ(LinesWith("open failed").size(), 5u);
  }
}

TEST_F(DfuTest, SecondProcessSeesReconnectRequestRiseAfterThirtyProbesAndFall) {
  ASSERT_EQ(olSHMReaderOpen(true), 1);
  orvel::test::PeerProcess peer;
  ASSERT_TRUE(peer.Start(orvel::test::TestProgram("upgrade_peer"), {"watch-reconnect"}));
  std::string line;
  ASSERT_TRUE(peer.ReadLine(line, 30000));
  // The peer has to be watching before the request can rise, or it could miss the change.
  ASSERT_EQ(line, "ready");

  // The MCU comes back 75 s after it took the restart command (whether the simulator took it
  // before or during the command's 10 s wait): well after the 30 probes of the first minute.
  Mcu().SetLoaderFaults({.restartDelayMs = 75'000});
  // The command's own wait can use up at most 10 of the 75 s, which leaves 65 s. Thirty probes 2 s
  // apart take 60 s, so the request is raised before the MCU returns in either case.
  Programmer p;
  ASSERT_TRUE(p.HMDSystemReset());
  int probeSleeps = 0, raisedAt = 0;
  bool peerSawRise = false;
  clock_.hook_ = [&](int64_t ns) {
    // Only the 2 s sleeps between probes count; the simulator's and the command's other waits pass
    // through here as well.
    if (ns != 2'000'000'000) return;
    ++probeSleeps;
    if (olGetReconnectCableRequest() == 1 && raisedAt == 0) {
      raisedAt = probeSleeps;
      std::string seen;
      // Blocks inside the sleep, in real time, until the other process reports the rise. The test
      // clock could otherwise run on to the MCU's return and the fall before the peer had looked.
      peerSawRise = peer.ReadLine(seen, 30000) && seen == "seen 1";
    }
  };
  EXPECT_TRUE(WaitMCURestart());
  // The hook refers to this test's local variables, and the clock belongs to the fixture, which
  // outlives them.
  clock_.hook_ = nullptr;
  EXPECT_EQ(raisedAt, 31) << "raised during the wait after the 30th failed probe";
  EXPECT_TRUE(peerSawRise);
  EXPECT_TRUE(peer.ReadLine(line, 30000));
  EXPECT_EQ(line, "seen 0");
  EXPECT_EQ(peer.Wait(30000), 0);
  EXPECT_EQ(olGetReconnectCableRequest(), 0);
  EXPECT_TRUE(Logged("Timeout:1"));
  EXPECT_TRUE(Logged("Please reconnect cable..."));
  olSHMReaderClose();
}

TEST_F(DfuTest, BuiltinFirmwareDevicesReachTheMcu) {
  using orvel::upgrade::GetFirmwareDevices;
  using orvel::upgrade::HmdPart;
  // Null selects the built-in devices, so the calls below reach the simulated MCU through the same
  // interface the update uses.
  orvel::upgrade::SetFirmwareDevices(nullptr);
  auto& devices = GetFirmwareDevices();
  std::wstring path = WriteImage("mcu_3.bin", Payload(1234, 7));
  EXPECT_EQ(devices.ImageSize(HmdPart::kMCU, path), 1234);
  // The size comes from the file alone: another part gives the same answer for the same path.
  EXPECT_EQ(devices.ImageSize(HmdPart::kFPGA_B1, path), 1234);
  EXPECT_FALSE(devices.ScanDfuLoader());
  Mcu().SetApplicationVersion(3);
  EXPECT_EQ(devices.PartVersion(HmdPart::kMCU, L"4"), (uint64_t(4) << 32) | 3u);
  EXPECT_TRUE(devices.HMDSystemReset());
  EXPECT_TRUE(devices.WaitMCURestart());
  // Exactly one restart: waiting for the MCU must not trigger another.
  EXPECT_EQ(Mcu().WithLock([&] { return Mcu().resets; }), 1);
  Mcu().EnterLoaderNow();
  EXPECT_TRUE(devices.ScanDfuLoader());
}

}  // namespace
