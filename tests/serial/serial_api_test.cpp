// The runtime library's MCU and property settings exports against the simulated MCU, over a real
// pseudo-terminal and in real time (every acknowledged command waits out the port's read time-out).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/registry.h"
#include "platform/utf.h"
#include "serial/orvelhmd_serial_api.h"
#include "tests/serial/mcu_fixture.h"

namespace orvel::test {
namespace {

class SerialApiTest : public McuFixture {
 protected:
  void TearDown() override {
    olCommanderClose();
    McuFixture::TearDown();
  }
};

TEST(SerialApiNoDevice, WrappersWithoutPortObject) {
  EXPECT_EQ(olCommanderClose(), 0);
  EXPECT_FALSE(olCmdSetParamInt(1, 1));
  EXPECT_EQ(olCmdGetParamInt(0), -1);
  float values[16];
  EXPECT_EQ(olCmdGetParamFloatArray(10, values), -1);
  auto root = MakeTempSubdir("sysfs");
  setenv("ORVEL_SYSFS_ROOT", root.c_str(), 1);
  EXPECT_FALSE(olSerialDeviceSearch());
  EXPECT_EQ(olCommanderOpen(), 0);
  // The receiver alone also counts as present.
  sim::FakeSysfs sysfs(root);
  sysfs.AddNode("tty", "ttyACM3", "/nonexistent/receiver", 0x1915, 0x5210);
  EXPECT_TRUE(olSerialDeviceSearch());
  EXPECT_EQ(olCommanderOpen(), 0);
  EXPECT_EQ(olCommanderClose(), 0);
  // A flash read without a port reports failure and copies nothing.
  char buffer[8] = "keep";
  EXPECT_EQ(olGetPropertyDataFromFlush(buffer, 8), 0);
  EXPECT_STREQ(buffer, "keep");
  unsetenv("ORVEL_SYSFS_ROOT");
}

TEST_F(SerialApiTest, DisplayAndPowerCommands) {
  EXPECT_TRUE(olSerialDeviceSearch());
  ASSERT_EQ(olCommanderOpen(), 1);
  EXPECT_EQ(olCmdGetParamInt(0), 3);
  EXPECT_TRUE(olCmdSetParamInt(0, 4));
  EXPECT_EQ(olCmdGetParamInt(0), 4);
  EXPECT_TRUE(olCmdSetParamInt(1, 1));
  EXPECT_TRUE(olCmdSetParamInt(2, 0));
  EXPECT_TRUE(olCmdSetParamInt(3, 1));
  EXPECT_TRUE(olCmdSetParamInt(4, 0));
  EXPECT_TRUE(olCmdSetParamInt(5, 1));
  EXPECT_TRUE(olCmdSetParamInt(6, 1));
  EXPECT_TRUE(olCmdSetParamInt(15, 0));
  EXPECT_FALSE(olCmdSetParamInt(12, 0));
  EXPECT_EQ(olCmdGetParamInt(14), 1);
  EXPECT_EQ(
      mcu.RawBytes(),
      "set_backlight 4\rdc_mirror\rprox_disable\rstereocamera_power on\rthroughcamera_power off\r"
      "display_power on\rconnect_host 1\rdc_second_stage\rdc_dp_ready\r");
  EXPECT_EQ(olCommanderClose(), 1);
  EXPECT_FALSE(olCmdSetParamInt(1, 1));
}

// A device-change search may come at any moment, also while the run opens, uses or closes the
// port: it never replaces the object of an open port, so commands keep reaching the MCU.
TEST_F(SerialApiTest, DeviceSearchBesideOpenCommandsAndClose) {
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop.load()) olSerialDeviceSearch();
  });
  for (int i = 0; i < 10 && !HasFailure(); ++i) {
    EXPECT_EQ(olCommanderOpen(), 1) << i;
    EXPECT_EQ(olCmdGetParamInt(0), 3) << i;
    EXPECT_EQ(olCommanderClose(), 1) << i;
  }
  stop.store(true);
  watcher.join();
}

