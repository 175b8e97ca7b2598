// The headset device of the driver's static core on the vrhost library: settings and lens lists,
// the display interface, activation (properties, audio endpoints from an in-memory sound server,
// display core, proximity, pose thread), and GetPose against a bus created in this process with
// the clock injected: freshness, worn hold, pass-through and the notices.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "sim/fake_edid.h"
#include "sim/fake_sysfs.h"
#include "sources/direct_mode_component.h"
#include "sources/driver_context.h"
#include "sources/driver_factory.h"
#include "sources/driver_log.h"
#include "sources/hmd_settings.h"
#include "sources/interface_cache.h"
#include "sources/tav_tracked_hmd.h"
#include "tests/common/fake_audio_backend.h"
#include "tests/common/test_env.h"
#include "tests/driver/driver_test_util.h"
#include "vrhost/driver_loader.h"
#include "vrhost/vr_host.h"

namespace orvel::driver {
namespace {

using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;
using orvel::test::FakeBackend;
using orvel::test::FakeServer;

constexpr int64_t kMs = 1'000'000;
constexpr vr::PropertyContainerHandle_t kHmdContainer = 1;  // device 0

// The simulated panel's identity and mode.
std::string PanelSettings() {
  return R"({"driver_orvelhmd": {"displayVID_new": )" + std::to_string(sim::kPanelVendorId) +
         R"(, "displayPID_new": )" + std::to_string(sim::kPanelProductId) +
         R"(, "windowWidth": 2880, "windowHeight": 1600, "renderWidth": 1440, "renderHeight": 1600,
             "displayFrequency": 90.0, "secondsFromVsyncToPhotons": 0.011}, "steamvr": {"ipd": 0.064}})";
}

// The host, the settings it serves and the display targets the driver finds: none, or the
// simulated panel in a sysfs tree of the test's own.
class HmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TavTrackedHMD::ResetSharedNoticeState();
    NewHost();
    sysfs_ = std::make_unique<sim::FakeSysfs>(orvel::test::MakeTempSubdir("sysfs"));
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
  }
  void TearDown() override {
    hmd_.reset();
    ClearLogSink();
    InterfaceCache::Get().ForgetProviderContext();
    unsetenv("ORVEL_SYSFS_ROOT");
  }
  void NewHost() {
    hmd_.reset();
    ClearLogSink();
    host_ = std::make_unique<vrhost::VrHost>();
    InterfaceCache::Get().ResetForProvider(host_.get());
    SetLogSinkIfEmpty(host_.get());
  }
  void Settings(const std::string& json) {
    std::string error;
    ASSERT_TRUE(host_->Settings().LoadText(json, &error)) << error;
  }
  TavTrackedHMD::AudioBackendFactory Audio() {
    return [this] { return std::make_unique<FakeBackend>(audio_); };
  }
  // A headset on `context`, announced to the host as device 0.
  void MakeHmd(DriverContext* context = nullptr) {
    hmd_ = std::make_unique<TavTrackedHMD>(context, Audio());
    host_->TrackedDeviceAdded(hmd_->SerialNumber(), vr::TrackedDeviceClass_HMD, hmd_.get());
  }
  std::string Property(vr::ETrackedDeviceProperty prop) const {
    vrhost::PropertyValue v;
    return host_->Property(kHmdContainer, prop, &v) ? v.AsString() : "<unset>";
  }
  int CountLog(const std::string& text) const {
    int n = 0;
    for (const std::string& line : host_->LogLines()) n += line.find(text) != std::string::npos;
    return n;
  }

  FakeServer audio_;
  std::unique_ptr<vrhost::VrHost> host_;
  std::unique_ptr<sim::FakeSysfs> sysfs_;
  std::unique_ptr<TavTrackedHMD> hmd_;
};

TEST(HmdSettingsTest, FloatListTable) {
  struct Case {
    const char* text;
    int count;
    std::vector<float> want;  // the destination afterwards (it starts as 9, 9, 9, 9)
    int parsed;
    bool isShort, bad;
  };
  const Case cases[] = {
      {"-1.2, 1.1,-1.3,1.3", 4, {-1.2f, 1.1f, -1.3f, 1.3f}, 4, false, false},
      {"90,-90,5", 2, {90, -90, 9, 9}, 2, false, false},
      {"", 4, {9, 9, 9, 9}, 0, false, false},
      {"12abc", 1, {12, 9, 9, 9}, 1, false, false},
      {" +2.5e1x,\t3", 2, {25, 3, 9, 9}, 2, false, false},
      {"1,2", 4, {1, 2, 9, 9}, 2, true, false},
      {"nan", 4, {9, 9, 9, 9}, 0, false, true},
      {"1,inf,3,4", 4, {1, 9, 9, 9}, 1, false, true},
      {"1,1e40,3,4", 4, {1, 9, 9, 9}, 1, false, true},
      {"1,abc,3,4", 4, {1, 9, 9, 9}, 1, false, true},
      {"1,,3,4", 4, {1, 9, 9, 9}, 1, false, true},
      {"1,2,3,", 4, {1, 2, 3, 9}, 3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    float out[4] = {9, 9, 9, 9};
    const FloatListResult r = ParseFloatList(c.text, out, c.count);
    EXPECT_EQ(r.parsed, c.parsed);
    EXPECT_EQ(r.tooShort, c.isShort);
    EXPECT_EQ(r.bad, c.bad);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], c.want[size_t(i)]) << i;
  }
}

