// The host's settings service and input bookkeeping.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

// orvel-vrhost's change lines of inputs and properties: the first value and each change, not
// the repeats; a haptic event for each haptic component, aimed at it.
TEST(VrHostTest, ChangeLinesAndHapticsToEveryHapticComponent) {
  struct Device : vr::ITrackedDeviceServerDriver {
    vr::EVRInitError Activate(uint32_t) override { return vr::VRInitError_None; }
    void Deactivate() override {}
    void EnterStandby() override {}
    void* GetComponent(const char*) override { return nullptr; }
    void DebugRequest(const char*, char* response, uint32_t size) override {
      if (size) response[0] = 0;
    }
    vr::DriverPose_t GetPose() override { return {}; }
  } left, right;
  VrHost host;
  std::vector<std::string> lines;
  host.SetInputChangeEcho([&](const std::string& line) { lines.push_back(line); });
  ASSERT_TRUE(host.TrackedDeviceAdded("L", vr::TrackedDeviceClass_Controller, &left));
  ASSERT_TRUE(host.TrackedDeviceAdded("R", vr::TrackedDeviceClass_Controller, &right));
  vr::VRInputComponentHandle_t click = 0, value = 0, hapticL = 0, hapticR = 0;
  host.CreateBooleanComponent(1, "/input/x/click", &click);
  host.CreateScalarComponent(2, "/input/trigger/value", &value, vr::VRScalarType_Absolute,
                             vr::VRScalarUnits_NormalizedOneSided);
  host.CreateHapticComponent(1, "/output/haptic", &hapticL);
  host.CreateHapticComponent(2, "/output/haptic", &hapticR);
  for (bool v : {false, false, true, true, false}) host.UpdateBooleanComponent(click, v, 0.0);
  for (float v : {0.5f, 0.5f, 1.0f}) host.UpdateScalarComponent(value, v, 0.0);
  EXPECT_EQ(lines, (std::vector<std::string>{"change L /input/x/click=0", "change L /input/x/click=1",
                                             "change L /input/x/click=0", "change R /input/trigger/value=0.500",
                                             "change R /input/trigger/value=1.000"}));

  lines.clear();
  for (float battery : {0.5f, 0.5f, 0.4f}) {
    vr::PropertyWrite_t w{};
    w.prop = vr::Prop_DeviceBatteryPercentage_Float;
    w.writeType = vr::PropertyWrite_Set;
    w.pvBuffer = &battery;
    w.unBufferSize = sizeof(battery);
    w.unTag = vr::k_unFloatPropertyTag;
    EXPECT_EQ(host.WritePropertyBatch(2, &w, 1), vr::TrackedProp_Success);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"change R property 1012=0.5", "change R property 1012=0.4"}));

  EXPECT_EQ(host.PushHapticToAll(0.1f, 160.0f, 0.8f), (std::vector<std::string>{"L", "R"}));
  vr::VREvent_t e{};
  for (auto [handle, device] : {std::pair{hapticL, 0u}, std::pair{hapticR, 1u}}) {
    ASSERT_TRUE(host.PollNextEvent(&e, sizeof(e)));
    EXPECT_EQ(e.eventType, uint32_t(vr::VREvent_Input_HapticVibration));
    EXPECT_EQ(e.trackedDeviceIndex, device);
    EXPECT_EQ(e.data.hapticVibration.componentHandle, handle);
    EXPECT_EQ(e.data.hapticVibration.containerHandle, device + 1);
    EXPECT_FLOAT_EQ(e.data.hapticVibration.fDurationSeconds, 0.1f);
    EXPECT_FLOAT_EQ(e.data.hapticVibration.fFrequency, 160.0f);
    EXPECT_FLOAT_EQ(e.data.hapticVibration.fAmplitude, 0.8f);
  }
  EXPECT_FALSE(host.PollNextEvent(&e, sizeof(e)));
}

}  // namespace
}  // namespace orvel::vrhost
