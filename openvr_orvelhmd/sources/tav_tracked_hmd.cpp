// The headset device (placeholder).
#include "sources/tav_tracked_hmd.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/gfx/test_panel.h"
#include "sources/direct_mode_component.h"
#include "sources/driver_context.h"
#include "sources/driver_log.h"
#include "sources/driver_properties.h"
#include "sources/interface_cache.h"

namespace orvel::driver {
namespace {
constexpr const char* kSection = "driver_orvelhmd";

int32_t Int(const char* key) {
  vr::EVRSettingsError e = vr::VRSettingsError_None;
  const int32_t v = GetInt32Setting(kSection, key, &e);
  return e == vr::VRSettingsError_None ? v : 0;
}
float Float(const char* key) {
  vr::EVRSettingsError e = vr::VRSettingsError_None;
  const float v = GetFloatSetting(kSection, key, &e);
  return e == vr::VRSettingsError_None ? v : 0.0f;
}
// A comma-separated list of numbers into at most n floats; an empty or missing string leaves
// the destination unchanged.
void FloatList(const char* key, float* out, int n) {
  vr::EVRSettingsError e = vr::VRSettingsError_None;
  const std::string text = GetStringSetting(kSection, key, &e);
  if (e != vr::VRSettingsError_None || text.empty()) return;
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    const size_t end = text.find(',', pos);
    const std::string item = text.substr(pos, end == std::string::npos ? end : end - pos);
    out[i] = std::strtof(item.c_str(), nullptr);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
}

// The test panel stands in for the headset panel when the host has chosen it: one target with
// the configured identity and the configured mode.
std::vector<platform::DisplayTarget> TestPanelTargets(const HmdDisplaySettings& s) {
  if (!gfx::TestPanel::Get().Enabled()) return platform::ListDisplayTargets();
  platform::DisplayTarget t;
  t.connector = "test-panel";
  t.connected = true;
  t.edid.assign(128, 0);
  t.edid[8] = uint8_t(uint32_t(s.displayVidNew) >> 8);
  t.edid[9] = uint8_t(s.displayVidNew);
  t.edid[10] = uint8_t(s.displayPidNew);
  t.edid[11] = uint8_t(uint32_t(s.displayPidNew) >> 8);
  platform::DisplayMode mode;
  mode.width = uint32_t(s.windowWidth > 0 ? s.windowWidth : 0);
  mode.height = uint32_t(s.windowHeight > 0 ? s.windowHeight : 0);
  mode.rateNumerator = uint64_t(s.displayFrequency > 0 ? s.displayFrequency * 1000.0f : 0);
  mode.rateDenominator = 1000;
  t.modes.push_back(mode);
  return {t};
}
}  // namespace

vr::DriverPose_t PlaceholderPose(const DriverContext* context) {
  vr::DriverPose_t pose{};
  pose.qWorldFromDriverRotation.w = 1.0;
  pose.qDriverFromHeadRotation.w = 1.0;
  pose.qRotation.w = 1.0;
  pose.result = vr::TrackingResult_Uninitialized;
  pose.poseIsValid = false;
  pose.deviceIsConnected = context && context->Fresh();
  return pose;
}

TavTrackedHMD::TavTrackedHMD(DriverContext* context) : context_(context) {
  HmdDisplaySettings& s = settings_;
  s.windowX = Int("windowX");
  s.windowY = Int("windowY");
  s.windowWidth = Int("windowWidth");
  s.windowHeight = Int("windowHeight");
  s.renderWidth = Int("renderWidth");
  s.renderHeight = Int("renderHeight");
  s.displayFrequency = Float("displayFrequency");
  s.displayVidOld = Int("displayVID_old");
  s.displayPidOld = Int("displayPID_old");
  s.displayVidNew = Int("displayVID_new");
  s.displayPidNew = Int("displayPID_new");
  EyeDistortion eyes[2];
  const char* suffix[2] = {"L", "R"};
  for (int e = 0; e < 2; ++e) {
    FloatList((std::string("hmdWarpParam") + suffix[e]).c_str(), eyes[e].hmdWarpParam, 4);
    FloatList((std::string("lensScreenCenter") + suffix[e]).c_str(), eyes[e].lensScreenCenter, 4);
    FloatList((std::string("scaleIn") + suffix[e]).c_str(), eyes[e].scaleIn, 4);
    FloatList((std::string("chromaticAberration") + suffix[e]).c_str(),
              eyes[e].chromaticAberration, 4);
    FloatList((std::string("projectionRaw") + suffix[e]).c_str(), s.projectionRaw[e], 4);
  }
  float rotate[2] = {0, 0};
  FloatList("projectionRotate", rotate, 2);
  eyes[0].rotate = rotate[0] * 0.017453292f;
  eyes[1].rotate = rotate[1] * 0.017453292f;

  DisplayCoreEnvironment env;
  env.log = [](const std::string& line) { DriverLog("%s", line.c_str()); };
  env.vsyncEvent = [] {
    if (vr::IVRServerDriverHost* host = VRServerDriverHost()) host->VsyncEvent(0.0);
  };
  env.listTargets = [this] { return TestPanelTargets(settings_); };
  directMode_ = std::make_unique<TavDriverDirectModeComponent>(std::move(env), context_, eyes);
}

TavTrackedHMD::~TavTrackedHMD() {
  if (directMode_) directMode_->StopDisplayCore();
}

vr::EVRInitError TavTrackedHMD::Activate(uint32_t unObjectId) {
  objectId_.store(unObjectId, std::memory_order_relaxed);
  if (directMode_) {
    const HmdDisplaySettings& s = settings_;
    directMode_->StartDisplayCore(float(s.windowX), float(s.windowY), float(s.windowWidth),
                                  float(s.windowHeight), s.displayFrequency, s.displayVidOld,
                                  s.displayPidOld, s.displayVidNew, s.displayPidNew);
    if (!directMode_->Ready()) return vr::VRInitError_Compositor_Failed;
    if (context_) directMode_->SetColourBuffer(context_->ColourImage());
  }
  return vr::VRInitError_None;
}

void TavTrackedHMD::Deactivate() {
  if (directMode_) directMode_->StopDisplayCore();
  objectId_.store(vr::k_unTrackedDeviceIndexInvalid, std::memory_order_relaxed);
}

void* TavTrackedHMD::GetComponent(const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, vr::IVRDisplayComponent_Version) == 0)
    return static_cast<vr::IVRDisplayComponent*>(this);
  if (std::strcmp(name, vr::IVRDriverDirectModeComponent_Version) == 0 && directMode_)
    return static_cast<vr::IVRDriverDirectModeComponent*>(directMode_.get());
  return nullptr;
}