// Settings reach the display interface and the compositor's lens constants; faulty lists keep
// the defaults for what they lack, with one line each.
TEST_F(HmdTest, SettingsAndDisplayInterface) {
  Settings(R"({"driver_orvelhmd": {"windowWidth": 2881, "windowHeight": 1600, "renderWidth": 1400,
      "renderHeight": 1500, "windowX": 7, "windowY": 9,
      "projectionRawL": "-1.2, 1.1,-1.3,1.3", "lensScreenYRotate": "90,-90,5", "projectionRotate": "30",
      "hmdWarpParamR": "2,3", "chromaticAberrationR": "0.1,nan,0.3,0.4", "scalePassCam": "12abc",
      "scaleInL": ""}})");
  MakeHmd();
  const HmdLensSettings& lens = hmd_->LensSettings();
  const HmdDisplaySettings& s = hmd_->DisplaySettings();
  const EyeDistortion defaults;

  float l, r, t, b;
  hmd_->GetProjectionRaw(vr::Eye_Left, &l, &r, &t, &b);
  EXPECT_FLOAT_EQ(l, -1.2f);
  EXPECT_FLOAT_EQ(r, 1.1f);
  EXPECT_FLOAT_EQ(t, -1.3f);
  EXPECT_FLOAT_EQ(b, 1.3f);
  hmd_->GetProjectionRaw(vr::Eye_Right, &l, &r, &t, &b);  // not set: zero
  EXPECT_EQ(l, 0.0f);
  EXPECT_EQ(b, 0.0f);
  EXPECT_NEAR(s.lensScreenYRotate[0], std::numbers::pi / 2, 1e-6);
  EXPECT_NEAR(s.lensScreenYRotate[1], -std::numbers::pi / 2, 1e-6);
  EXPECT_NEAR(lens.eyes[0].rotate, std::numbers::pi / 6, 1e-6);
  EXPECT_EQ(lens.eyes[1].rotate, 0.0f);
  EXPECT_FLOAT_EQ(lens.passThroughScale, 12.0f);
  const float warpR[4] = {2, 3, defaults.hmdWarpParam[2], defaults.hmdWarpParam[3]};
  const float chromaR[4] = {0.1f, defaults.chromaticAberration[1], defaults.chromaticAberration[2],
                            defaults.chromaticAberration[3]};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(lens.eyes[1].hmdWarpParam[i], warpR[i]) << i;
    EXPECT_FLOAT_EQ(lens.eyes[1].chromaticAberration[i], chromaR[i]) << i;
    EXPECT_FLOAT_EQ(lens.eyes[0].scaleIn[i], defaults.scaleIn[i]) << i;
    EXPECT_FLOAT_EQ(lens.eyes[0].lensScreenCenter[i], defaults.lensScreenCenter[i]) << i;
  }
  EXPECT_EQ(CountLog("hmdWarpParamR: 2 of 4 values"), 1);
  EXPECT_EQ(CountLog("chromaticAberrationR: value 2 is not a finite number"), 1);
  EXPECT_EQ(CountLog("Render Target: 1400 1500"), 1);

  int32_t x = -1, y = -1;
  uint32_t w = 0, h = 0;
  hmd_->GetWindowBounds(&x, &y, &w, &h);
  EXPECT_EQ(x, 0);  // the window origin goes to the display core only
  EXPECT_EQ(y, 0);
  EXPECT_EQ(w, 2881u);
  EXPECT_EQ(h, 1600u);
  hmd_->GetRecommendedRenderTargetSize(&w, &h);
  EXPECT_EQ(w, 1400u);
  EXPECT_EQ(h, 1500u);
  uint32_t vx = 9, vy = 9;
  hmd_->GetEyeOutputViewport(vr::Eye_Left, &vx, &vy, &w, &h);
  EXPECT_EQ(vx, 0u);
  EXPECT_EQ(w, 1440u);
  hmd_->GetEyeOutputViewport(vr::Eye_Right, &vx, &vy, &w, &h);
  EXPECT_EQ(vx, 1440u);
  EXPECT_EQ(vy, 0u);
  EXPECT_EQ(w, 1440u);
  EXPECT_EQ(h, 1600u);
  EXPECT_FALSE(hmd_->IsDisplayOnDesktop());
  EXPECT_TRUE(hmd_->IsDisplayRealDisplay());
  const vr::DistortionCoordinates_t d = hmd_->ComputeDistortion(vr::Eye_Right, 0.25f, 0.75f);
  for (const float* c : {d.rfRed, d.rfGreen, d.rfBlue}) {
    EXPECT_EQ(c[0], 0.25f);
    EXPECT_EQ(c[1], 0.75f);
  }
  EXPECT_FALSE(hmd_->ComputeInverseDistortion(nullptr, vr::Eye_Left, 0, 0, 0));
  char response[4] = {'x', 'x', 'x', 'x'};
  hmd_->DebugRequest("anything", response, sizeof(response));
  EXPECT_EQ(response[0], '\0');

  // Interface names compare without regard to case.
  EXPECT_EQ(hmd_->GetComponent("itrackeddeviceserverdriver_005"),
            static_cast<vr::ITrackedDeviceServerDriver*>(hmd_.get()));
  EXPECT_EQ(hmd_->GetComponent("IVRDISPLAYCOMPONENT_003"),
            static_cast<vr::IVRDisplayComponent*>(hmd_.get()));
  EXPECT_EQ(hmd_->GetComponent("ivrdriverdirectmodecomponent_009"),
            static_cast<vr::IVRDriverDirectModeComponent*>(hmd_->DirectMode()));
  EXPECT_EQ(hmd_->GetComponent("IVRVirtualDisplay_002"), nullptr);
  EXPECT_EQ(hmd_->GetComponent(nullptr), nullptr);
}

