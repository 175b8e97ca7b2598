// Firmware update of the receiver and the controllers: the 0x100F messages and their CRC, and the
// update manager driving the protocol against the simulated receiver, on the test clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "protocol/firmware_update_messages.h"
#include "service/firmware_update_manager.h"
#include "service/radio/firmware_protocol.h"
#include "sim/radio_receiver.h"
#include "tests/common/test_env.h"
#include "tests/radio/sim_linked_protocol.h"

namespace tamo {
namespace {

using orvel::platform::ScopedClock;
using orvel::platform::TestClock;
using orvel::sim::RadioReceiverModel;
using Bytes = std::vector<uint8_t>;
namespace fw = fwupdate;

// Gives bytes as two-digit lower-case hexadecimal separated by single spaces, so that a mismatch
// with a golden string shows up as readable text.
std::string Hex(const Bytes& b) {
  std::string s;
  // Four characters hold the longest piece: a space, two digits and the terminating zero.
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    // The first byte goes without the leading space, so the result has no blank at either end.
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
    s += buf;
  }
  return s;
}

// Wraps a payload in the serial frame for 0x100F. The payload starts at byte 8 and runs to the end
// of the frame; nothing follows it.
Bytes Frame(const Bytes& payload) { return radio::MakeFrame(radio::kCmdFirmwareUpgrade, payload); }

TEST(FirmwareUpdateMessages, Crc16KermitAndNameCrc) {
  const std::string digits = "123456789";
  // 0x2189 is the published check value of CRC-16/KERMIT for these nine digits, so the test does
  // not depend on the code's own results.
  EXPECT_EQ(fw::Crc16Kermit(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()),
            0x2189);
  // With length 0 the null pointer is not read and the initial value 0 comes back.
  EXPECT_EQ(fw::Crc16Kermit(nullptr, 0), 0);

  struct Case {
    const char* path;
    // An empty optional means the name yields no CRC, which differs from a CRC of 0.
    std::optional<uint16_t> crc;
  };
  // The digits are taken after the last underscore, so "_v1_FF" gives FF and not v1. A full stop
  // in a folder name does not end the search: "dir.v2/fw_12345.bin" reads 0x12345 and keeps
  // 0x2345.
  const Case cases[] = {
      {"hmd_firmwares/controller_1A2B.bin", 0x1A2B},
      {"hmd_firmwares/ControllerApp_v1_FF.bin", 0x00FF},
      {"1a2b", 0x1A2B},                 // no underscore, no full stop: the whole path
      {"dir.v2/fw_12345.bin", 0x2345},  // low 16 bits
      {"fw_0x00ff.bin", 0x00FF},        // prefix accepted
      {"fw_ 12zz.bin", 0x0012},         // blanks skipped, stops at the first other character
      {"fw_-1.bin", 0xFFFF},            // a sign is accepted
      {"fw_xyz.bin", std::nullopt},     // no hexadecimal digit
      {"fw_.bin", std::nullopt},
      {"fw_FFFFFFFFFFFFFFFFFF.bin", std::nullopt},  // out of range
  };
  for (const Case& c : cases) EXPECT_EQ(fw::NameCrc(c.path), c.crc) << c.path;
}

TEST(FirmwareUpdateMessages, GoldenFramesBuiltAndParsed) {
  // Boot loader: FE 00, index, length, body, CRC-16/KERMIT of what precedes it, little-endian.
  EXPECT_EQ(Hex(fw::BootStart()), "fe 00 00 00 02 00 01 06 0e 36");
  EXPECT_EQ(Hex(fw::BootFinish()), "fe 00 00 00 02 00 01 07 87 27");
  // The body is 10 bytes (0a 00): four fixed bytes, the image size 1000 as e8 03 00 00, and the
  // image's CRC 0x1A2B as 2b 1a. The last two bytes are the CRC of the message itself.
  EXPECT_EQ(Hex(fw::BootPackageInfo(1000, 0x1A2B)),
            "fe 00 00 00 0a 00 03 00 01 02 e8 03 00 00 2b 1a f4 38");
  // The frame is 18 bytes for a payload of 10. Its first field holds 16, the total less that
  // field's own two bytes; the field after aa 55 holds 12, the payload plus the two command bytes
  // 0f 10.
  EXPECT_EQ(Hex(Frame(fw::BootStart())), "10 00 aa 55 0c 00 0f 10 fe 00 00 00 02 00 01 06 0e 36");
  const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  const Bytes boot = fw::BootData(0x0102, data, 3);
  // The length field is 4 for three data bytes because the body begins with the kind byte 02. The
  // CRC is cut off here and checked by itself on the next line.
  ASSERT_EQ(Hex(Bytes(boot.begin(), boot.end() - 2)), "fe 00 02 01 04 00 02 aa bb cc");
  EXPECT_EQ(orvel::protocol::ReadU16(boot.data() + 10), fw::Crc16Kermit(boot.data(), 10));
  auto view = fw::ParseBootCommand(boot.data(), boot.size());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->index, 0x0102);
  EXPECT_EQ(view->bodyLength, 4u);
  Bytes corrupt = boot;
  // Byte 7 is the first data byte, after six header bytes and the kind byte. Flipping one bit
  // leaves the lengths valid, so only the CRC can reject the message.
  corrupt[7] ^= 1;
  EXPECT_FALSE(fw::ParseBootCommand(corrupt.data(), corrupt.size()));
  // The header announces 12 bytes in all (6 + 4 + 2); with 11 given, the parser has to refuse by
  // length.
  EXPECT_FALSE(fw::ParseBootCommand(boot.data(), boot.size() - 1));

