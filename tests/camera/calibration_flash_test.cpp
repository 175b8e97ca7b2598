// Calibration in the headset flash, against the simulated MCU on a pseudo-terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "camera/camera_api.h"
#include "orvelhmd_setting.h"
#include "sim/fake_sysfs.h"
#include "sim/pty_device.h"
#include "sim/sim_mcu.h"
#include "tests/common/test_env.h"

namespace {

constexpr uint32_t kCalibrationArea = 0xFF1000;

class CalibrationFlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = orvel::test::MakeTempSubdir("work");
    ASSERT_EQ(chdir(work_.c_str()), 0);
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(orvel::test::MakeTempSubdir("sysfs"));
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
    pty_ = std::make_unique<orvel::sim::PtyDevice>(mcu_);
    std::string error;
    ASSERT_TRUE(pty_->Start(&error)) << error;
    sysfs_->AddNode("tty", "ttyACM0", pty_->SlavePath(), 0x7C3A, 0x9FED);
  }
  void TearDown() override {
    bxClose();
    pty_->Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
  }
  std::string FlashText(size_t size) {
    const auto bytes = mcu_.ReadFlash(kCalibrationArea, size);
    return std::string(bytes.begin(), bytes.end());
  }
  static OLHMD::OrvelHMDSetting Distinct(const std::string& id) {
    OLHMD::OrvelHMDSetting s;
    s.DeviceID = "Lumora R7";
    s.CalibrationID = id;
    s.LeftCameraInstric.at<double>(0, 0) = 251.25;
    s.P2.at<double>(0, 3) = -64;
    s.FPRight = 1.75f;
    return s;
  }

  std::string work_;
  orvel::sim::McuModel mcu_;
  std::unique_ptr<orvel::sim::PtyDevice> pty_;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
};

TEST_F(CalibrationFlashTest, RoundTripFileFlashFile) {
  // A file, written to the flash through the camera export (one area write, verified).
  const OLHMD::OrvelHMDSetting original = Distinct("LL flash");
  const std::string text = original.ToJson();
  { std::ofstream("source.json", std::ios::binary) << text; }
  ASSERT_EQ(bxOpen(0, 0), 1);
  ASSERT_TRUE(bxOrvelHMDCalibParamSaveFromFile("source.json"));
  EXPECT_EQ(FlashText(text.size()), text);
  EXPECT_EQ(mcu_.ReadFlash(kCalibrationArea + static_cast<uint32_t>(text.size()), 1)[0], 0xFF);

  // Read back from the flash, which wins over a file in the working folder, and saved to a file.
  Distinct("LL file").WriteConfig(true);
  OLHMD::OrvelHMDSetting fromFlash;
  ASSERT_TRUE(fromFlash.ReadConfig(false));
  EXPECT_EQ(fromFlash.CalibrationID, "LL flash");
  EXPECT_EQ(fromFlash.DeviceID, "Lumora R7");
  EXPECT_EQ(fromFlash.LeftCameraInstric.at<double>(0, 0), 251.25);
  EXPECT_EQ(fromFlash.P2.at<double>(0, 3), -64);
  EXPECT_FLOAT_EQ(fromFlash.FPRight, 1.75f);
  ASSERT_TRUE(fromFlash.WriteConfig(true));
  std::ifstream in("orvelhmd_conf.json", std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, text);
}

TEST_F(CalibrationFlashTest, UnusableFlashFallsBackToFileThenDefaults) {
  Distinct("LL file").WriteConfig(true);
  struct Case {
    const char* what;
    std::string flash;  // stored text ("" leaves the area erased)
    int flashReads;     // passes over the area before the file is taken
  };
  // A read that finds the area erased or a text that does not parse is tried three times; a
  // document that parsed but is incomplete is not read again: the file is next.
  const Case cases[] = {{"erased", "", 3},
                        {"not JSON", "{\"CalibrationID\": [1, 2", 3},
                        {"only CalibrationID", "{\"CalibrationID\":\"LL partial\"}", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> area(8192, 0xFF);
    std::copy(c.flash.begin(), c.flash.end(), area.begin());
    mcu_.WriteFlash(kCalibrationArea, area);
    mcu_.ClearLog();
    OLHMD::OrvelHMDSetting s;
    ASSERT_TRUE(s.ReadConfig(false));
    EXPECT_EQ(s.CalibrationID, "LL file");
    const auto commands = mcu_.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "extflash_select 0"), c.flashReads);
  }
  // Nothing usable anywhere: the defaults stay.
  std::remove((work_ + "/orvelhmd_conf.json").c_str());
  OLHMD::OrvelHMDSetting none;
  EXPECT_FALSE(none.ReadConfig(false));
  EXPECT_EQ(none.CalibrationID, "Unknown Version");
}

}  // namespace