// Without settings every size is zero.
TEST_F(HmdTest, MissingSettingsGiveZeroSizes) {
  MakeHmd();
  uint32_t w = 1, h = 1;
  hmd_->GetRecommendedRenderTargetSize(&w, &h);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);
  hmd_->GetEyeOutputViewport(vr::Eye_Right, nullptr, nullptr, &w, &h);
  EXPECT_EQ(w, 0u);
}

// The audio properties: the playback endpoint only by its name, the recording one by its name or
// else the default input; none gives "" and one line.
TEST_F(HmdTest, AudioEndpointIds) {
  struct Case {
    const char* name;
    FakeServer server;
    const char* playback;
    const char* recording;
  };
  FakeServer match;
  match.sinks = {{"speakers", "Speakers", 2}, {"orvel_headset", "Lumora R7", 2}};
  match.sources = {{"webcam", "Webcam Microphone", 1}, {"orvel_mic", "Lumora R7", 1}};
  FakeServer fallback;
  fallback.sinks = {{"speakers", "Speakers", 2}};
  fallback.sources = {{"webcam", "Webcam Microphone", 1}, {"usb_mic", "USB Microphone", 1}};
  fallback.defaultSource = 1;
  FakeServer none;
  none.reachable = false;
  const Case cases[] = {{"match", match, "orvel_headset", "orvel_mic"},
                        {"capture fallback", fallback, "", "usb_mic"},
                        {"no sound server", none, "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewHost();
    audio_ = c.server;
    MakeHmd();
    // No display target: the properties are written all the same.
    EXPECT_EQ(hmd_->Activate(0), vr::VRInitError_Compositor_Failed);
    EXPECT_EQ(Property(vr::Prop_Audio_DefaultPlaybackDeviceId_String), c.playback);
    EXPECT_EQ(Property(vr::Prop_Audio_DefaultRecordingDeviceId_String), c.recording);
    EXPECT_EQ(CountLog("Audio endpoints:"), *c.playback && *c.recording ? 0 : 1);
    // The temporary controller has let go of the server.
    EXPECT_EQ(audio_.client, nullptr);
    hmd_->Deactivate();
  }
}

// No display target: 400 after the properties, no proximity, no pose thread; Deactivate and the
// destructor are safe, twice over.
TEST_F(HmdTest, NoDisplayTargetFailsWithoutPoseThread) {
  Settings(PanelSettings());
  MakeHmd();
  host_->ActivateDevices();
  ASSERT_EQ(host_->Devices().at(0).activateResult, vr::VRInitError_Compositor_Failed);
  EXPECT_FALSE(hmd_->PoseThreadRunning());
  EXPECT_EQ(Property(vr::Prop_InputProfilePath_String), "{orvelhmd}/input/lumorar7_profile.json");
  EXPECT_EQ(Property(vr::Prop_DisplayFrequency_Float), "<unset>");
  EXPECT_TRUE(host_->Inputs().empty());
  EXPECT_EQ(host_->Pose(0).count, 0u);
  hmd_->Deactivate();
  hmd_->Deactivate();
  EXPECT_EQ(hmd_->ObjectId(), vr::k_unTrackedDeviceIndexInvalid);
  hmd_.reset();
}

// A host that answers with errors: every settings call writes through the error pointer it is
// given; the keys in `erring` answer a value together with an error (the value must not be used);
// property writes fail and no device gets a property container.
class ErringHost final : public vr::IVRDriverContext,
                         public vr::IVRSettings,
                         public vr::IVRProperties {
 public:
  ErringHost(vrhost::VrHost& inner, std::vector<std::string> erring)
      : inner_(inner), erring_(std::move(erring)) {}
  void* GetGenericInterface(const char* version, vr::EVRInitError* e) override {
    const std::string v = version ? version : "";
    if (e) *e = vr::VRInitError_None;
    if (v == vr::IVRSettings_Version) return static_cast<vr::IVRSettings*>(this);
    if (v == vr::IVRProperties_Version) return static_cast<vr::IVRProperties*>(this);
    return inner_.GetGenericInterface(version, e);
  }
  vr::DriverHandle_t GetDriverHandle() override { return 1; }

  const char* GetSettingsErrorNameFromEnum(vr::EVRSettingsError) override { return "error"; }
  void SetBool(const char*, const char*, bool, vr::EVRSettingsError* e) override {
    Fail(e, vr::VRSettingsError_WriteFailed);
  }
  void SetInt32(const char*, const char*, int32_t, vr::EVRSettingsError* e) override {
    Fail(e, vr::VRSettingsError_WriteFailed);
  }
  void SetFloat(const char*, const char*, float, vr::EVRSettingsError* e) override {
    Fail(e, vr::VRSettingsError_WriteFailed);
  }
  void SetString(const char*, const char*, const char*, vr::EVRSettingsError* e) override {
    Fail(e, vr::VRSettingsError_WriteFailed);
  }
  bool GetBool(const char* s, const char* k, vr::EVRSettingsError* e) override {
    return Erring(k, e) ? true : inner_.Settings().GetBool(s, k, Counted(e));
  }
  int32_t GetInt32(const char* s, const char* k, vr::EVRSettingsError* e) override {
    return Erring(k, e) ? 12345 : inner_.Settings().GetInt32(s, k, Counted(e));
  }
  float GetFloat(const char* s, const char* k, vr::EVRSettingsError* e) override {
    return Erring(k, e) ? 1.49e13f : inner_.Settings().GetFloat(s, k, Counted(e));
  }
  void GetString(const char* s, const char* k, char* value, uint32_t size,
                 vr::EVRSettingsError* e) override {
    if (!Erring(k, e)) return inner_.Settings().GetString(s, k, value, size, Counted(e));
    if (value && size > 8) std::strcpy(value, "9,9,9,9");
  }
  void RemoveSection(const char*, vr::EVRSettingsError* e) override {
    Fail(e, vr::VRSettingsError_WriteFailed);
  }
  void RemoveKeyInSection(const char*, const char*, vr::EVRSettingsError* e) override {
    Fail(e, vr::VRSettingsError_WriteFailed);
  }

  vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t, vr::PropertyRead_t*,
                                              uint32_t) override {
    return vr::TrackedProp_InvalidDevice;
  }
  vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t,
                                               vr::PropertyWrite_t* batch,
                                               uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) batch[i].eError = vr::TrackedProp_InvalidDevice;
    writes.fetch_add(count);
    return vr::TrackedProp_InvalidDevice;
  }
  const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError) override { return "error"; }
  vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
      vr::TrackedDeviceIndex_t) override {
    return vr::k_ulInvalidPropertyContainer;
  }

  std::atomic<int> reads{0}, readsWithoutErrorPointer{0}, writes{0};

 private:
  static void Fail(vr::EVRSettingsError* e, vr::EVRSettingsError value) {
    if (e) *e = value;
  }
  vr::EVRSettingsError* Counted(vr::EVRSettingsError* e) {
    reads.fetch_add(1);
    if (!e) readsWithoutErrorPointer.fetch_add(1);
    return e;
  }
  bool Erring(const char* key, vr::EVRSettingsError* e) {
    for (const std::string& k : erring_)
      if (key && k == key) {
        Counted(e);
        Fail(e, vr::VRSettingsError_ReadFailed);
        return true;
      }
    return false;
  }
  vrhost::VrHost& inner_;
  std::vector<std::string> erring_;
};