  // Controllers.
  EXPECT_EQ(Hex(Frame(fw::ControllerStart(1, 257, 0xBEEF))),
            "0e 00 aa 55 0a 00 0f 10 01 01 01 01 00 00 ef be");
  // Controller number, kind, packet index in little-endian order, then the data. Unlike a boot
  // loader message, the packet carries no CRC of its own.
  EXPECT_EQ(Hex(Frame(fw::ControllerData(2, 0x0203, data, 3))),
            "0d 00 aa 55 09 00 0f 10 02 02 03 02 aa bb cc");
  EXPECT_EQ(Hex(Frame(fw::ControllerBitmapRequest(1))), "08 00 aa 55 04 00 0f 10 01 03");
  EXPECT_EQ(Hex(Frame(fw::ControllerFinish(2))), "08 00 aa 55 04 00 0f 10 02 04");

  // Replies.
  const Bytes bitmap = Frame(fw::ControllerReplyPayload(2, fw::kCtrlBitmapReply, {0x0F, 0x01}));
  auto r = fw::ParseUpgradeReply(bitmap.data(), bitmap.size());
  EXPECT_EQ(r.from, fw::UpgradeReply::From::kController);
  EXPECT_EQ(r.controller, 2);
  ASSERT_EQ(r.bitmapLength, 2u);
  EXPECT_EQ(r.bitmap[0], 0x0F);
  const Bytes verify = Frame(fw::ControllerReplyPayload(1, fw::kCtrlVerify, {0}));
  r = fw::ParseUpgradeReply(verify.data(), verify.size());
  // A verify reply of 0 sets hasVerify but not verifyOk, which keeps a bad verdict apart from no
  // verdict at all.
  EXPECT_TRUE(r.hasVerify);
  EXPECT_FALSE(r.verifyOk);
  const Bytes accept = Frame(fw::BootReplyPayload(fw::kBootKindData, true));
  r = fw::ParseUpgradeReply(accept.data(), accept.size());
  EXPECT_EQ(r.from, fw::UpgradeReply::From::kReceiver);
  EXPECT_EQ(r.kind, fw::kBootKindData);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(fw::ParseUpgradeReply(accept.data(), 15).from, fw::UpgradeReply::From::kInvalid);
  // Nine bytes leave a single payload byte after the 8-byte frame header, too few for a reply.
  EXPECT_EQ(fw::ParseUpgradeReply(accept.data(), 9).from, fw::UpgradeReply::From::kInvalid);
}

