// Host accessors: neutral values without a bus, field semantics, and two processes exchanging
// every field through the accessors, checked at the record's byte offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "shm_accessor_api.h"
#include "tests/bus/peer_process.h"
#include "tests/common/test_env.h"
#include "upgrade/orvelhmd_calc_per.h"

namespace {

// Checks the ol and bx accessor functions of the host library against a data bus in shared memory.
// Tests that need a bus create it with olSHMReaderOpen(true), take raw region bytes through
// Region, then either call a setter and inspect the bytes or plant bytes and call a getter. The
// last test hands one side of that exchange to the bus_peer program, whose name=value output
// ParseValues turns into a map. The bus instance and the upgrade progress outlive a single test,
// so the fixture resets both.
std::string Peer() { return orvel::test::TestProgram("bus_peer"); }

// Copies through memcpy because a field may be unaligned, like the float at byte 1 of the headset
// data region, where dereferencing a cast pointer would be undefined.
template <class T>
T At(const unsigned char* base, size_t offset) {
  T v;
  std::memcpy(&v, base + offset, sizeof(T));
  return v;
}
template <class T>
void Put(unsigned char* base, size_t offset, T v) {
  std::memcpy(base + offset, &v, sizeof(T));
}

// Splits at the first '=', so a value may itself contain one. Lines without '=' are dropped, and a
// repeated key keeps its last value.
std::map<std::string, std::string> ParseValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class AccessorTest : public ::testing::Test {
 protected:
  // The close result is ignored because a test may end with no bus open, which yields -1. Progress
  // goes back to -1 because a leftover 0 to 100 would make olSetUpgradeMode refuse in a later
  // test.
  void TearDown() override {
    olSHMReaderClose();
    orvel::upgrade::SetUpgradeProgress(-1);
  }
  // Needs an open bus, since the instance is null before a successful open and after a close.
  unsigned char* Region(eShmParam p) { return olSHMReader_GetInstance()->GetData(p); }
};

TEST_F(AccessorTest, NeutralValuesWithoutBus) {
  ASSERT_EQ(olSHMReader_GetInstance(), nullptr);
  EXPECT_EQ(olSHMReaderClose(), -1);
  // The neutral value differs by getter: some answer -1, others 0, which is also an ordinary field
  // value.
  EXPECT_EQ(olSHMGetHMDRunStatus(), -1);
  EXPECT_EQ(olSHMCheckHMDStatus(), -1);
  EXPECT_EQ(olSHMGetHMDRunMode(), -1);
  EXPECT_EQ(olLuminanceGetVolume(), -1);
  EXPECT_EQ(olGetTrackingQLevel(), 0);
  EXPECT_EQ(olUserHeightGetVolume(), -1);
  EXPECT_EQ(olTempLimitationGetVolume(), -1);
  EXPECT_EQ(olGetChapPlayAreaSize(), -1);
  EXPECT_EQ(olGetChapNumPolygon(), -1);
  EXPECT_EQ(olGetAudioPreview(), 0);
  EXPECT_EQ(olZCSystemResult(), -1);
  EXPECT_EQ(olSHMReaderZCHTGetResult(), -1);
  EXPECT_EQ(olZCGetControllerState(10), -1);
  sShmVersionBlock v = olHmdGetVersion();
  EXPECT_EQ(v.mcuVersion, 0);
  EXPECT_EQ(v.rightControllerVersion[2], 0);
  EXPECT_EQ(olGetUpgradeNotification(), 0);
  EXPECT_FALSE(olSetUpgradeMode(0));
  EXPECT_EQ(olGetUpgradeProgress(), 0);
  EXPECT_FALSE(olSetReconnectCableRequest(1));
  EXPECT_EQ(olGetReconnectCableRequest(), 0);
  EXPECT_EQ(olSetHmdDetachRequest(1), 0);
  EXPECT_EQ(olGetHmdDetachRequest(), 0);
  sShmHIDPackData imu;
  // The fill pattern tells an untouched struct from a zeroed one: without a bus the caller's
  // buffer must keep its contents.
  std::memset(&imu, 0x77, sizeof(imu));
  olSHMGetImuData(&imu);
  EXPECT_EQ(imu.worn, 0x77);
  // Setters without a bus do nothing and must not crash.
  olLuminanceSetVolume(3);
  olUserHeightSetVolume(3);
  olSetChapPlayAreaSize(3);
  olSetChapNumPolygon(3);
  olSetAudioPreview(1);
  olZCSystemRequest(1);
  olSHMReaderZCHTGetRequest(1);
  bxSHMCamImageForUnityBGRA(nullptr, nullptr);
  bxSHMCamImageRGBForUnityBGRA(nullptr);
}

TEST_F(AccessorTest, OpenKeepsTheExistingBusWhateverTheRole) {
  EXPECT_EQ(olSHMReaderOpen(false), 0);  // no server yet
  EXPECT_EQ(olSHMReader_GetInstance(), nullptr);
  ASSERT_EQ(olSHMReaderOpen(true), 1);
  SharedHMDDataBus* bus = olSHMReader_GetInstance();
  // Once a bus exists the role argument has no effect, and opens are not counted: the single close
  // below undoes both.
  EXPECT_EQ(olSHMReaderOpen(false), 1);
  EXPECT_EQ(olSHMReader_GetInstance(), bus);
  EXPECT_EQ(olSHMReaderClose(), 0);
  EXPECT_EQ(olSHMReader_GetInstance(), nullptr);
}

TEST_F(AccessorTest, ClampsFlagsAndRequests) {
  ASSERT_EQ(olSHMReaderOpen(true), 1);
  unsigned char* d = Region(eShmVrDriver);
  // Pairs of input and stored byte. Values above 5 become 5 and -3 becomes 1, yet 0 is stored as 0
  // and not raised to 1.
  const std::pair<int, int> luminance[] = {{-3, 1}, {9, 5}, {0, 0}, {3, 3}, {5, 5}, {6, 5}};
  for (auto [in, stored] : luminance) {
    olLuminanceSetVolume(in);
    EXPECT_EQ(d[21], stored) << in;
  }

  olSetChapNumPolygon(4);
  EXPECT_EQ(d[33], 1);
  EXPECT_EQ(At<int32_t>(d, 40), 4);
  // Cleared so that the next setter has to raise the changed flag itself.
  d[33] = 0;
  olSetChapPlayAreaSize(-7);  // no range check
  EXPECT_EQ(d[33], 1);
  EXPECT_EQ(olGetChapPlayAreaSize(), -7);

  d[0] = 10;
  EXPECT_EQ(olSHMCheckHMDStatus(), 0);
  d[0] = 1;
  EXPECT_EQ(olSHMCheckHMDStatus(), 1);

  EXPECT_EQ(olZCGetControllerState(16), 0);
  // 0xFE has every bit set except bit 0, so a result of 0 shows that the getter tests that bit
  // alone, not the whole byte.
  d[848] = 0xFE;
  EXPECT_EQ(olZCGetControllerState(30), 0);

  unsigned char* z = Region(eShmZcSystem);
  // A planted old result tells the two request calls apart: the first leaves it at -1, the second
  // resets it to 0. A caller polling for a nonzero result, as bus_peer's zc command does, depends
  // on that reset.
  Put<int32_t>(z, 4, -1);
  olSHMReaderZCHTGetRequest(5);
  EXPECT_EQ(At<int32_t>(z, 0), 5);
  EXPECT_EQ(At<int32_t>(z, 4), -1);
  olZCSystemRequest(2);
  EXPECT_EQ(At<int32_t>(z, 0), 2);
  EXPECT_EQ(At<int32_t>(z, 4), 0);

  EXPECT_EQ(olSetHmdDetachRequest(1), 1);
  EXPECT_EQ(d[922], 1);
}

TEST_F(AccessorTest, UpgradeModeRequestsAndRefusals) {
  ASSERT_EQ(olSHMReaderOpen(true), 1);
  unsigned char* d = Region(eShmVrDriver);
  struct Case {
    int ownProgress;
    int mode;
    bool accepted;
    uint8_t request;
  };
  // Progress from 0 to 100 refuses the request, while -1 and 101 let it through. Modes 0, 1 and 2
  // are stored as 1, 2 and 3; the unknown mode 7 is still accepted but stores 0.
  const Case cases[] = {
      {-1, 1, true, 2},  {-1, 0, true, 1}, {101, 2, true, 3},  {-1, 7, true, 0},
      {50, 1, false, 0}, {0, 0, false, 0}, {100, 0, false, 0},
  };
  for (const Case& c : cases) {
    orvel::upgrade::SetUpgradeProgress(c.ownProgress);
    d[1] = 0;
    // 77 is a marker: an accepted request resets it to 0, and a refused one must leave it and the
    // two bytes around it as planted.
    Put<int32_t>(d, 16, 77);
    d[922] = 0;
    EXPECT_EQ(olSetUpgradeMode(c.mode), c.accepted) << c.ownProgress << " " << c.mode;
    EXPECT_EQ(d[1], c.request);
    EXPECT_EQ(At<int32_t>(d, 16), c.accepted ? 0 : 77);
    EXPECT_EQ(d[922], c.accepted ? 1 : 0);
  }
}

TEST_F(AccessorTest, BuildVersionAndWideConversion) {
  char buf[32];
  std::memset(buf, 'x', sizeof(buf));
  // The version has 23 characters, so 24 is the smallest size that also holds the terminator. A
  // smaller buffer is left unwritten.
  EXPECT_EQ(olGetBuildVersion(buf, 23), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(olGetBuildVersion(buf, 24), 1);
  EXPECT_EQ(std::strlen(buf), 23u);
  EXPECT_EQ(std::string(buf, 3), "LL ");
  EXPECT_EQ(buf[24], 'x');

  wchar_t wbuf[32];
  // The size counts wide characters, not bytes.
  EXPECT_EQ(olGetBuildVersionW(wbuf, 23), 0);
  ASSERT_EQ(olGetBuildVersionW(wbuf, 24), 1);
  EXPECT_EQ(std::wcslen(wbuf), 23u);
  EXPECT_EQ(wbuf[0], L'L');

  EXPECT_EQ(olWtrting2String(L""), std::string(1, '\0'));
  // The converted string includes the terminator, so one two-byte character gives three bytes. The
  // explicit length keeps the literal from ending at its NUL.
  EXPECT_EQ(olWtrting2String(L"\x00e9"), std::string("\xc3\xa9\0", 3));
}

TEST_F(AccessorTest, TwoProcessesExchangeEveryField) {
  ASSERT_EQ(olSHMReaderOpen(true), 1);
  unsigned char* d = Region(eShmVrDriver);
  unsigned char* z = Region(eShmZcSystem);
  // Nonzero values are planted here and in the progress field so that the zeros found later must
  // come from the writer.
  Put<int32_t>(z, 4, -1);
  Put<int32_t>(d, 16, 55);

  // Another host sets every settable field; the raw bytes sit at the record's offsets.
  orvel::test::PeerProcess writer;
  ASSERT_TRUE(writer.Start(Peer(), {"write"}));
  // Waiting first means the writer has finished before the bytes are read. Exit code 0 also shows
  // that its upgrade request was not refused, which would give 3.
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(d[1], 1);                  // request: headset update
  EXPECT_EQ(At<int32_t>(d, 16), 0);    // upgradeProgress
  EXPECT_EQ(d[21], 4);                 // luminance
  EXPECT_EQ(d[24], 1);                 // audioPreview
  EXPECT_EQ(d[26], 177);               // userHeight
  EXPECT_EQ(d[33], 1);                 // chaperoneChanged
  EXPECT_EQ(At<int32_t>(d, 36), 150);  // chapPlayAreaSize
  EXPECT_EQ(At<int32_t>(d, 40), 100);  // chapNumPolygon
  EXPECT_EQ(d[921], 1);                // reconnectCableRequest
  EXPECT_EQ(d[922], 1);                // hmdDetachRequest
  EXPECT_EQ(At<int32_t>(z, 0), 3);     // request
  EXPECT_EQ(At<int32_t>(z, 4), 0);     // result

  // The server's fields, written raw, read back through the other host's accessors.
  d[0] = 4;
  d[1] = 2;
  d[12] = 0x13;
  Put<int32_t>(d, 16, 42);
  d[25] = 1;
  d[27] = 5;
  // Eighteen words fill bytes 48 to 119 with distinct values from 1 to 52, so a swapped or shifted
  // word shows up.
  for (int i = 0; i < 18; ++i) Put<int32_t>(d, 48 + 4 * size_t(i), i * 3 + 1);
  d[672] = 1;  // chargingLeft
  d[673] = 0;
  d[674] = 1;  // connectedLeft
  d[675] = 1;
  d[676] = 1;  // pairedLeft
  d[677] = 0;
  d[848] = 0x03;
  d[849] = 0x02;
  d[854] = 0x85;
  d[855] = 0x33;
  // The writer left this at 1; lowering it proves the reader sees the current byte.
  d[921] = 0;
  Put<int32_t>(z, 4, -1);
  unsigned char* imu = Region(eShmHmdData);
  imu[0] = 1;
  Put<float>(imu, 1, 1.5f);
  // 0x30002 is 3 * 65536 + 2, printed as 196610 by the reader.
  Put<uint32_t>(imu, 28, 0x30002);

  orvel::test::PeerProcess reader;
  ASSERT_TRUE(reader.Start(Peer(), {"read"}));
  auto v = ParseValues(reader.ReadAll());
  EXPECT_EQ(reader.Wait(), 0);
  // Mixes fields left by the writer, such as luminance 4, with bytes planted above: 0x85 reads as
  // 133, 0x33 as 51 and 0x13 as 19.
  const std::map<std::string, std::string> expected = {
      {"runStatus", "4"},        {"checkStatus", "1"},
      {"runMode", "2"},          {"luminance", "4"},
      {"trackingQ", "1"},        {"userHeight", "177"},
      {"tempLimitation", "5"},   {"chapPlayAreaSize", "150"},
      {"chapNumPolygon", "100"}, {"audioPreview", "1"},
      {"zcResult", "-1"},        {"zcResult2", "-1"},
      {"state10", "1"},          {"state11", "0"},
      {"state12", "133"},        {"state13", "51"},
      {"state14", "1"},          {"state15", "0"},
      {"state16", "0"},          {"state18", "1"},
      {"state19", "1"},          {"state30", "1"},
      {"state31", "0"},          {"notification", "19"},
      {"progress", "42"},        {"reconnect", "0"},
      {"detach", "1"},           {"imuWorn", "1"},
      {"imuGyro0", "1.5"},       {"imuThermal", "196610"},
  };
  // A key missing from the output becomes an empty string through operator[], so it fails here
  // under its own name.
  for (const auto& [key, value] : expected) EXPECT_EQ(v[key], value) << key;
  for (int i = 0; i < 18; ++i)
    EXPECT_EQ(v["version" + std::to_string(i)], std::to_string(i * 3 + 1));
}

}  // namespace