// Values answered with an error are not used; a host without property containers costs the
// properties and one line, nothing else.
TEST_F(HmdTest, AHostAnsweringWithErrorsIsSurvived) {
  Settings(PanelSettings());
  ErringHost erring(*host_, {"renderWidth", "displayFrequency", "hmdWarpParamR", "ipd"});
  InterfaceCache::Get().ResetForProvider(&erring);
  MakeHmd();
  EXPECT_GE(erring.reads.load(), 20);
  EXPECT_EQ(erring.readsWithoutErrorPointer.load(), 0);
  uint32_t w = 1, h = 1;
  hmd_->GetRecommendedRenderTargetSize(&w, &h);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 1600u);
  EXPECT_EQ(hmd_->DisplaySettings().displayFrequency, 0.0f);
  EXPECT_EQ(hmd_->DisplaySettings().ipd, 0.0f);
  const EyeDistortion defaults;
  for (int i = 0; i < 4; ++i)
    EXPECT_FLOAT_EQ(hmd_->LensSettings().eyes[1].hmdWarpParam[i], defaults.hmdWarpParam[i]);

  host_->ActivateDevices();  // no panel in this test's sysfs: the display core refuses
  EXPECT_EQ(host_->Devices().at(0).activateResult, vr::VRInitError_Compositor_Failed);
  EXPECT_GT(erring.writes.load(), 0);
  EXPECT_EQ(CountLog("no property container"), 1);
  hmd_->Deactivate();
  hmd_.reset();
}