TEST(FirmwareUpdateMessages, PacketsAndBitmap) {
  // Packets hold 128 bytes: 256 bytes fill exactly two, and one byte more needs a third.
  EXPECT_EQ(fw::PacketCount(256), 2u);
  EXPECT_EQ(fw::BitmapBytes(fw::PacketCount(256)), 1u);
  EXPECT_EQ(fw::PacketCount(257), 3u);
  // 8192 bitmap bytes stand for 65536 packets, as many as the two-byte packet index can number.
  EXPECT_EQ(fw::BitmapBytes(fw::PacketCount(fw::kMaxImageSize)), 8192u);
  const Bytes bitmap{0xFF, 0x05};  // packets 0-7, 8, 10
  EXPECT_TRUE(fw::AllPacketsReceived(bitmap, 9));
  // Ten packets include number 9, whose bit is clear in 0x05 (binary 101, packets 8 and 10).
  EXPECT_FALSE(fw::AllPacketsReceived(bitmap, 10));
  EXPECT_FALSE(fw::AllPacketsReceived(bitmap, 17));  // beyond the bitmap
  EXPECT_FALSE(fw::AllPacketsReceived({}, 1));
  // An empty bitmap and a count of zero both answer false, so having nothing to check never passes
  // for a complete transfer.
  EXPECT_FALSE(fw::AllPacketsReceived(bitmap, 0));
  EXPECT_EQ(fw::MissingPackets(bitmap, 12), (std::vector<uint16_t>{9, 11}));
  // Only packets the bitmap has a bit for are listed: with 40 asked and 16 bits present, the list
  // stops at 15. AllPacketsReceived still answers false for such a count.
  EXPECT_EQ(fw::MissingPackets(bitmap, 40), (std::vector<uint16_t>{9, 11, 12, 13, 14, 15}));
}

// One call of the progress callback, kept for checking after the run. The percent is a fraction
// from 0 to 1.
struct Event {
  bool final;
  int type;
  float percent;
  std::string state, result, details;
};

// Runs the real update manager and protocol against the simulated receiver on the test clock. The
// progress callback records every event under mutex_, and can hold the update at an event while
// hold_ is set.
class FirmwareUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = orvel::test::MakeTempSubdir("fwupdate");
    // The tests pass image paths relative to the working folder, so hmd_firmwares has to be
    // created there.
    ASSERT_EQ(chdir(work_.c_str()), 0);
    ASSERT_EQ(mkdir("hmd_firmwares", 0755), 0);
    manager.SetFirmwareHelper(&proto);
    manager.SetProgressCallback([this](bool final, ZC::DeviceType type, float percent,
                                       std::string state, std::string result, std::string details) {
      std::unique_lock<std::mutex> lock(mutex_);
      events_.push_back({final, int(type), percent, state, result, details});
      cv_.notify_all();
      // Waiting releases mutex_, so a test can read events_ and clear hold_ while the callback is
      // held. With hold_ false it returns at once.
      cv_.wait(lock, [this] { return !hold_; });
    });
  }
  // The callback uses mutex_, cv_ and events_, which are declared after the manager and so
  // destroyed before it. The manager has to be shut down while they still exist.
  void TearDown() override { manager.Shutdown(); }

  // Writes an image named with its CRC under hmd_firmwares and returns its relative path.
  std::string PutImage(const Bytes& image, const std::string& stem = "ControllerApp") {
    char name[64];
    std::snprintf(name, sizeof name, "hmd_firmwares/%s_%04X.bin", stem.c_str(),
                  unsigned(fw::Crc16Kermit(image)));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return name;
  }
  // Runs an update to its end and returns its events.
  std::vector<Event> Run(uint32_t type, const std::string& path) {
    // Start succeeds even for a file that is missing or unusable; that failure arrives as a final
    // event. events_ is not cleared here, so a test that runs several updates clears it between
    // them.
    EXPECT_TRUE(manager.Start(type, {}, path));
    manager.WaitIdle();
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  static int Finals(const std::vector<Event>& events) {
    int n = 0;
    for (const Event& e : events) n += e.final;
    return n;
  }
  // The in-process link delivers the receiver's answer before GetVersion returns, so the device
  // information can be read straight away.
  std::string Version(int index) {
    proto.GetVersion(index);
    return proto.GetDeviceInfo(index).software_version;
  }

  // The order of these members matters: the test clock is installed before the timers, protocol
  // and manager are built and outlasts them. The model outlives the protocol, whose destructor
  // still clears the model's callback.
  TestClock clock;
  ScopedClock scoped{clock};
  DongleTimerService timers;
  RadioReceiverModel model;
  SimLinkedProtocol proto{timers, model};
  FirmwareUpdateManager manager;
  std::string work_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  // Guarded by mutex_; whoever clears it must also notify cv_, or the held callback sleeps on.
  bool hold_ = false;
};