void TavTrackedHMD::GetWindowBounds(int32_t* x, int32_t* y, uint32_t* w, uint32_t* h) {
  if (x) *x = 0;
  if (y) *y = 0;
  if (w) *w = uint32_t(settings_.windowWidth);
  if (h) *h = uint32_t(settings_.windowHeight);
}

void TavTrackedHMD::GetRecommendedRenderTargetSize(uint32_t* w, uint32_t* h) {
  if (w) *w = uint32_t(settings_.renderWidth);
  if (h) *h = uint32_t(settings_.renderHeight);
}

void TavTrackedHMD::GetEyeOutputViewport(vr::EVREye eye, uint32_t* x, uint32_t* y, uint32_t* w,
                                         uint32_t* h) {
  const uint32_t half = uint32_t(settings_.windowWidth) / 2;
  if (x) *x = eye == vr::Eye_Left ? 0 : half;
  if (y) *y = 0;
  if (w) *w = half;
  if (h) *h = uint32_t(settings_.windowHeight);
}

void TavTrackedHMD::GetProjectionRaw(vr::EVREye eye, float* l, float* r, float* t, float* b) {
  const int e = eye == vr::Eye_Left ? 0 : 1;
  if (l) *l = settings_.projectionRaw[e][0];
  if (r) *r = settings_.projectionRaw[e][1];
  if (t) *t = settings_.projectionRaw[e][2];
  if (b) *b = settings_.projectionRaw[e][3];
  if (directMode_) directMode_->SetProjectionScale(e, 1.0f, 1.0f);
}

vr::DistortionCoordinates_t TavTrackedHMD::ComputeDistortion(vr::EVREye, float u, float v) {
  // The compositor distorts itself; the runtime's own distortion is the identity.
  vr::DistortionCoordinates_t c{};
  c.rfRed[0] = c.rfGreen[0] = c.rfBlue[0] = u;
  c.rfRed[1] = c.rfGreen[1] = c.rfBlue[1] = v;
  return c;
}

bool TavTrackedHMD::ComputeInverseDistortion(vr::HmdVector2_t*, vr::EVREye, uint32_t, float,
                                             float) {
  return false;
}

void TavTrackedHMD::DebugRequest(const char*, char* pchResponseBuffer, uint32_t unResponseBufferSize) {
  if (pchResponseBuffer && unResponseBufferSize > 0) pchResponseBuffer[0] = '\0';
}

vr::DriverPose_t TavTrackedHMD::GetPose() { return PlaceholderPose(context_); }

}  // namespace orvel::driver