// The panel found: every property in order, the display frequency after the display core,
// "/proximity", and poses with proximity updates from the pose thread until Deactivate.
TEST_F(HmdTest, ActivatePropertiesInOrderAndPoseThread) {
  test::HookClock clock;
  orvel::platform::ScopedClock scoped(clock);
  sysfs_->AddHeadsetPanel();
  Settings(PanelSettings());
  audio_.sinks = {{"orvel_headset", "Lumora R7", 2}};
  audio_.sources = {{"orvel_mic", "Lumora R7", 1}};
  test::ServerBus server;
  ASSERT_TRUE(server.Create());
  DriverContext context(10.0f);
  context.CreateBusAndBuffer();
  context.RecordTime();
  context.PollSharedMemory();
  ASSERT_TRUE(context.Connected());
  MakeHmd(&context);
  host_->ActivateDevices();
  ASSERT_EQ(host_->Devices().at(0).activateResult, vr::VRInitError_None);
  EXPECT_TRUE(hmd_->PoseThreadRunning());

  const std::vector<int32_t> order = {1001, 1003, 2001, 1005, 2003, 2026, 2091, 2100, 2101,
                                      2050, 2004, 2007, 1027, 1004, 1010, 1011, 1024, 1030,
                                      1032, 6005, 1025, 2043, 1031, 2300, 2301, 1037, 2075,
                                      5001, 5002, 5003, 5004, 5005, 5006, 5007, 5008, 2002};
  EXPECT_EQ(host_->PropertyOrder(kHmdContainer), order);
  EXPECT_EQ(Property(vr::Prop_ModelNumber_String), "ORVEL_Lumora_R7");
  EXPECT_EQ(Property(vr::Prop_RenderModelName_String), "ORVEL_Lumora_R7");
  EXPECT_EQ(Property(vr::Prop_ManufacturerName_String), "ORVEL CORPORATION");
  EXPECT_EQ(Property(vr::Prop_DriverVersion_String), "241208");
  EXPECT_EQ(Property(vr::Prop_UserIpdMeters_Float), "0.064");
  EXPECT_EQ(Property(vr::Prop_DashboardScale_Float), "0.75");
  EXPECT_EQ(Property(vr::Prop_CurrentUniverseId_Uint64), "2525");
  EXPECT_EQ(Property(vr::Prop_ExpectedControllerCount_Int32), "2");
  EXPECT_EQ(Property(vr::Prop_HmdTrackingStyle_Int32), "3");
  EXPECT_EQ(Property(vr::Prop_DisplayFrequency_Float), "90");
  EXPECT_EQ(Property(vr::Prop_Audio_DefaultPlaybackDeviceId_String), "orvel_headset");
  EXPECT_EQ(Property(vr::Prop_NamedIconPathDeviceAlertLow_String),
            "{orvelhmd}/icons/headset_status_ready_low@2x.png");
  const std::vector<vrhost::InputEntry> inputs = host_->Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].name, "/proximity");
  EXPECT_EQ(inputs[0].container, kHmdContainer);

  // Poses and the proximity (worn: the hold is full) at the pose thread's pace.
  ASSERT_TRUE(orvel::test::WaitFor(
      [&] { return host_->Pose(0).count >= 20 && host_->Inputs().at(0).updates >= 20; }, 20000));
  EXPECT_TRUE(host_->Inputs().at(0).boolValue);
  const vr::DriverPose_t last = host_->Pose(0).last;
  EXPECT_TRUE(last.poseIsValid);
  EXPECT_TRUE(last.deviceIsConnected);

  host_->DeactivateDevices();
  EXPECT_FALSE(hmd_->PoseThreadRunning());
  const uint64_t poses = host_->Pose(0).count;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(host_->Pose(0).count, poses);
  hmd_.reset();
  context.Disconnect();
}

