// The headset device.
#include "sources/tav_tracked_hmd.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "audio/audio_endpoint_control.h"
#include "platform/clock.h"
#include "platform/gfx/test_panel.h"
#include "platform/time_units.h"
#include "sources/direct_mode_component.h"
#include "sources/driver_context.h"
#include "sources/driver_log.h"
#include "sources/driver_properties.h"
#include "sources/interface_cache.h"
#include "sources/pose_math.h"

namespace orvel::driver {
namespace {

// Passed to FindEndpointByName for the render flow only; the microphone is not looked up by this
// name.
constexpr const wchar_t kHeadsetAudioName[] = L"Lumora R7";

// Shared by every headset of the process.
std::atomic<bool> gEventPopupActive{false};
// Goes up when the low thermal byte reads 4 and comes down at the first 2 after that, so one hot
// spell gives one cooled notice.
std::atomic<bool> gThermalLatch{false};
// The status word of the previous UpdateNotices call. It means something only while
// gThermalRecorded is true.
std::atomic<uint32_t> gLastThermalStatus{0};
// While false, the next UpdateNotices takes the thermal status as its baseline and compares
// nothing. Activate lowers it again, so a status left from an earlier session is not read as a
// change.
std::atomic<bool> gThermalRecorded{false};

// A record field that the server writes without regard to this thread.
template <class T>
T Load(T& field) {
  // Relaxed order makes the single load whole but says nothing about neighbouring fields: two
  // Loads in a row may see values from different server writes.
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// Monotonic time in 100 ns units, on the process clock.
int64_t NowTicks() { return orvel::platform::TicksFromNs(orvel::platform::GetClock().NowNs()); }

// The test panel stands in for the headset panel when the host has chosen it: one target with
// the configured identity and the configured mode.
std::vector<platform::DisplayTarget> TestPanelTargets(const HmdDisplaySettings& s) {
  if (!gfx::TestPanel::Get().Enabled()) return platform::ListDisplayTargets();
  platform::DisplayTarget t;
  t.connector = "test-panel";
  t.connected = true;
  // One 128-byte EDID block, zero except for the identity. Bytes 8 and 9 hold the vendor id high
  // byte first, bytes 10 and 11 the product id low byte first: vendor 0x1234 with product 0x5678
  // gives 12 34 78 56.
  t.edid.assign(128, 0);
  t.edid[8] = uint8_t(uint32_t(s.displayVidNew) >> 8);
  t.edid[9] = uint8_t(s.displayVidNew);
  t.edid[10] = uint8_t(s.displayPidNew);
  t.edid[11] = uint8_t(uint32_t(s.displayPidNew) >> 8);
  platform::DisplayMode mode;
  // A negative size becomes 0 here; a plain cast to unsigned would turn it into a huge one.
  mode.width = uint32_t(s.windowWidth > 0 ? s.windowWidth : 0);
  mode.height = uint32_t(s.windowHeight > 0 ? s.windowHeight : 0);
  // The rate is a fraction over 1000, so 90 Hz becomes 90000/1000 and 72.5 Hz becomes 72500/1000.
  // Anything finer than a thousandth of a hertz is cut off.
  mode.rateNumerator = uint64_t(s.displayFrequency > 0 ? s.displayFrequency * 1000.0f : 0);
  mode.rateDenominator = 1000;
  t.modes.push_back(mode);
  return {t};
}

struct IconPath {
  vr::ETrackedDeviceProperty prop;
  const char* path;
};
// WriteProperties walks this table, so an icon for another device state needs only a new row.
constexpr IconPath kIcons[] = {
    {vr::Prop_NamedIconPathDeviceOff_String, "{orvelhmd}/icons/headset_status_off@2x.png"},
    {vr::Prop_NamedIconPathDeviceSearching_String,
     "{orvelhmd}/icons/headset_status_searching@2x.gif"},
    {vr::Prop_NamedIconPathDeviceSearchingAlert_String,
     "{orvelhmd}/icons/headset_status_searching_alert@2x.gif"},
    {vr::Prop_NamedIconPathDeviceReady_String, "{orvelhmd}/icons/headset_status_ready@2x.png"},
    {vr::Prop_NamedIconPathDeviceReadyAlert_String,
     "{orvelhmd}/icons/headset_status_ready_alert@2x.png"},
    {vr::Prop_NamedIconPathDeviceNotReady_String,
     "{orvelhmd}/icons/headset_status_notready_alert@2x.png"},
    {vr::Prop_NamedIconPathDeviceStandby_String, "{orvelhmd}/icons/headset_status_standby@2x.png"},
    {vr::Prop_NamedIconPathDeviceAlertLow_String,
     "{orvelhmd}/icons/headset_status_ready_low@2x.png"},
};

}  // namespace

// Reads the settings and builds the direct mode component, but starts neither the display nor a
// thread; that waits for Activate. An empty audio factory falls back to the PulseAudio backend.
TavTrackedHMD::TavTrackedHMD(DriverContext* context, AudioBackendFactory audio)
    : context_(context),
      audio_(audio ? std::move(audio) : AudioBackendFactory(MakePulseAudioBackend)) {
  DriverLog("ORVEL_Lumora_R7 LOG: Using settings values\n");
  settings_ = ReadDisplaySettings();

  DisplayCoreEnvironment env;
  env.log = [](const std::string& line) { DriverLog("%s", line.c_str()); };
  // The host is looked up at each vsync rather than kept, so a vsync that comes while there is no
  // host is dropped.
  env.vsyncEvent = [] {
    if (vr::IVRServerDriverHost* host = VRServerDriverHost()) host->VsyncEvent(0.0);
  };
  // Captures this and reads settings_ when called, so the component holding the callback must go
  // before the headset's settings do.
  env.listTargets = [this] { return TestPanelTargets(settings_); };
  // Has to come before the component is built, because lens_.eyes is handed to its constructor on
  // the next statement. It also receives settings_ for writing, so the values logged below are the
  // ones after this call.
  ReadDistortionSettings(&lens_, &settings_);
  directMode_ =
      std::make_unique<TavDriverDirectModeComponent>(std::move(env), context_, lens_.eyes);
  directMode_->SetPassThroughScale(lens_.passThroughScale);

  const HmdDisplaySettings& s = settings_;
  DriverLog("ORVEL_Lumora_R7 LOG: Model Number: %s\n", kModelNumber);
  DriverLog("ORVEL_Lumora_R7 LOG: ORVEL_Lumora_R7 Version: %s\n", kDriverVersion);
  DriverLog("ORVEL_Lumora_R7 LOG: Serial Number: %s\n", kSerialNumber);
  DriverLog("ORVEL_Lumora_R7 LOG: DisplayID %04x:%04x, Window: %d %d %d %d\n",
            unsigned(s.displayVidNew), unsigned(s.displayPidNew), s.windowX, s.windowY,
            s.windowWidth, s.windowHeight);
  DriverLog("ORVEL_Lumora_R7 LOG: Render Target: %d %d\n", s.renderWidth, s.renderHeight);
  DriverLog("ORVEL_Lumora_R7 LOG: Seconds from Vsync to Photons: %f\n",
            double(s.secondsFromVsyncToPhotons));
  DriverLog("ORVEL_Lumora_R7 LOG: Display Frequency: %f\n", double(s.displayFrequency));
}

// Deactivate joins the pose thread first, since that thread reaches directMode_ through GetPose.
// Only then is the component released, while the members its callbacks read still exist.
TavTrackedHMD::~TavTrackedHMD() {
  Deactivate();
  directMode_.reset();
}

// Clears just the four process-wide values, which outlive any one headset object. The battery
// bands, the shown notice index and the popup time belong to the object and stay as they are.
void TavTrackedHMD::ResetSharedNoticeState() {
  gEventPopupActive.store(false);
  gThermalLatch.store(false);
  gLastThermalStatus.store(0);
  gThermalRecorded.store(false);
}

// Runs in a fixed order: id and container, properties, display core, proximity input, notice
// baselines, and the pose thread last, because its first pass already uses all of these.
vr::EVRInitError TavTrackedHMD::Activate(uint32_t unObjectId) {
  // A second Activate without Deactivate keeps the thread it has.
  if (poseThreadRunning_.load(std::memory_order_acquire)) {
    // The running thread loads the id afresh on each pass, so the new one takes effect without a
    // restart.
    objectId_.store(unObjectId, std::memory_order_relaxed);
    return vr::VRInitError_None;
  }
  objectId_.store(unObjectId, std::memory_order_relaxed);
  propertyContainer_ = TrackedDeviceToPropertyContainer(unObjectId);
  // Not fatal: activation goes on with the invalid handle after the log line.
  if (propertyContainer_ == vr::k_ulInvalidPropertyContainer)
    DriverLog(
        "ORVEL_Lumora_R7 LOG: the host gave the headset (device %u) no property container; its "
        "properties are refused\n",
        unObjectId);
  WriteProperties();

  const HmdDisplaySettings& s = settings_;
  if (directMode_) {
    directMode_->StartDisplayCore(float(s.windowX), float(s.windowY), float(s.windowWidth),
                                  float(s.windowHeight), s.displayFrequency, s.displayVidOld,
                                  s.displayPidOld, s.displayVidNew, s.displayPidNew);
    // The display core has logged why; no pose thread is started.
    if (!directMode_->Ready()) return vr::VRInitError_Compositor_Failed;
    // Handed over only once the display core reports ready; without a context the component is
    // given null.
    directMode_->SetColourBuffer(context_ ? context_->ColourImage() : nullptr);
  }
  SetFloatProperty(propertyContainer_, vr::Prop_DisplayFrequency_Float, s.displayFrequency);
  if (vr::IVRDriverInput* input = VRDriverInput())
    input->CreateBooleanComponent(propertyContainer_, "/proximity", &proximityHandle_);
  else
    DriverLog("ORVEL_Lumora_R7 LOG: %s has no input interface; proximity is not published\n",
              kSerialNumber);

  // Band -1 stands for a level above 10. Starting there means a controller that is already low at
  // the first reading counts as a drop and gets its notice.
  for (auto* level : {&levelLeft_, &levelRight_, &prevLevelLeft_, &prevLevelRight_})
    level->store(-1);
  gThermalRecorded.store(false);

  // The flag goes up with the thread, never on a path that returns without one.
  poseThreadRunning_.store(true, std::memory_order_release);
  // The flag must already be up at this point, as PoseThread tests it before its first pass and
  // would otherwise return at once.
  poseThread_ = std::thread(&TavTrackedHMD::PoseThread, this);
  return vr::VRInitError_None;
}

void TavTrackedHMD::WriteProperties() {
  const vr::PropertyContainerHandle_t c = propertyContainer_;
  const HmdDisplaySettings& s = settings_;
  SetStringProperty(c, vr::Prop_ModelNumber_String, kModelNumber);
  SetStringProperty(c, vr::Prop_RenderModelName_String, kModelNumber);
  SetFloatProperty(c, vr::Prop_SecondsFromVsyncToPhotons_Float, s.secondsFromVsyncToPhotons);
  SetStringProperty(c, vr::Prop_ManufacturerName_String, "ORVEL CORPORATION");
  SetFloatProperty(c, vr::Prop_UserIpdMeters_Float, s.ipd);
  SetFloatProperty(c, vr::Prop_UserHeadToEyeDepthMeters_Float, 0.0f);
  SetFloatProperty(c, vr::Prop_DashboardScale_Float, 0.75f);
  SetFloatProperty(c, vr::Prop_IpdUIRangeMinMeters_Float, 0.2f);
  SetFloatProperty(c, vr::Prop_IpdUIRangeMaxMeters_Float, 1.0f);
  SetInt32Property(c, vr::Prop_ExpectedControllerCount_Int32, 2);
  SetUint64Property(c, vr::Prop_CurrentUniverseId_Uint64, 2525);
  SetBoolProperty(c, vr::Prop_IsOnDesktop_Bool, false);
  SetBoolProperty(c, vr::Prop_DeviceCanPowerOff_Bool, false);
  SetBoolProperty(c, vr::Prop_WillDriftInYaw_Bool, false);
  SetBoolProperty(c, vr::Prop_DeviceIsWireless_Bool, false);
  SetBoolProperty(c, vr::Prop_DeviceIsCharging_Bool, false);
  SetBoolProperty(c, vr::Prop_CanUnifyCoordinateSystemWithHmd_Bool, true);
  SetBoolProperty(c, vr::Prop_HasCamera_Bool, false);
  SetBoolProperty(c, vr::Prop_Firmware_ForceUpdateRequired_Bool, false);
  // Goes with GetComponent, which hands out directMode_ under the direct mode interface name.
  // Change the two together.
  SetBoolProperty(c, vr::Prop_HasDriverDirectModeComponent_Bool, true);
  SetBoolProperty(c, vr::Prop_ContainsProximitySensor_Bool, true);
  // Goes with the vsyncEvent callback set in the constructor, which is what sends these events to
  // the host.
  SetBoolProperty(c, vr::Prop_DriverDirectModeSendsVsyncEvents_Bool, true);
  SetStringProperty(c, vr::Prop_DriverVersion_String, kDriverVersion);
  std::string playback, recording;
  ReadAudioEndpoints(&playback, &recording);
  SetStringProperty(c, vr::Prop_Audio_DefaultPlaybackDeviceId_String, playback.c_str());
  SetStringProperty(c, vr::Prop_Audio_DefaultRecordingDeviceId_String, recording.c_str());
  SetStringProperty(c, vr::Prop_InputProfilePath_String, "{orvelhmd}/input/lumorar7_profile.json");
  SetInt32Property(c, vr::Prop_HmdTrackingStyle_Int32, 3);  // inside-out cameras
  for (const IconPath& icon : kIcons) SetStringProperty(c, icon.prop, icon.path);
}

// Each output is assigned only when its endpoint is found, so a failed Open or a missing device
// leaves the caller's string untouched. Both outputs must be valid pointers.
void TavTrackedHMD::ReadAudioEndpoints(std::string* playback, std::string* recording) {
  // A controller of its own for this look-up only, closed before the properties go on.
  AudioEndpointControl control(audio_());
  if (control.Open()) {
    if (auto endpoint = control.FindEndpointByName(AudioFlow::kRender, kHeadsetAudioName))
      *playback = endpoint->id;
    control.RefreshIfChanged();
    if (const auto& microphone = control.Microphone()) *recording = microphone->id;
  }
  if (playback->empty() || recording->empty())
    DriverLog(
        "ORVEL_Lumora_R7 LOG: Audio endpoints: playback \"%s\", recording \"%s\" (none found is "
        "empty)\n",
        playback->c_str(), recording->c_str());
}

// Can be called repeatedly, and after an Activate that failed: the exchange lets one caller do the
// join, and a call that finds no thread goes straight on to stopping the display core. The id is
// cleared first so that later passes send nothing.
void TavTrackedHMD::Deactivate() {
  objectId_.store(vr::k_unTrackedDeviceIndexInvalid, std::memory_order_relaxed);
  // The id comparison keeps the pose thread from joining itself, which could not succeed. The join
  // comes before StopDisplayCore because a pass still in progress calls into directMode_.
  if (poseThreadRunning_.exchange(false, std::memory_order_acq_rel) && poseThread_.joinable() &&
      poseThread_.get_id() != std::this_thread::get_id())
    poseThread_.join();
  if (directMode_) directMode_->StopDisplayCore();
}

// Sends each new head pose as soon as the driver context has taken it, and at least once per
// period when none comes.
void TavTrackedHMD::PoseThread() {
  DriverContext::RaisePoseThread("headset pose thread");
  auto& clock = orvel::platform::GetClock();
  HeadPoseCell* cell = context_ ? &context_->HeadCell() : nullptr;
  uint32_t seen = 0;
  while (poseThreadRunning_.load(std::memory_order_acquire)) {
    // Only the counter is wanted here; the pose itself is read later through GetPose. Taking the
    // counter first means that a pose stored during this pass ends the wait below instead of being
    // slept through.
    if (cell) (void)cell->Load(&seen);
    // Loaded once per pass, so the id that is tested is also the id that is sent, even if
    // Deactivate clears it in between.
    const uint32_t id = objectId_.load(std::memory_order_relaxed);
    if (id != vr::k_unTrackedDeviceIndexInvalid) {
      const vr::DriverPose_t pose = GetPose();
      if (vr::IVRServerDriverHost* host = VRServerDriverHost())
        host->TrackedDevicePoseUpdated(id, pose, sizeof(vr::DriverPose_t));
      // The worn state goes out on each pass, changed or not; without a context nothing is
      // published.
      if (context_)
        if (vr::IVRDriverInput* input = VRDriverInput())
          input->UpdateBooleanComponent(proximityHandle_, context_->Worn(), 0.0);
    }
    if (cell)
      cell->WaitForStore(clock, seen, kPosePeriodNs);
    else
      clock.SleepNs(kPosePeriodNs);
  }
}

// The host gets a bare void pointer and casts it to the interface it named. The casts to the exact
// base are therefore needed: with several base classes their addresses can differ from this. The
// direct mode pointer stays owned by the headset and ends with it.
void* TavTrackedHMD::GetComponent(const char* name) {
  if (name == nullptr) return nullptr;
  if (strcasecmp(name, vr::ITrackedDeviceServerDriver_Version) == 0)
    return static_cast<vr::ITrackedDeviceServerDriver*>(this);
  if (strcasecmp(name, vr::IVRDisplayComponent_Version) == 0)
    return static_cast<vr::IVRDisplayComponent*>(this);
  if (strcasecmp(name, vr::IVRDriverDirectModeComponent_Version) == 0 && directMode_)
    return static_cast<vr::IVRDriverDirectModeComponent*>(directMode_.get());
  return nullptr;
}

void TavTrackedHMD::DebugRequest(const char*, char* pchResponseBuffer,
                                 uint32_t unResponseBufferSize) {
  // Answers with an empty string; a zero-sized buffer is not written to.
  if (pchResponseBuffer && unResponseBufferSize > 0) pchResponseBuffer[0] = '\0';
}

// The origin is reported as 0, 0 whatever windowX and windowY say; those two go to
// StartDisplayCore instead.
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
  // The eyes share the window side by side. A width of 3840 gives the left eye x 0 and the right
  // eye x 1920, both 1920 wide; an odd width leaves its last column unused.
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
  // Asking for an eye's projection also puts that eye's scale in the direct mode component back to
  // 1.
  if (directMode_) directMode_->SetProjectionScale(e, 1.0f, 1.0f);
}

vr::DistortionCoordinates_t TavTrackedHMD::ComputeDistortion(vr::EVREye, float u, float v) {
  // The compositor's program corrects the lens; the runtime's own distortion is the identity.
  vr::DistortionCoordinates_t c{};
  c.rfRed[0] = c.rfGreen[0] = c.rfBlue[0] = u;
  c.rfRed[1] = c.rfGreen[1] = c.rfBlue[1] = v;
  return c;
}

bool TavTrackedHMD::ComputeInverseDistortion(vr::HmdVector2_t*, vr::EVREye, uint32_t, float,
                                             float) {
  return false;
}

// More than a getter: each call may ask the runtime to quit, sets the pass-through mode and moves
// the notices on. An extra call therefore shortens a battery notice, which is counted in calls.
vr::DriverPose_t TavTrackedHMD::GetPose() {
  vr::DriverPose_t pose{};
  pose.result = vr::TrackingResult_Running_OK;
  pose.poseIsValid = true;
  pose.qWorldFromDriverRotation.w = 1.0;
  pose.qDriverFromHeadRotation.w = 1.0;
  pose.vecDriverFromHeadTranslation[0] = 0.038;
  pose.vecDriverFromHeadTranslation[2] = 0.08;

  // A 3x4 row-major matrix, preset to the identity so that a headset without a context reports the
  // origin with no rotation. The translation sits in the fourth column, hence elements 3, 7 and 11
  // below.
  float m[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  if (context_) context_->HeadPose(m);
  pose.vecPosition[0] = m[3];
  pose.vecPosition[1] = m[7];
  pose.vecPosition[2] = m[11];
  const Quat q = MatrixToQuaternion(m);
  pose.qRotation = {q.w, q.x, q.y, q.z};

  // The server stopped delivering: the runtime is asked to quit, on every call.
  pose.deviceIsConnected = context_ && context_->Fresh();
  // Without a context the device is reported as disconnected too, but no quit is requested.
  if (context_ && !pose.deviceIsConnected)
    if (vr::IVRServerDriverHost* host = VRServerDriverHost()) {
      const vr::VREvent_Data_t data{};
      host->VendorSpecificEvent(objectId_.load(std::memory_order_relaxed),
                                vr::VREvent_DriverRequestedQuit, data, 0.0);
    }

  if (context_ && !context_->Worn()) pose.result = vr::TrackingResult_Running_OutOfRange;

  // A headset that is not worn forces mode 0, even when the server has pass-through switched on.
  // This must follow the worn check above, which sets the result tested here.
  const int32_t mode = pose.result == vr::TrackingResult_Running_OutOfRange
                           ? 0
                           : (context_ ? context_->PassThroughOn() : 0);
  passThroughMode_.store(mode, std::memory_order_relaxed);
  if (directMode_) directMode_->SetPassThroughMode(mode);

  // After a server watchdog time-out the bus is closed and there is nothing to notify from.
  if (sShmOpenVRDriver* record = context_ ? context_->DriverRecord() : nullptr)
    UpdateNotices(*record);
  return pose;
}

void TavTrackedHMD::SetNotice(int32_t index) {
  // One line per change of what the panel shows, for whoever watches the runtime's log.
  if (noticeIndex_.exchange(index, std::memory_order_relaxed) != index)
    DriverLog("ORVEL_Lumora_R7 LOG: Notice %d\n", index);
  if (directMode_) directMode_->SetNoticeIndex(index);
}

// Battery notices come first and event notices second. The panel has a single index, so when both
// arise in one call the event is what remains shown.
void TavTrackedHMD::UpdateNotices(sShmOpenVRDriver& record) {
  // Battery, left then right: a notice when a side drops into a lower band.
  struct Side {
    size_t offset;
    std::atomic<int32_t>& level;
    std::atomic<int32_t>& prev;
    int32_t firstCode;
  };
  // Each side owns two consecutive notice codes, one per low band: left 0 and 1, right 2 and 3.
  const Side sides[2] = {{kControllerInputBatteryLeft, levelLeft_, prevLevelLeft_, 0},
                         {kControllerInputBatteryRight, levelRight_, prevLevelRight_, 2}};
  for (const Side& side : sides) {
    const uint8_t battery = Load(record.controllerInput[side.offset]);
    const int level = battery & 0x7F;
    // A skipped reading leaves the stored band alone. While a battery notice is up both sides are
    // skipped, so a drop on the other side is not lost: its old band is kept and the drop is
    // noticed once the popup ends.
    if (level == 0 || (battery & 0x80) != 0 || batteryPopupActive_.load(std::memory_order_relaxed))
      continue;
    // Levels 11 and up give -1, 6 to 10 give 0, 1 to 5 give 1. A higher band means less charge.
    const int32_t band = level > 10 ? -1 : level > 5 ? 0 : 1;
    side.level.store(band, std::memory_order_relaxed);
    // Only a move to a lower charge counts: going from 12 to 9 is band -1 to 0 and raises a
    // notice, while 5 to 6 is band 1 to 0 and stays silent.
    if (band > side.prev.load(std::memory_order_relaxed)) {
      DriverLog("[OrvelHMD] Try show battery popup : %d\n", band);
      SetNotice(side.firstCode + band);
      batteryPopupActive_.store(true, std::memory_order_relaxed);
    }
  }
  // Counts calls, not time, and only while the popup is up. The call that raised it is number 1,
  // and the notice is hidden on call kBatteryNoticeCalls + 1.
  if (batteryPopupActive_.load(std::memory_order_relaxed) &&
      batteryPopupCalls_.fetch_add(1, std::memory_order_relaxed) + 1 > kBatteryNoticeCalls) {
    SetNotice(kNoticeHidden);
    batteryPopupCalls_.store(0, std::memory_order_relaxed);
    batteryPopupActive_.store(false, std::memory_order_relaxed);
  }
  // Copied after both sides are handled, so the next call compares against the bands this one left
  // behind.
  prevLevelLeft_.store(levelLeft_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  prevLevelRight_.store(levelRight_.load(std::memory_order_relaxed), std::memory_order_relaxed);

  // Thermal status: low byte the panel, second byte the headset's stage.
  auto raiseEvent = [&](int32_t index) {
    // Several events in one call overwrite each other, so the last one raised is shown. Each also
    // restarts the display time.
    SetNotice(index);
    gEventPopupActive.store(true, std::memory_order_relaxed);
    eventPopupTime_.store(NowTicks(), std::memory_order_relaxed);
  };
  const uint32_t status = Load(record.thermalStatus);
  if (!gThermalRecorded.exchange(true, std::memory_order_relaxed)) {
    gLastThermalStatus.store(status, std::memory_order_relaxed);
  } else {
    // The exchange hands each status change to a single caller, so two threads in GetPose do not
    // both raise its notices.
    const uint32_t old = gLastThermalStatus.exchange(status, std::memory_order_relaxed);
    if (old != status) {
      const uint32_t oldB0 = old & 0xFF, oldB1 = (old >> 8) & 0xFF;
      const uint32_t newB0 = status & 0xFF, newB1 = (status >> 8) & 0xFF;
      // These tests fire on arrival at an exact stage from below. With pass-through on, 0x0303 to
      // 0x0404 meets this one and the next, and the thermal notice stays; a second byte falling
      // from 5 to 4 raises nothing.
      if (Load(record.passThroughOn) != 0 && oldB1 <= 3 && newB1 == 4)
        raiseEvent(kNoticePassThroughHot);
      if (oldB0 <= 3 && newB0 == 4) raiseEvent(kNoticeThermal);
      if (oldB1 <= 6 && newB1 == 7) raiseEvent(kNoticeHotStage1);
      if (oldB1 <= 7 && newB1 == 8) raiseEvent(kNoticeHotStage2);
      // A low byte going 4, 3, 2 raises the cooled notice at the 2, because 3 leaves the latch up.
      // Going 2, 3, 2 raises none.
      if (newB0 == 4) {
        gThermalLatch.store(true, std::memory_order_relaxed);
      } else if (newB0 == 2 && gThermalLatch.exchange(false, std::memory_order_relaxed)) {
        raiseEvent(kNoticeCooled);
      }
    }
  }

  // The headset's own request, consumed by the first call that sees it.
  uint8_t request = 1;
  // Swaps 1 for 0 in one step, so concurrent callers cannot both take the same request. Any other
  // value in the field is left as it is.
  if (std::atomic_ref<uint8_t>(record.hmdNotifyRequest)
          .compare_exchange_strong(request, 0, std::memory_order_relaxed))
    raiseEvent(kNoticeHeadset);

  // NowTicks counts in 100 ns units and kEventNoticeTicks is compared in the same unit, where
  // 10,000,000 ticks make one second.
  if (gEventPopupActive.load(std::memory_order_relaxed) &&
      NowTicks() - eventPopupTime_.load(std::memory_order_relaxed) >= kEventNoticeTicks) {
    gEventPopupActive.store(false, std::memory_order_relaxed);
    SetNotice(kNoticeHidden);
  }
}

}  // namespace orvel::driver
