// The host's settings service and input bookkeeping.
#include <gtest/gtest.h>

#include <fstream>

#include "vrhost/host_settings.h"
#include "tests/common/test_env.h"
#include "vrhost/vr_host.h"

namespace orvel::vrhost {
namespace {

TEST(HostSettingsTest, DefaultsThenUserFileAndNeutralValues) {
  const std::string dir = orvel::test::MakeTempSubdir("settings");
  std::ofstream(dir + "/defaults.json") << R"({"driver_orvelhmd": {"renderWidth": 1440, "ipd": 0.063,
      "edid": "ABC", "on": true}, "steamvr": {"ipd": 0.064}})";
  std::ofstream(dir + "/user.json") << R"({"driver_orvelhmd": {"renderWidth": 2000}})";
  std::ofstream(dir + "/broken.json") << R"({"driver_orvelhmd": {"renderWidth": 1})";
  HostSettings s;
  std::string error;
  ASSERT_TRUE(s.LoadFile(dir + "/defaults.json", &error)) << error;
  ASSERT_TRUE(s.LoadFile(dir + "/user.json", &error)) << error;
  EXPECT_FALSE(s.LoadFile(dir + "/broken.json", &error));
  EXPECT_FALSE(s.LoadFile(dir + "/missing.json", &error));
  EXPECT_FALSE(s.LoadText(R"({"driver_orvelhmd": 3})", &error));

  vr::EVRSettingsError e = vr::VRSettingsError_None;
  EXPECT_EQ(s.GetInt32("driver_orvelhmd", "renderWidth", &e), 2000);
  EXPECT_EQ(e, vr::VRSettingsError_None);
  EXPECT_FLOAT_EQ(s.GetFloat("driver_orvelhmd", "ipd", &e), 0.063f);
  EXPECT_FLOAT_EQ(s.GetFloat("steamvr", "ipd", &e), 0.064f);
  EXPECT_TRUE(s.GetBool("driver_orvelhmd", "on", &e));
  char buf[3];
  s.GetString("driver_orvelhmd", "edid", buf, sizeof(buf), &e);
  EXPECT_STREQ(buf, "AB");

  EXPECT_EQ(s.GetInt32("driver_orvelhmd", "missing", &e), 0);
  EXPECT_EQ(e, vr::VRSettingsError_UnsetSettingHasNoDefault);
  EXPECT_EQ(s.GetInt32("driver_orvelhmd", "edid", &e), 0);
  EXPECT_EQ(e, vr::VRSettingsError_ReadFailed);
  s.GetString("driver_orvelhmd", "renderWidth", buf, sizeof(buf), &e);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(e, vr::VRSettingsError_ReadFailed);
}

TEST(VrHostTest, InputHandlesAndEventCounts) {
  VrHost host;
  vr::VRInputComponentHandle_t a = 0, b = 0;
  EXPECT_EQ(host.CreateBooleanComponent(1, "/input/a/click", &a), vr::VRInputError_None);
  EXPECT_EQ(host.CreateBooleanComponent(1, "/input/a/click", &b), vr::VRInputError_None);
  EXPECT_NE(a, b);
  EXPECT_NE(a, vr::k_ulInvalidInputComponentHandle);
  EXPECT_EQ(host.UpdateBooleanComponent(b, true, 0.0), vr::VRInputError_None);
  EXPECT_EQ(host.UpdateScalarComponent(b, 1.0f, 0.0), vr::VRInputError_InvalidHandle);
  EXPECT_EQ(host.UpdateBooleanComponent(999, true, 0.0), vr::VRInputError_InvalidHandle);

  vr::VREvent_Data_t data{};
  for (int i = 0; i < 5000; ++i) host.VendorSpecificEvent(0, vr::VREvent_DriverRequestedQuit, data, 0.0);
  EXPECT_EQ(host.VendorEvent(0, vr::VREvent_DriverRequestedQuit).count, 5000u);
  EXPECT_EQ(host.VendorEvent(1, vr::VREvent_DriverRequestedQuit).count, 0u);

  for (size_t i = 0; i < VrHost::kLogKeep + 10; ++i) host.Log("line\n");
  EXPECT_EQ(host.LogLines().size(), VrHost::kLogKeep);
  EXPECT_EQ(host.LogCount(), VrHost::kLogKeep + 10);
}

}  // namespace
}  // namespace orvel::vrhost