// GetPose on a bus written in this process, ticked on the test clock.
class HmdPoseTest : public HmdTest {
 protected:
  void SetUp() override {
    HmdTest::SetUp();
    ASSERT_TRUE(server_.Create());
    AtomicStore<uint8_t>(server_.Hid()->worn, 1);
    // A running server whose watchdog count is paused.
    server_.Locked([](sShmOpenVRDriver& r) {
      AtomicStore<uint8_t>(r.runState, kRunStateSteamVR);
      r.driverWatchdog = 5.0001f;
    });
    context_ = std::make_unique<DriverContext>(10.0f);
    context_->CreateBusAndBuffer();
    context_->RecordTime();
    Tick(0);
    ASSERT_TRUE(context_->Connected());
    MakeHmd(context_.get());
  }
  void TearDown() override {
    hmd_.reset();
    context_->Disconnect();
    HmdTest::TearDown();
  }
  void Tick(int64_t ns) {
    clock_.Advance(ns);
    context_->PollSharedMemory();
  }
  sShmOpenVRDriver* Record() { return server_.Record(); }
  void SetBattery(uint8_t left, uint8_t right) {
    AtomicStore(Record()->controllerInput[kControllerInputBatteryLeft], left);
    AtomicStore(Record()->controllerInput[kControllerInputBatteryRight], right);
  }
  // Sent with the device's index, here the invalid one: the headset is not activated.
  uint64_t QuitEvents() const {
    return host_->VendorEvent(hmd_->ObjectId(), vr::VREvent_DriverRequestedQuit).count;
  }

  orvel::platform::TestClock clock_;
  orvel::platform::ScopedClock scoped_{clock_};
  test::ServerBus server_;
  std::unique_ptr<DriverContext> context_;
};

