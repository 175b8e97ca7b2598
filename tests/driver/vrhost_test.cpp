// The host's settings service and input bookkeeping.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/test_env.h"
#include "vrhost/host_settings.h"
#include "vrhost/vr_host.h"

namespace orvel::vrhost {
namespace {

TEST(HostSettingsTest, DefaultsThenUserFileAndNeutralValues) {
  const std::string dir = orvel::test::MakeTempSubdir("settings");
  std::ofstream(dir + "/defaults.json")
      << R"({"driver_orvelhmd": {"renderWidth": 1440, "ipd": 0.063,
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

// The setters write the store the getters read; removal; every error pointer is written; the
// error names; null section or key.
TEST(HostSettingsTest, SettersRemovalAndErrorNames) {
  HostSettings s;
  vr::EVRSettingsError e = vr::VRSettingsError_IPCFailed;
  s.SetBool("a", "b", true, &e);
  EXPECT_EQ(e, vr::VRSettingsError_None);
  s.SetInt32("a", "i", -7, nullptr);
  s.SetFloat("a", "f", 0.25f, nullptr);
  s.SetString("b", "s", "text", nullptr);
  EXPECT_TRUE(s.GetBool("a", "b", &e));
  EXPECT_EQ(s.GetInt32("a", "i", &e), -7);
  EXPECT_FLOAT_EQ(s.GetFloat("a", "f", &e), 0.25f);
  char buf[16];
  s.GetString("b", "s", buf, sizeof(buf), &e);
  EXPECT_STREQ(buf, "text");
  EXPECT_EQ(e, vr::VRSettingsError_None);

  s.SetFloat("a", "f", std::numeric_limits<float>::infinity(), &e);
  EXPECT_EQ(e, vr::VRSettingsError_WriteFailed);
  EXPECT_FLOAT_EQ(s.GetFloat("a", "f", nullptr), 0.25f);
  s.SetString(nullptr, "s", "x", &e);
  EXPECT_EQ(e, vr::VRSettingsError_WriteFailed);
  s.SetString("b", "s", nullptr, &e);
  EXPECT_EQ(e, vr::VRSettingsError_WriteFailed);
  EXPECT_FALSE(s.GetBool(nullptr, "b", &e));
  EXPECT_EQ(e, vr::VRSettingsError_UnsetSettingHasNoDefault);

  s.RemoveKeyInSection("a", "i", &e);
  EXPECT_EQ(e, vr::VRSettingsError_None);
  EXPECT_EQ(s.GetInt32("a", "i", &e), 0);
  EXPECT_EQ(e, vr::VRSettingsError_UnsetSettingHasNoDefault);
  EXPECT_TRUE(s.GetBool("a", "b", nullptr));
  s.RemoveSection("a", &e);
  EXPECT_FALSE(s.GetBool("a", "b", &e));
  EXPECT_EQ(e, vr::VRSettingsError_UnsetSettingHasNoDefault);

  EXPECT_STREQ(s.GetSettingsErrorNameFromEnum(vr::VRSettingsError_ReadFailed),
               "VRSettingsError_ReadFailed");
  EXPECT_STREQ(s.GetSettingsErrorNameFromEnum(vr::EVRSettingsError(77)), "Unknown settings error");
}

// Property reads give back what was written, with the size a short buffer needs; raw poses are
// the sent poses in the world; the exiting flag and the display geometry are kept.
TEST(VrHostTest, PropertyReadsRawPosesAndDisplay) {
  struct Device final : vr::ITrackedDeviceServerDriver {
    vr::EVRInitError Activate(uint32_t) override { return vr::VRInitError_None; }
    void Deactivate() override {}
    void EnterStandby() override {}
    void* GetComponent(const char*) override { return nullptr; }
    void DebugRequest(const char*, char*, uint32_t) override {}
    vr::DriverPose_t GetPose() override { return {}; }
  } device;
  VrHost host;
  ASSERT_TRUE(host.TrackedDeviceAdded("D", vr::TrackedDeviceClass_Controller, &device));
  const vr::PropertyContainerHandle_t c = host.TrackedDeviceToPropertyContainer(0);
  EXPECT_EQ(c, 1u);
  EXPECT_EQ(host.TrackedDeviceToPropertyContainer(1), vr::k_ulInvalidPropertyContainer);

  const char model[] = "model";
  vr::PropertyWrite_t w{};
  w.prop = vr::Prop_ModelNumber_String;
  w.writeType = vr::PropertyWrite_Set;
  w.pvBuffer = const_cast<char*>(model);
  w.unBufferSize = sizeof(model);
  w.unTag = vr::k_unStringPropertyTag;
  ASSERT_EQ(host.WritePropertyBatch(c, &w, 1), vr::TrackedProp_Success);

  char big[16] = {}, small[2] = {};
  vr::PropertyRead_t reads[3]{};
  reads[0].prop = vr::Prop_ModelNumber_String;
  reads[0].pvBuffer = big;
  reads[0].unBufferSize = sizeof(big);
  reads[1].prop = vr::Prop_ModelNumber_String;
  reads[1].pvBuffer = small;
  reads[1].unBufferSize = sizeof(small);
  reads[2].prop = vr::Prop_SerialNumber_String;
  EXPECT_EQ(host.ReadPropertyBatch(c, reads, 3), vr::TrackedProp_Success);
  EXPECT_EQ(reads[0].eError, vr::TrackedProp_Success);
  EXPECT_STREQ(big, "model");
  EXPECT_EQ(reads[0].unTag, vr::k_unStringPropertyTag);
  EXPECT_EQ(reads[1].eError, vr::TrackedProp_BufferTooSmall);
  EXPECT_EQ(reads[1].unRequiredBufferSize, sizeof(model));
  EXPECT_EQ(reads[2].eError, vr::TrackedProp_UnknownProperty);
  EXPECT_EQ(host.ReadPropertyBatch(0, reads, 1), vr::TrackedProp_InvalidDevice);
  EXPECT_EQ(host.ReadPropertyBatch(7, reads, 1), vr::TrackedProp_InvalidDevice);
  EXPECT_STREQ(host.GetPropErrorNameFromEnum(vr::TrackedProp_InvalidDevice),
               "TrackedProp_InvalidDevice");

  // World from driver: a quarter turn about y and 1 m up; the device 2 m ahead in the driver's
  // frame, turned a quarter about y itself.
  const double s = std::sqrt(0.5);
  vr::DriverPose_t p{};
  p.qWorldFromDriverRotation = {s, 0, s, 0};
  p.vecWorldFromDriverTranslation[1] = 1.0;
  p.qDriverFromHeadRotation = {1, 0, 0, 0};
  p.qRotation = {s, 0, s, 0};
  p.vecPosition[2] = -2.0;
  p.vecVelocity[2] = -1.0;
  p.result = vr::TrackingResult_Running_OK;
  p.poseIsValid = true;
  p.deviceIsConnected = true;
  host.TrackedDevicePoseUpdated(0, p, sizeof(p));
  vr::TrackedDevicePose_t raw[2];
  host.GetRawTrackedDevicePoses(0.0f, raw, 2);
  const auto& m = raw[0].mDeviceToAbsoluteTracking.m;
  EXPECT_NEAR(m[0][3], -2.0f, 1e-6f);  // (0, 0, -2) turned a quarter about y is (-2, 0, 0)
  EXPECT_NEAR(m[1][3], 1.0f, 1e-6f);
  EXPECT_NEAR(m[2][3], 0.0f, 1e-6f);
  EXPECT_NEAR(m[0][0], -1.0f, 1e-6f);  // a half turn about y in all
  EXPECT_NEAR(m[2][2], -1.0f, 1e-6f);
  EXPECT_NEAR(raw[0].vVelocity.v[0], -1.0f, 1e-6f);
  EXPECT_TRUE(raw[0].bPoseIsValid);
  EXPECT_TRUE(raw[0].bDeviceIsConnected);
  EXPECT_EQ(raw[0].eTrackingResult, vr::TrackingResult_Running_OK);
  EXPECT_FALSE(raw[1].bDeviceIsConnected);
  EXPECT_FALSE(raw[1].bPoseIsValid);

  EXPECT_FALSE(host.IsExiting());
  host.SetExiting(true);
  EXPECT_TRUE(host.IsExiting());
  EXPECT_EQ(host.IsExitingCount(), 2u);
  EXPECT_EQ(host.GetFrameTimings(nullptr, 4), 0u);
  host.SetRecommendedRenderTargetSize(0, 1440, 1600);
  host.SetDisplayProjectionRaw(0, vr::HmdRect2_t{{-1, 1}, {1, -1}},
                               vr::HmdRect2_t{{-2, 2}, {2, -2}});
  const DisplayEntry d = host.Display(0);
  EXPECT_EQ(d.renderWidth, 1440u);
  EXPECT_EQ(d.renderTargetCalls, 1u);
  EXPECT_FLOAT_EQ(d.projection[1].vTopLeft.v[0], -2.0f);
  host.RequestRestart("why", nullptr, "", "/");
  ASSERT_EQ(host.Restarts().size(), 1u);
  EXPECT_EQ(host.Restarts()[0].reason, "why");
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
  for (int i = 0; i < 5000; ++i)
    host.VendorSpecificEvent(0, vr::VREvent_DriverRequestedQuit, data, 0.0);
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
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "change L /input/x/click=0", "change L /input/x/click=1",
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
  EXPECT_EQ(lines,
            (std::vector<std::string>{"change R property 1012=0.5", "change R property 1012=0.4"}));

  EXPECT_EQ(host.PushHapticToAll(0.1f, 160.0f, 0.8f), (std::vector<std::string>{"L", "R"}));
  vr::VREvent_t e{};
  for (auto [handle, device] : {std::pair{hapticL, 0u}, std::pair{hapticR, 1u}}) {
    ASSERT_TRUE(host.PollNextEvent(&e, sizeof(e)));
    EXPECT_EQ(e.eventType, uint32_t(vr::VREvent_Input_HapticVibration));
    EXPECT_EQ(e.trackedDeviceIndex, device);
    const vr::VREvent_HapticVibration_t h = e.data.hapticVibration;  // the event is packed
    EXPECT_EQ(h.componentHandle, handle);
    EXPECT_EQ(h.containerHandle, device + 1);
    EXPECT_FLOAT_EQ(h.fDurationSeconds, 0.1f);
    EXPECT_FLOAT_EQ(h.fFrequency, 160.0f);
    EXPECT_FLOAT_EQ(h.fAmplitude, 0.8f);
  }
  EXPECT_FALSE(host.PollNextEvent(&e, sizeof(e)));
}

}  // namespace
}  // namespace orvel::vrhost