TEST_F(SerialApiTest, ImuVersionsAndReset) {
  ASSERT_EQ(olCommanderOpen(), 1);
  EXPECT_TRUE(olCmdSetParamInt(7, 1));
  EXPECT_TRUE(olCmdSetParamInt(9, 0));
  float values[16] = {};
  EXPECT_EQ(olCmdGetParamFloatArray(13, values), 16);
  EXPECT_FLOAT_EQ(values[15], mcu.WithLock([&] { return mcu.imuCurves[3][15]; }));
  EXPECT_EQ(olCmdGetParamFloatArray(3, values), -1);
  EXPECT_TRUE(olCmdSetParamInt(16, 1207));
  EXPECT_EQ(olCmdGetParamInt(16), 1207);
  EXPECT_EQ(olCmdGetParamInt(17), 2104);
  EXPECT_EQ(mcu.RawBytes(),
            "rf_enable 1\rimu_disable\rimu_getcrcv4\rstecam_setfwver "
            "1207\rstecam_getfwver\rrgbcam_getfwver\r");
}

TEST_F(SerialApiTest, Sysreset) {
  ASSERT_EQ(olCommanderOpen(), 1);
  EXPECT_TRUE(olCmdSetParamInt(8, 0));  // waits the MCU's 10 s restart
  EXPECT_EQ(mcu.WithLock([&] { return mcu.resets; }), 1);
  EXPECT_FALSE(olCmdSetParamInt(1, 1));  // the port went with the restart
}

TEST_F(SerialApiTest, PropertySettingsInFlash) {
  std::string text = R"({"luminance":2,"height":1.75,"chaperone":[1.0,2.0]})";
  ASSERT_EQ(olSetPropertyDataToFlush(text.data(), int(text.size())), 1);
  EXPECT_EQ(mcu.ReadFlash(0xFF3000, text.size()), std::vector<uint8_t>(text.begin(), text.end()));
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  ASSERT_EQ(olGetPropertyDataFromFlush(buffer, 10), 1);
  EXPECT_EQ(std::string(buffer, 10), text.substr(0, 10));
  EXPECT_EQ(buffer[10], '#');  // no terminator added

  mcu.ClearLog();
  EXPECT_EQ(olSetPropertyDataToFlush(text.data(), 0), 0);
  EXPECT_EQ(olSetPropertyDataToFlush(text.data(), -1), 0);
  std::string big(4097, 'x');
  EXPECT_EQ(olSetPropertyDataToFlush(big.data(), int(big.size())), 0);
  EXPECT_EQ(olGetPropertyDataFromFlush(buffer, -1), 0);
  EXPECT_EQ(mcu.RawBytes(), "");
  // The command channel holds the port: the flash calls fail rather than share it.
  ASSERT_EQ(olCommanderOpen(), 1);
  EXPECT_EQ(olGetPropertyDataFromFlush(buffer, 10), 0);
  EXPECT_EQ(olSetPropertyDataToFlush(text.data(), int(text.size())), 0);
}

TEST(SerialApiFiles, PropertySettingsFile) {
  char buffer[64];
  EXPECT_EQ(olSetPropertyDataToFile("{}", 2), 0);  // no user-data folder registered
  EXPECT_EQ(olGetPropertyDataFromFile(buffer, 64), 0);
  std::wstring path;
  EXPECT_EQ(olGetUserDataPath(path), 0);

  std::string dir = MakeTempSubdir("userdata");
  ASSERT_TRUE(
      platform::Registry::SetString("Software\\OrvelCorporation\\LumoraLink", "UserDataPath", dir));
  ASSERT_EQ(olGetUserDataPath(path), 1);
  EXPECT_EQ(path, platform::Utf8ToWide(dir) + L"/");
  std::string text = R"({"luminance":3})";
  ASSERT_EQ(olSetPropertyDataToFile(text.data(), int(text.size())), 1);
  std::memset(buffer, '#', sizeof buffer);
  ASSERT_EQ(olGetPropertyDataFromFile(buffer, 64), 1);
  EXPECT_EQ(std::string(buffer, text.size()), text);
  EXPECT_EQ(buffer[text.size()], '#');
  ASSERT_EQ(olGetPropertyDataFromFile(buffer, 4), 1);
  EXPECT_EQ(olGetPropertyDataFromFile(buffer, -4), 0);
  EXPECT_EQ(olSetPropertyDataToFile(text.data(), -4), 0);
  EXPECT_EQ(olCreateDirectory(platform::Utf8ToWide(dir + "/Log")), 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/Log"));
}

}  // namespace
}  // namespace orvel::test