// The head pose, freshness, worn hold and pass-through branches.
TEST_F(HmdPoseTest, PoseBranches) {
  // 90 degrees about the vertical axis, at (0.5, 1.6, -2).
  const float pose[12] = {0, 0, 1, 0.5f, 0, 1, 0, 1.6f, -1, 0, 0, -2};
  server_.Locked([&](sShmOpenVRDriver& r) {
    std::memcpy(r.headPose, pose, sizeof(pose));
    AtomicStore<uint8_t>(r.passThroughOn, 2);
  });
  Tick(kMs);
  vr::DriverPose_t p = hmd_->GetPose();
  EXPECT_EQ(p.result, vr::TrackingResult_Running_OK);
  EXPECT_TRUE(p.poseIsValid);
  EXPECT_TRUE(p.deviceIsConnected);
  EXPECT_DOUBLE_EQ(p.vecPosition[0], 0.5);
  EXPECT_FLOAT_EQ(float(p.vecPosition[1]), 1.6f);
  EXPECT_DOUBLE_EQ(p.vecPosition[2], -2.0);
  EXPECT_NEAR(p.qRotation.w, std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(p.qRotation.y, std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(p.qRotation.x, 0.0, 1e-9);
  EXPECT_NEAR(p.qRotation.z, 0.0, 1e-9);
  EXPECT_EQ(p.qWorldFromDriverRotation.w, 1.0);
  EXPECT_EQ(p.qDriverFromHeadRotation.w, 1.0);
  EXPECT_DOUBLE_EQ(p.vecDriverFromHeadTranslation[0], 0.038);
  EXPECT_DOUBLE_EQ(p.vecDriverFromHeadTranslation[2], 0.08);
  EXPECT_EQ(p.vecVelocity[0], 0.0);
  EXPECT_EQ(p.poseTimeOffset, 0.0);
  EXPECT_EQ(hmd_->PassThroughMode(), 2);
  EXPECT_EQ(QuitEvents(), 0u);

  // Not worn for the whole hold: out of range, still valid, pass-through off.
  AtomicStore<uint8_t>(server_.Hid()->worn, 0);
  for (int i = 0; i < 10; ++i) Tick(1000 * kMs);
  p = hmd_->GetPose();
  EXPECT_EQ(p.result, vr::TrackingResult_Running_OutOfRange);
  EXPECT_TRUE(p.poseIsValid);
  EXPECT_EQ(hmd_->PassThroughMode(), 0);
  AtomicStore<uint8_t>(server_.Hid()->worn, 1);
  Tick(kMs);
  EXPECT_EQ(hmd_->GetPose().result, vr::TrackingResult_Running_OK);
  EXPECT_EQ(hmd_->PassThroughMode(), 2);
}

// The server stops delivering: the headset reads disconnected about 100 ms later, keeps the
// last pose, and every call from then on asks the runtime to quit.
TEST_F(HmdPoseTest, StoppedServerDisconnectsAndAsksToQuitOnEveryCall) {
  const float pose[12] = {1, 0, 0, 0.25f, 0, 1, 0, 1.5f, 0, 0, 1, 0};
  server_.Locked([&](sShmOpenVRDriver& r) { std::memcpy(r.headPose, pose, sizeof(pose)); });
  Tick(kMs);
  server_.Locked([](sShmOpenVRDriver& r) { AtomicStore<uint8_t>(r.runState, kRunStateStopped); });
  int disconnectedAt = 0;
  for (int ms = 1; ms <= 150 && !disconnectedAt; ++ms) {
    Tick(kMs);
    if (!hmd_->GetPose().deviceIsConnected) disconnectedAt = ms;
    EXPECT_EQ(QuitEvents(), disconnectedAt ? 1u : 0u);
  }
  EXPECT_GE(disconnectedAt, 95);
  EXPECT_LE(disconnectedAt, 105);
  for (int i = 0; i < 5; ++i) {
    const vr::DriverPose_t p = hmd_->GetPose();
    EXPECT_FALSE(p.deviceIsConnected);
    EXPECT_EQ(p.vecPosition[0], 0.25);
  }
  EXPECT_EQ(QuitEvents(), 6u);
}

// Battery notices: charging or empty bytes are ignored; a drop into a lower band shows its code
// once, for a little over 900 calls; a further drop while it shows waits for it to go.
TEST_F(HmdPoseTest, BatteryNotices) {
  SetBattery(0x85, 0);  // charging, level 5
  for (int i = 0; i < 3; ++i) hmd_->GetPose();
  EXPECT_EQ(hmd_->NoticeIndex(), -1);
  SetBattery(20, 0);
  hmd_->GetPose();
  EXPECT_EQ(hmd_->NoticeIndex(), -1);
  SetBattery(8, 0);
  hmd_->GetPose();
  EXPECT_EQ(hmd_->NoticeIndex(), 0);
  EXPECT_EQ(CountLog("[OrvelHMD] Try show battery popup : 0"), 1);
  SetBattery(4, 0);
  int hiddenAfter = 0, nextAfter = 0;
  for (int call = 1; call <= 1000 && !nextAfter; ++call) {
    hmd_->GetPose();
    if (!hiddenAfter && hmd_->NoticeIndex() == -1) hiddenAfter = call;
    if (hmd_->NoticeIndex() == 1) nextAfter = call;
  }
  EXPECT_EQ(hiddenAfter, TavTrackedHMD::kBatteryNoticeCalls);
  EXPECT_EQ(nextAfter, hiddenAfter + 1);
  EXPECT_EQ(CountLog("Try show battery popup"), 2);
  // The right hand's codes are 2 and 3.
  for (int i = 0; i < 1000 && hmd_->NoticeIndex() != -1; ++i) hmd_->GetPose();
  SetBattery(4, 7);
  hmd_->GetPose();
  EXPECT_EQ(hmd_->NoticeIndex(), 2);
}

// Thermal changes, the headset's request and the 10 s hide, on the test clock.
TEST_F(HmdPoseTest, EventNotices) {
  auto thermal = [&](uint32_t status) {
    AtomicStore(Record()->thermalStatus, status);
    hmd_->GetPose();
    return hmd_->NoticeIndex();
  };
  struct Step {
    uint32_t status;
    uint8_t passThrough;
    int32_t notice;  // -1: none shown
  };
  // The first call only records the status.
  const Step steps[] = {{0x0004, 0, -1}, {0x0003, 0, -1}, {0x0004, 0, 12}, {0x0003, 0, 12},
                        {0x0002, 0, 15}, {0x0003, 0, 15}, {0x0004, 0, 12}, {0x0402, 0, 15},
                        {0x0302, 0, 15}, {0x0402, 1, 11}, {0x0602, 0, 11}, {0x0702, 0, 13},
                        {0x0802, 0, 14}, {0x0002, 0, 14}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.status);
    AtomicStore(Record()->passThroughOn, s.passThrough);
    EXPECT_EQ(thermal(s.status), s.notice);
  }
  // Hidden 10 s after it was raised.
  clock_.Advance(9'999 * kMs);
  hmd_->GetPose();
  EXPECT_EQ(hmd_->NoticeIndex(), 14);
  clock_.Advance(kMs);
  hmd_->GetPose();
  EXPECT_EQ(hmd_->NoticeIndex(), -1);

  // The headset's request is consumed by the first call that sees it.
  AtomicStore<uint8_t>(Record()->hmdNotifyRequest, 1);
  hmd_->GetPose();
  EXPECT_EQ(hmd_->NoticeIndex(), 10);
  EXPECT_EQ(AtomicLoad(Record()->hmdNotifyRequest), 0);
  clock_.Advance(10'000 * kMs);
  hmd_->GetPose();
  EXPECT_EQ(hmd_->NoticeIndex(), -1);
}

// GetPose from the pose thread and the host's threads at once while the server changes the
// battery and thermal bytes: same notices, no undefined race (run under TSan).
TEST_F(HmdPoseTest, ConcurrentGetPose) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&] {
      while (!stop.load()) hmd_->GetPose();
    });
  for (int i = 0; i < 2000; ++i) {
    SetBattery(uint8_t(i % 30), uint8_t((i * 7) % 30));
    AtomicStore(Record()->thermalStatus, uint32_t(i % 5) | (uint32_t(i % 9) << 8));
    if (i % 100 == 0) AtomicStore<uint8_t>(Record()->hmdNotifyRequest, 1);
  }
  stop.store(true);
  for (std::thread& t : callers) t.join();
  const int32_t notice = hmd_->NoticeIndex();
  EXPECT_GE(notice, -1);
  EXPECT_LE(notice, 15);
}

