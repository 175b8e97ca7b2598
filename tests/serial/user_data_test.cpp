// Flash user data areas and the property settings file against the simulated MCU.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "serial/orvelhmd_USERDATAprog.h"
#include "tests/serial/log_capture.h"
#include "tests/serial/mcu_fixture.h"

namespace orvel::test {
namespace {

using Faults = sim::McuModel::Faults;

// Repeats 26 consecutive characters from `first` on, so with 'a' index 25 is 'z' and index 26 is
// 'a' again. The text holds no high or erased (0xFF) byte that would end a read early.
std::string Text(size_t size, char first = 'a') {
  std::string s(size, ' ');
  for (size_t i = 0; i < size; ++i) s[i] = char(first + i % 26);
  return s;
}

class UserDataTest : public McuFixture {
 protected:
  void SetUp() override {
    McuFixture::SetUp();
    ClearLoggedLines();
  }
  // A reply comes at once, so reads end 20 ms after its last byte; `silentMs` shortens the wait
  // for a reply that never comes.
  static void Fast(UserDataProgrammer& p, int64_t silentMs = 500) {
    // The first value is capped at `silentMs`: 500 gives {20, 500, 1000}, 2 gives {2, 2, 1000}.
    p.timeouts = {std::min<int64_t>(20, silentMs), silentMs, 1000};
  }
  // Uses a new programmer that has no port yet: WriteUserData opens the port and closes it again,
  // so each call stands alone.
  bool Write(bool property, const std::string& text) {
    UserDataProgrammer p;
    Fast(p);
    return p.WriteUserData(property, reinterpret_cast<const uint8_t*>(text.data()),
                           int32_t(text.size()));
  }
  bool Read(bool property, std::string& text) {
    UserDataProgrammer p;
    Fast(p);
    return p.ReadUserData(property, text);
  }
  int CountCommands(const std::string& prefix) {
    int n = 0;
    // rfind with start position 0 can match only at the beginning of the command, so this is a
    // prefix test.
    for (const auto& c : mcu.Commands()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

  // Declared before `scoped`, so it is destroyed after it and outlives its use as the current
  // clock.
  platform::TestClock clock;
  platform::ScopedClock scoped{clock};
};

// The JSON text is 32 bytes long and fits one write, which the device sees as 64 hexadecimal
// digits. The order matters: flash has to be erased before it is written.
TEST_F(UserDataTest, PropertyAreaRoundTrip) {
  std::string text = R"({"luminance":3,"userHeight":1.7})";
  ASSERT_TRUE(Write(true, text));
  auto commands = mcu.Commands();
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands[0], "extflash_erase 00ff3000");
  EXPECT_EQ(commands[1], "extflash_select 0");
  EXPECT_EQ(
      commands[2],
      "extflash_write 00ff3000 7b226c756d696e616e6365223a332c2275736572486569676874223a312e377d");
  EXPECT_EQ(mcu.ReadFlash(0xFF3000, text.size()), Bytes(text));
  // No terminator or padding is written; the erased 0xFF after the text is what marks its end for
  // a later read.
  EXPECT_EQ(mcu.ReadFlash(0xFF3000 + text.size(), 1)[0], 0xFF);

  mcu.ClearLog();
  std::string back;
  ASSERT_TRUE(Read(true, back));
  EXPECT_EQ(back, text);
  // Command 0 is the select. The read asks for a full 64-byte chunk although the text has 32
  // bytes, because its length is not stored anywhere.
  EXPECT_EQ(mcu.Commands()[1], "extflash_read 00ff3000 64");
  // The calibration area is a different place.
  EXPECT_FALSE(Read(false, back));
}

TEST_F(UserDataTest, CalibrationTextSpanningChunks) {
  std::string text = Text(3000);
  ASSERT_TRUE(Write(false, text));
  // The whole 8192-byte area is erased as two 4096-byte blocks, even though 3000 bytes would fit
  // in one.
  EXPECT_EQ(CountCommands("extflash_erase"), 2);
  // 3000 / 64 is 46 full chunks and a last one of 56 bytes.
  EXPECT_EQ(CountCommands("extflash_write"), 47);
  mcu.ClearLog();
  std::string back;
  ASSERT_TRUE(Read(false, back));
  EXPECT_EQ(back, text);
  // 46 full chunks, one of 56 text bytes, and the 48th starts erased.
  EXPECT_EQ(CountCommands("extflash_read"), 48);
  // The area starts at 0xFF1000 and 47 * 64 = 3008 = 0xBC0, which gives the address of the 48th
  // chunk.
  EXPECT_EQ(mcu.Commands().back(), "extflash_read 00ff1bc0 64");
}

// An area whose first byte is erased counts as having no text: the read fails after one chunk and
// leaves the caller's string as it was.
TEST_F(UserDataTest, ErasedAreaAndHighBytes) {
  std::string back = "old";
  EXPECT_FALSE(Read(true, back));
  EXPECT_EQ(CountCommands("extflash_read"), 1);
  EXPECT_EQ(back, "old");
  // The literal is split because 'd', 'e' and 'f' are hexadecimal digits and would otherwise be
  // taken into the \xa9 escape. The read succeeds but stops at the first byte above ASCII, so
  // "def" is not returned.
  mcu.WriteFlash(0xFF3000, Bytes("abc\xc3\xa9"
                                 "def"));
  ASSERT_TRUE(Read(true, back));
  EXPECT_EQ(back, "abc");
}

// The address is rounded down to its block, 0xFF3123 to 0xFF3000, and the number of blocks comes
// from the size alone. So 4096 bytes erase one block, and the text at 0xFF4000 survives although
// the unrounded range would reach into it.
TEST_F(UserDataTest, EraseCoversWholeBlocks) {
  UserDataProgrammer p;
  Fast(p);
  EXPECT_EQ(p.EraseExtFlash(0xFF3123, 4096), -1);  // no port yet
  ASSERT_TRUE(p.SerialPortOpen(kMcuVendorText, kMcuProductText));
  mcu.WriteFlash(0xFF3000, Bytes("xyz"));
  mcu.WriteFlash(0xFF4000, Bytes("keep"));
  EXPECT_EQ(p.EraseExtFlash(0xFF3123, 4096), 4096);
  EXPECT_EQ(mcu.Commands(), std::vector<std::string>{"extflash_erase 00ff3000"});
  EXPECT_EQ(mcu.ReadFlash(0xFF3000, 3), std::vector<uint8_t>(3, 0xFF));
  EXPECT_EQ(mcu.ReadFlash(0xFF4000, 4), Bytes("keep"));
  EXPECT_EQ(p.EraseExtFlash(0xFF1000, 8192), 8192);
  // A size of zero or less is no error: the result is 0 bytes erased, unlike the -1 for a missing
  // port.
  EXPECT_EQ(p.EraseExtFlash(0xFF1000, 0), 0);
  EXPECT_EQ(p.EraseExtFlash(0xFF1000, -5), 0);
  p.ClosePort();
}

TEST_F(UserDataTest, OversizedTextIsRefusedWhole) {
  ASSERT_TRUE(Write(true, "{\"a\":1}"));
  // Drops the commands of the successful write, so the log can show that the refused ones sent
  // nothing, not even the erase that would have destroyed the old text.
  mcu.ClearLog();
  EXPECT_FALSE(Write(true, Text(4097)));
  EXPECT_FALSE(Write(false, Text(8193)));
  EXPECT_FALSE(Write(true, ""));
  EXPECT_TRUE(mcu.Commands().empty());
  std::string back;
  ASSERT_TRUE(Read(true, back));
  EXPECT_EQ(back, "{\"a\":1}");
  // Exactly the area's size fits.
  EXPECT_TRUE(Write(true, Text(4096)));
}

// The 100-byte text goes out as two writes, 64 and 36 bytes, after an erase and a select. That
// fixes the answer counts: 2 stops at the first write, 4 at the read-back.
TEST_F(UserDataTest, FaultsFailTheWrite) {
  struct Case {
    const char* name;
    Faults faults;
    // Wait for a reply that never comes; 2 ms keeps the unanswered cases short, 500 ms leaves room
    // where replies are expected.
    int64_t readMs;
  } cases[] = {
      {"corrupted read-back", {.corruptReads = 1}, 500},
      {"read-back not hexadecimal", {.flashReadReply = std::string(128, 'g')}, 500},
      // Erase, select and two writes answered; the read-back gets nothing at all.
      {"missing read-back", {.answerCount = 4}, 2},
      {"write not answered", {.answerCount = 2}, 2},
      {"erase not answered", {.silent = true}, 2},
      {"garbage", {.garbageReply = "zz\r\n"}, 2},
  };
  for (const auto& c : cases) {
    SetFaults(c.faults);
    UserDataProgrammer p;
    Fast(p, c.readMs);
    std::string text = Text(100);
    EXPECT_FALSE(p.WriteUserData(true, reinterpret_cast<const uint8_t*>(text.data()), 100))
        << c.name;
    EXPECT_EQ(p.portHandle, nullptr) << c.name;  // closed in every case
    SetFaults({});
    // A real pause, not test time, lets late replies reach the port. The programmer has closed its
    // handle, so the port is opened once more just to flush them before the next case.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto port = OpenComPortByVidPid(kMcuVendorText, kMcuProductText)) port->Flush();
  }
}

// 200 bytes take four chunks, so the read breaks off at the second one. The 64 bytes already
// received are not handed out: `back` is still empty at the end.
TEST_F(UserDataTest, BrokenOffReadFails) {
  std::string text = Text(200);
  ASSERT_TRUE(Write(true, text));
  std::string back;
  SetFaults({.answerCount = 2});  // select and the first chunk, then silence
  EXPECT_FALSE(Read(true, back));
  // 128 characters are the right length for a 64-byte chunk, so it is the decoding that has to
  // refuse them.
  SetFaults({.flashReadReply = std::string(128, 'g')});
  EXPECT_FALSE(Read(true, back));  // a reply that is not hexadecimal ends the read, no crash
  EXPECT_TRUE(back.empty());
}

TEST_F(UserDataTest, FlashCallsWithoutPort) {
  UserDataProgrammer p;
  uint8_t buf[4];
  EXPECT_EQ(p.ReadExtFlash(0xFF3000, buf, 4), -1);
  EXPECT_EQ(p.WriteExtFlash(0xFF3000, buf, 4), -1);
  // Busy port: the area operations fail without touching the device.
  auto holder = OpenComPortByVidPid(kMcuVendorText, kMcuProductText);
  // `holder` keeps the port taken until the end of the test, so the programmers inside Read and
  // Write cannot open it.
  ASSERT_TRUE(holder);
  std::string back;
  EXPECT_FALSE(Read(true, back));
  EXPECT_FALSE(Write(true, "{}"));
  EXPECT_TRUE(mcu.Commands().empty());
}

class UserDataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLoggedLines();
    dir = MakeTempSubdir("userdata");
    // Every case starts without a registered user-data folder, whatever ran before it.
    auto key = platform::Registry::KeyFile("Software\\OrvelCorporation\\LumoraLink");
    ASSERT_TRUE(key);
    // Removing a file that does not exist is no error for std::filesystem::remove, so a first run
    // passes here too.
    std::filesystem::remove(*key);
  }
  std::string dir;
};

TEST_F(UserDataFileTest, SettingsFileRoundTrip) {
  ASSERT_TRUE(
      platform::Registry::SetString("Software\\OrvelCorporation\\LumoraLink", "UserDataPath", dir));
  std::wstring folder;
  ASSERT_TRUE(ReadUserDataPath(folder));
  // The folder comes back with a slash at its end, ready for a file name to be appended.
  EXPECT_EQ(folder, platform::Utf8ToWide(dir) + L"/");
  // The length is given because the text has a NUL inside: 7 characters of JSON, the NUL and
  // "tail" make 12. Without it the string would end after 7, and the test could not show that the
  // file keeps all bytes.
  std::string text("{\"x\":1}\0tail", 12);
  ASSERT_TRUE(UserDataUploaderToFile(text));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/Setting/config.json"));
  std::string back;
  ASSERT_TRUE(UserDataDownloaderFromFile(back));
  EXPECT_EQ(back, text);
  // Unlike the flash areas, the file accepts an empty text; it replaces the old content and reads
  // back as a success.
  ASSERT_TRUE(UserDataUploaderToFile(""));
  ASSERT_TRUE(UserDataDownloaderFromFile(back));
  EXPECT_EQ(back, "");
}

TEST_F(UserDataFileTest, UserDataPathMustBeAPlainString) {
  std::wstring folder;
  std::string back;
  EXPECT_FALSE(ReadUserDataPath(folder));
  EXPECT_FALSE(UserDataUploaderToFile("{}"));
  EXPECT_FALSE(UserDataDownloaderFromFile(back));
  EXPECT_EQ(CountLogged("[ERROR]", "Cannot Get UserDataPath."), 2);
  // `dir` is a usable folder, so only the type of the value can be the reason for the refusal; the
  // number below replaces the same value.
  ASSERT_TRUE(platform::Registry::SetExpandString("Software\\OrvelCorporation\\LumoraLink",
                                                  "UserDataPath", dir));
  EXPECT_FALSE(ReadUserDataPath(folder));
  ASSERT_TRUE(
      platform::Registry::SetDword("Software\\OrvelCorporation\\LumoraLink", "UserDataPath", 5));
  EXPECT_FALSE(ReadUserDataPath(folder));
}

TEST_F(UserDataFileTest, CreateDirectoryIfMissing) {
  EXPECT_TRUE(CreateDirectoryIfMissing(platform::Utf8ToWide(dir + "/a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/a/b/c"));
  EXPECT_TRUE(CreateDirectoryIfMissing(platform::Utf8ToWide(dir + "/a")));
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // next call looks at it.
  std::ofstream(dir + "/file") << "x";
  EXPECT_FALSE(CreateDirectoryIfMissing(platform::Utf8ToWide(dir + "/file")));
  // Counted before "Setting" is blocked below, so that failure cannot add to the number.
  EXPECT_EQ(CountLogged("[ERROR]", "The specified path exists but is not a directory."), 1);
  // "Setting" taken by a file: the settings file cannot be written.
  ASSERT_TRUE(
      platform::Registry::SetString("Software\\OrvelCorporation\\LumoraLink", "UserDataPath", dir));
  std::ofstream(dir + "/Setting") << "x";
  EXPECT_FALSE(UserDataUploaderToFile("{}"));
}

}  // namespace
}  // namespace orvel::test