TEST_F(FirmwareUpdate, ReceiverThroughItsBootLoader) {
  // 1000 bytes are 7 whole packets of 128 and a rest of 104, which gives the seven events plus one
  // counted below.
  const Bytes image = RadioReceiverModel::MakeFirmwareImage({9, 8, 7}, 1000);
  const auto events = Run(0, PutImage(image, "FP_receiver"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().state, "over");
  EXPECT_EQ(events.back().result, "success");
  EXPECT_EQ(Finals(events), 1);
  // start, dtu, one event per whole packet (from 0), the rest, verifying, over.
  ASSERT_EQ(events.size(), 2u + 7u + 1u + 1u + 1u);
  EXPECT_EQ(events[0].state, "start");
  EXPECT_EQ(events[1].state, "dtu");
  EXPECT_EQ(events[2].state, "updating");
  EXPECT_FLOAT_EQ(events[2].percent, 0.0f);
  // Events 2 to 8 report 0/7 to 6/7, the share sent before each whole packet; event 9, for the
  // rest, reports 1.
  EXPECT_FLOAT_EQ(events[8].percent, 6.0f / 7.0f);
  EXPECT_FLOAT_EQ(events[9].percent, 1.0f);
  EXPECT_EQ(events[10].state, "verifying");
  for (const Event& e : events) EXPECT_EQ(e.type, 0);
  EXPECT_FALSE(model.InBootLoader());
  EXPECT_FALSE(proto.is_updating_.load());
  // The version comes from the image, so reading it back shows that the receiver now runs what was
  // sent.
  EXPECT_EQ(Version(0), "9.8.7");
}

TEST_F(FirmwareUpdate, ControllerWithLossesAcrossPasses) {
  RadioReceiverModel::UpdateFaults faults;
  faults.dataLossEvery = 3;  // a third of the packets are lost on the air, pass after pass
  faults.lostBitmaps = 3;
  faults.oversizeBitmaps = 1;  // rejected, and asked again
  model.SetUpdateFaults(faults);
  // 40 full packets and one of 5 bytes, 41 in all.
  const Bytes image = RadioReceiverModel::MakeFirmwareImage({3, 1, 4}, 40 * 128 + 5);
  const auto events = Run(2, PutImage(image));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().result, "success");
  EXPECT_EQ(Finals(events), 1);
  int checks = 0;
  bool passStart = true;
  for (const Event& e : events) {
    EXPECT_EQ(e.type, 2);
    // A "checking" event closes a pass, so the next "updating" event is the first of a new one.
    if (e.state == "checking") {
      ++checks;
      passStart = true;
    }
    if (e.state == "updating" && passStart) {
      // A later pass counts the packets already delivered (about two thirds of the rest).
      if (checks == 0) {
        // Controller progress counts the packet just sent, so it starts at 1/41, where the
        // receiver's starts at 0.
        EXPECT_FLOAT_EQ(e.percent, 1.0f / 41.0f);
      } else {
        EXPECT_GT(e.percent, 0.6f);
      }
      passStart = false;
    }
  }
  // Losing every third packet leaves about 13 of 41 missing after the first pass and about 4 after
  // the second, so two passes cannot be enough.
  EXPECT_GE(checks, 3);
  EXPECT_GT(model.OtaDataFrames(2), 41);
  EXPECT_EQ(Version(2), "3.1.4");
}

TEST_F(FirmwareUpdate, PacketCountsOf256And257ByteImages) {
  for (size_t size : {256u, 257u}) {
    SCOPED_TRACE(size);
    const Bytes image = RadioReceiverModel::MakeFirmwareImage({1, 0, uint8_t(size - 250)}, size);
    // The log of sent payloads grows over both rounds; only entries from this position on belong
    // to the current image.
    const size_t before = proto.UpgradePayloads().size();
    events_.clear();
    const auto events = Run(1, PutImage(image));
    EXPECT_EQ(events.back().result, "success");
    std::vector<size_t> dataLengths;
    const auto sent = proto.UpgradePayloads();
    // Four bytes (controller, kind, two of index) precede the data, so the payload size less 4 is
    // the data length. An exact multiple of 128 must not be followed by an empty packet.
    for (size_t i = before; i < sent.size(); ++i)
      if (sent[i].size() > 4 && sent[i][1] == fw::kCtrlData)
        dataLengths.push_back(sent[i].size() - 4);
    const std::vector<size_t> want =
        size == 256 ? std::vector<size_t>{128, 128} : std::vector<size_t>{128, 128, 1};
    EXPECT_EQ(dataLengths, want);
  }
}