// The provider on the driver folder's default settings and the simulated panel: the headset and
// both controllers activate, and every "{orvelhmd}" path they write names a file of the driver
// folder (the build tree's, laid out as the installed one).
TEST_F(HmdTest, DefaultSettingsActivateOnThePanelAndEveryResourcePathExists) {
  test::HookClock clock;
  orvel::platform::ScopedClock scoped(clock);
  sysfs_->AddHeadsetPanel();
  const std::string folder =
      vrhost::DriverLoader::DriverFolder(orvel::test::BuildLibDir() + "/driver_orvelhmd.so");
  const std::string defaults =
      vrhost::DriverLoader::ResolveResourcePath("{orvelhmd}/settings/default.vrsettings", folder);
  std::string error;
  ASSERT_TRUE(host_->Settings().LoadFile(defaults, &error)) << defaults << ": " << error;
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/driver.vrdrivermanifest"));
  test::ServerBus server;
  ASSERT_TRUE(server.Create());
  server.Locked([](sShmOpenVRDriver& r) {
    AtomicStore<uint8_t>(r.runState, kRunStateSteamVR);
    AtomicStore<uint8_t>(r.displayMode, 1);
  });
  ASSERT_EQ(ServerDriver().Init(host_.get()), vr::VRInitError_None);
  host_->ActivateDevices();
  const std::vector<vrhost::DeviceEntry> devices = host_->Devices();
  ASSERT_EQ(devices.size(), 3u);
  for (const vrhost::DeviceEntry& d : devices)
    EXPECT_EQ(d.activateResult, vr::VRInitError_None) << d.serial;
  // The lens centres put each eye on its own half of the panel.
  const HmdLensSettings& lens = ServerDriver().Hmd()->LensSettings();
  EXPECT_EQ(lens.eyes[0].lensScreenCenter[2], -1.0f);
  EXPECT_EQ(lens.eyes[1].lensScreenCenter[2], 1.0f);

  int paths = 0;
  for (vr::PropertyContainerHandle_t c = 1; c <= devices.size(); ++c)
    for (int32_t prop : host_->PropertyOrder(c)) {
      vrhost::PropertyValue v;
      ASSERT_TRUE(host_->Property(c, vr::ETrackedDeviceProperty(prop), &v));
      const std::string text = v.tag == vr::k_unStringPropertyTag ? v.AsString() : "";
      if (text.rfind("{orvelhmd}", 0) != 0) continue;
      ++paths;
      const std::string path = vrhost::DriverLoader::ResolveResourcePath(text, folder);
      // A render model names its folder, which holds <name>.obj.
      const std::string file =
          prop == vr::Prop_RenderModelName_String
              ? path + "/" + std::filesystem::path(path).filename().string() + ".obj"
              : path;
      EXPECT_TRUE(std::filesystem::is_regular_file(file)) << c << " " << prop << " " << text;
    }
  EXPECT_GE(paths, 3 * 9);
  host_->DeactivateDevices();
  ServerDriver().Cleanup();
}

}  // namespace
}  // namespace orvel::driver