// Every failure point ends the update with exactly one final event, with its reason.
TEST_F(FirmwareUpdate, EachFailureEndsWithOneFinalEvent) {
  const Bytes image = RadioReceiverModel::MakeFirmwareImage({5, 5, 5}, 300);
  const std::string good = PutImage(image);
  // The path itself lies inside hmd_firmwares and only the link's target is outside, so checking
  // the text of the path would not catch it.
  ASSERT_EQ(symlink("/etc/hostname", "hmd_firmwares/link_out_0000.bin"), 0);
  ASSERT_EQ(mkdir("hmd_firmwares/dir_0000.bin", 0755), 0);
  { std::ofstream("hmd_firmwares/empty_0000.bin"); }
  ASSERT_EQ(truncate("hmd_firmwares/empty_0000.bin", 0), 0);
  { std::ofstream("hmd_firmwares/huge_0000.bin"); }
  // Extending the file with truncate puts it one byte over the limit without writing any content.
  ASSERT_EQ(truncate("hmd_firmwares/huge_0000.bin", off_t(fw::kMaxImageSize) + 1), 0);
  { std::ofstream("outside_0000.bin") << "x"; }
  { std::ofstream("hmd_firmwares/nohex_zz.bin") << "x"; }
  const std::string badCrc = good.substr(0, good.rfind('_')) + "_0001.bin";
  // A hard link gives the same content a second name, so the CRC in the name is the only thing
  // wrong.
  ASSERT_EQ(link(good.c_str(), badCrc.c_str()), 0);

  struct Case {
    const char* name;
    uint32_t type;
    std::string path;
    RadioReceiverModel::UpdateFaults faults;
    std::string details;
  };
  RadioReceiverModel::UpdateFaults none, noBoot, nack, verifyFailed, refuseFinish, noBitmaps;
  noBoot.noBootMode = true;
  nack.nackStart = true;
  verifyFailed.verifyFailed = true;
  refuseFinish.refuseFinish = true;
  // Far more lost bitmaps than the update asks for, so none ever arrives.
  noBitmaps.lostBitmaps = 1000;
  const std::string fp = PutImage(image, "FP_rx");
  const Case cases[] = {
      {"missing file", 1, "hmd_firmwares/none_1234.bin", none, "file not found"},
      {"empty path", 1, "", none, "file not found"},
      {"outside the folder", 1, "outside_0000.bin", none, "path outside hmd_firmwares"},
      {"absolute outside", 1, work_ + "/outside_0000.bin", none, "path outside hmd_firmwares"},
      {"dot-dot", 1, "hmd_firmwares/../outside_0000.bin", none, "path outside hmd_firmwares"},
      {"symlink out", 1, "hmd_firmwares/link_out_0000.bin", none, "path outside hmd_firmwares"},
      {"directory", 1, "hmd_firmwares/dir_0000.bin", none, "not a regular file"},
      {"empty image", 1, "hmd_firmwares/empty_0000.bin", none, "empty file"},
      {"oversize image", 1, "hmd_firmwares/huge_0000.bin", none, "file too large"},
      {"no crc in name", 1, "hmd_firmwares/nohex_zz.bin", none, "crc_file_error"},
      {"crc differs", 1, badCrc, none, "crc_error"},
      {"no boot mode", 0, fp, noBoot, ""},
      {"refused finish", 0, fp, refuseFinish, ""},
      {"controller NACK", 1, good, nack, ""},
      {"bitmaps lost", 2, good, noBitmaps, ""},
      {"VERIFY FAILED", 1, good, verifyFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one model, so the faults are set anew each time; "none" clears those of the
    // case before.
    model.SetUpdateFaults(c.faults);
    events_.clear();
    const auto events = Run(c.type, c.path);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(Finals(events), 1);
    // Together with the count of one, this shows that no event follows the final one.
    EXPECT_TRUE(events.back().final);
    EXPECT_EQ(events.back().state, "over");
    EXPECT_EQ(events.back().result, "failed");
    EXPECT_EQ(events.back().details, c.details);
    EXPECT_FALSE(proto.is_updating_.load());
  }
}

// A receiver or controller that never answers: each wait ends at its own time-out, which the
// test clock lets pass at once, and the request is sent as often as the operation tries.
TEST_F(FirmwareUpdate, UnansweredRequestsEndAtTheirTimeOut) {
  model.SetSilent(true);
  const uint8_t packet[16] = {};
  const Bytes frame = Frame(fw::BootData(0, packet, sizeof packet));
  struct Case {
    const char* name;
    std::function<bool()> call;
    // The total over all tries, in test-clock time: three sends of 300 ms each make 900.
    int64_t timeOutMs;
    size_t sends;
  };
  const Case cases[] = {
      {"data packet", [&] { return proto.SendPacketWithAck(frame.data(), uint32_t(frame.size())); },
       3 * 300, 3},
      {"package information", [&] { return proto.SendUpgradePackageInfo(0, 1000, 0x1234); }, 1000,
       1},
      {"bitmap", [&] { return proto.RequestOTABitmap(1); }, 1000, 1},
      {"finish", [&] { return proto.StopUpdate(0); }, 3 * 2000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto.ClearSent();
    const int64_t t0 = clock.NowNs();
    EXPECT_FALSE(c.call());
    EXPECT_GE(clock.NowNs() - t0, c.timeOutMs * 1'000'000);
    EXPECT_EQ(proto.UpgradePayloads().size(), c.sends);
  }
}

// The acknowledgement comes from another thread, as the serial read thread delivers it, while the
// sender waits for it on the real clock.
TEST(FirmwareUpdateWait, AcknowledgementFromAnotherThreadEndsTheWait) {
  // Sends return at once, and a thread of its own passes each frame to the model 5 ms later, so
  // the reply arrives while the caller is already waiting.
  class LateLink : public SimLinkedProtocol {
   public:
    using SimLinkedProtocol::SimLinkedProtocol;
    ~LateLink() override {
      // The reply threads use this object and its base class, so they are joined before either is
      // taken apart.
      for (std::thread& t : replies_) t.join();
    }

   protected:
    bool SendFrame(const uint8_t* f, uint32_t n) override {
      // The thread runs after this call has returned, when the caller's buffer may be gone, so it
      // gets its own copy.
      Bytes frame(f, f + n);
      replies_.emplace_back([this, frame] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The qualified name calls the base version; a plain SendFrame would come back here and
        // start another thread each time.
        SimLinkedProtocol::SendFrame(frame.data(), uint32_t(frame.size()));
      });
      return true;
    }

   private:
    std::vector<std::thread> replies_;
  };
  DongleTimerService timers;
  RadioReceiverModel model;
  {
    LateLink proto(timers, model);
    const Bytes enter = Frame({fw::kBootEnter});  // the boot loader answers from here on
    // Given to the model directly, so the boot loader is running before the protocol sends its
    // first request.
    model.OnHostBytes(enter.data(), enter.size());
    ASSERT_TRUE(model.InBootLoader());
    EXPECT_TRUE(proto.SendUpgradePackageInfo(0, 1000, 0x1234));
    const uint8_t packet[16] = {1, 2, 3};
    const Bytes frame = Frame(fw::BootData(0, packet, sizeof packet));
    EXPECT_TRUE(proto.SendPacketWithAck(frame.data(), uint32_t(frame.size())));
  }
}

TEST_F(FirmwareUpdate, SecondStartRefusedWhileOneRuns) {
  const Bytes image = RadioReceiverModel::MakeFirmwareImage({1, 1, 1}, 200);
  const std::string path = PutImage(image);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;  // the first progress event blocks the update thread
  }
  ASSERT_TRUE(manager.Start(1, {}, path));
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // An event is stored before the callback starts to wait, so once one is seen the update is
    // under way and cannot finish until hold_ is cleared.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !events_.empty(); }));
  }
  EXPECT_TRUE(manager.IsUpdating());
  // Type 2 with this path would be acceptable by itself; the running update is what makes Start
  // refuse.
  EXPECT_FALSE(manager.Start(2, {}, path));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
  }
  cv_.notify_all();
  manager.WaitIdle();
  EXPECT_EQ(events_.back().result, "success");
  // The path decides what may be flashed where.
  EXPECT_FALSE(manager.Start(0, {}, "hmd_firmwares/ControllerApp_1234.bin"));
  // Neither file exists, yet Start itself refuses: the name is matched against the device type
  // before the file is looked for. A missing file with an acceptable name is reported by an event
  // instead.
  EXPECT_FALSE(manager.Start(1, {}, "hmd_firmwares/FP_1234.bin"));
  EXPECT_FALSE(manager.IsUpdating());
}

}  // namespace
}  // namespace tamo
