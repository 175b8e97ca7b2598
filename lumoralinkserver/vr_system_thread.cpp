// VR system thread, controller data into the driver record, controller check task, keep-alive.
#include "lumoralinkserver/vr_system_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "camera/camera_api.h"
#include "controller/zc_controller_exports.h"
#include "lumoralinkserver/button_controller.h"
#include "lumoralinkserver/chaperone.h"
#include "lumoralinkserver/hmd_display_config.h"
#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/main_system.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/tracking_reset.h"
#include "platform/clock.h"
#include "serial/orvelhmd_serial_api_c.h"
#include "shared_hmd_data_bus.h"
#include "shm_accessor_api_c.h"
#include "upgrade/orvelhmd_connect_prog.h"

using orvel::bus::AtomicAnd;
using orvel::bus::AtomicExchange;
using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;

namespace orvel::server {

// Runs a session as a state machine over the driver record: Start prepares the record, Pass
// repeats until the run state is stopped, and End lets go of the controller bridge. A pass takes
// buttons and settings first, then turns the driver's alive byte into a countdown that picks the
// mode, then moves controller data, and last looks at the display, the thermal word and a detach
// request. Other threads share the record, so single values go through atomics and poses are
// written under the bus mutex. Controller firmware checks run in a detached task, tracked by a
// pending count and a running flag.
std::atomic<int> ctrlCheckPending{0};
std::atomic<uint8_t> ctrlCheckRunning{0};

namespace {

constexpr float kModeCountdown = 2.0f;
constexpr float kMaxCountdownStep = 0.1f;
// With 5 ms of sleep per pass, 600 passes put about 3 seconds or more between display checks.
constexpr int kDisplayCheckPasses = 600;
constexpr int kMaxServiceFailures = 10;
constexpr float kCalibrationHold = 2.0f;
constexpr uint8_t kCalibrationButton = 0x80;  // bit 7 of the left controller's first input byte
constexpr unsigned long kBusMutexMs = 100;

VRSystemLinks gDefaultLinks;
std::atomic<VRSystemLinks*> gLinks{nullptr};
// Whether a VR system thread has set up the controller system (the holder of the run).
std::atomic<bool> gHolderActive{false};
// Set once the controller fields were cleared for want of a bridge.
std::atomic<bool> gClearedOnce{false};

// The pointer is loaded once and then tested, so a swap by SetVRSystemLinks in between cannot turn
// it into null before use.
VRSystemLinks& Links() {
  VRSystemLinks* l = gLinks.load();
  return l ? *l : gDefaultLinks;
}

void Sleep(int64_t ms) { platform::GetClock().SleepMs(ms); }

// 5.0001: the driver does not count down from this value.
constexpr float kWatchdogHold = 5.0001f;

// The record holds plain floats, so atomic_ref gives a whole store without changing the layout.
// Relaxed order is enough because the value announces no other data.
void StoreFloat(float& field, float value) {
  std::atomic_ref<float>(field).store(value, std::memory_order_relaxed);
}

// Overwrites whatever state is there, so it serves for the start and for stopping. A change
// between the two modes goes through SwitchRunState, which respects a stop.
void SetRunState(sShmOpenVRDriver* record, uint8_t state) {
  AtomicExchange(record->runState, state);
}

// Moves the run from one mode to the other unless it was stopped meanwhile (a stop signal or a
// detach while the switch slept): a stop is never undone, or the run would go on with the threads
// it had already ended. False when the run is stopped.
bool SwitchRunState(sShmOpenVRDriver* record, uint8_t from, uint8_t to) {
  return std::atomic_ref<uint8_t>(record->runState)
      .compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

// The bus mutex for one short copy; released when it goes out of scope.
class BusLock {
 public:
  // A null bus or a mutex that was not obtained leaves held_ false. Callers must test Held()
  // before they touch guarded data, and the destructor then releases nothing.
  explicit BusLock(SharedHMDDataBus* bus) : bus_(bus), held_(bus && bus->Mutex(kBusMutexMs)) {}
  ~BusLock() {
    if (held_) bus_->MutexRelease();
  }
  bool Held() const { return held_; }

 private:
  SharedHMDDataBus* bus_;
  bool held_;
};

// The status bytes, the input bytes and the tracking states are read without the bus mutex (the
// head-data thread, the runtime library's state queries, the driver), so they are stored whole
// through atomics; the poses and velocities are read under the mutex only.
void StoreByte(uint8_t& field, uint8_t value) {
  AtomicStore(field, value, std::memory_order_relaxed);
}

// Needs the bus mutex held by the caller, because the velocities, times and poses are written with
// plain copies.
void ClearControllerFields(sShmOpenVRDriver* r) {
  for (uint8_t* b : {&r->chargingLeft, &r->chargingRight, &r->connectedLeft, &r->connectedRight,
                     &r->pairedLeft, &r->pairedRight})
    StoreByte(*b, 0);
  AtomicStore(r->trackingStateLeft, int32_t(0), std::memory_order_relaxed);
  AtomicStore(r->trackingStateRight, int32_t(0), std::memory_order_relaxed);
  for (uint8_t& b : r->controllerInput) StoreByte(b, 0);
  std::memset(r->leftControllerVelocity, 0, sizeof(r->leftControllerVelocity));
  std::memset(r->rightControllerVelocity, 0, sizeof(r->rightControllerVelocity));
  std::memset(r->leftControllerAngularVelocity, 0, sizeof(r->leftControllerAngularVelocity));
  std::memset(r->rightControllerAngularVelocity, 0, sizeof(r->rightControllerAngularVelocity));
  r->controllerPoseTime[0] = r->controllerPoseTime[1] = 0;
  // A cleared pose is the identity, no turn and no offset, since an all-zero matrix is not a
  // rotation.
  constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  std::memcpy(r->leftControllerPose, kIdentity, sizeof(kIdentity));
  std::memcpy(r->rightControllerPose, kIdentity, sizeof(kIdentity));
}

// Status bytes of one hand; `hand` 0 left, 1 right.
void CopyStatus(sShmOpenVRDriver* r, const ZCHeadTrackingStatus& s, int hand) {
  StoreByte(hand ? r->chargingRight : r->chargingLeft, s.charging);
  StoreByte(hand ? r->connectedRight : r->connectedLeft, s.connected);
  StoreByte(hand ? r->pairedRight : r->pairedLeft, s.paired);
  uint8_t* in = r->controllerInput;
  // The single bytes sit in left and right pairs: rawInput[2] goes to in[2] for the left hand and
  // in[3] for the right.
  StoreByte(in[0 + hand], s.rawInput[0]);  // raw byte 16
  StoreByte(in[2 + hand], s.rawInput[2]);  // raw byte 18
  // Lands in in[6] or in[7], which ControllerSteps zeroes again for a hand that is not both
  // connected and paired.
  StoreByte(in[6 + hand], static_cast<uint8_t>(s.battery & 0xFF));
  // The eight-byte blocks are apart: the left hand fills bytes 8 to 15 and the right hand 24 to
  // 31.
  uint8_t* block = in + (hand ? 24 : 8);
  for (int k = 0; k < 8; ++k) StoreByte(block[k], s.rawInput[4 + k]);  // raw bytes 20 to 27
}

void CopyPose(const ZCHeadTracking6Dof& d, float pose[12], float velocity[3],
              float angularVelocity[3], uint64_t& time, int32_t& state) {
  ControllerPoseMatrix(d.position, d.quaternion, pose);
  std::memcpy(velocity, d.velocity, sizeof(d.velocity));
  std::memcpy(angularVelocity, d.angularVelocity, sizeof(d.angularVelocity));
  time = d.timestampNs;
  AtomicStore(state, d.trackingState, std::memory_order_relaxed);
}

}  // namespace

// ---- links ---------------------------------------------------------------------------------

int VRSystemLinks::GetBacklightLevel() { return olCmdGetParamInt(0); }
void VRSystemLinks::SetStereoStreaming(bool on) { bxVideoTransfer(on ? 1 : 0); }
void VRSystemLinks::StopColourStream() { bxRGBVideoTransfer(0); }
bool VRSystemLinks::ColourStreaming() { return bxRGBGetIsVideoTransfer() == 1; }

BridgeHandle VRSystemLinks::OpenControllerSystem() {
  if (olSHM_ZCHTOpen() != 1) return nullptr;
  ZCController* bridge = olSHM_ZCHT_GetInstance();
  if (!bridge) return nullptr;
  // The runtime library owns the bridge; whoever lets go of it last closes it there, so that a
  // thread still using it never sees it deleted.
  return BridgeHandle(bridge, [](ZCController*) { olSHM_ZCHTClose(); });
}

bool VRSystemLinks::IsProcessRunning(ZCController& bridge) { return bridge.IsProcessRunning(); }

bool VRSystemLinks::HeadsetDisplayPresent() { return IsHmdDisplayActive(); }

void VRSystemLinks::HeadPoseForCalibration(sShmOpenVRDriver* record, SharedHMDDataBus* bus,
                                           float pose[16]) {
  // The identity stands in when the mutex is not obtained, so the caller gets a defined pose
  // either way.
  float published[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  {
    BusLock lock(bus);
    if (lock.Held()) std::memcpy(published, record->headPose, sizeof(published));
  }
  // The three rows of four fill the first twelve elements, and the fixed last row 0 0 0 1
  // completes the 4 x 4 matrix.
  std::memcpy(pose, published, sizeof(published));
  pose[12] = pose[13] = pose[14] = 0.0f;
  pose[15] = 1.0f;
  // The published height carries the user height and the current offset: take them out.
  pose[7] -= static_cast<float>(GetHmdSettings().userHeight) * 0.01f + heightOffset.load();
}

// The pointer is stored as given and not owned, so the object must outlive its use by the VR
// system thread.
void SetVRSystemLinks(VRSystemLinks* links) { gLinks.store(links); }

// ---- thermal -------------------------------------------------------------------------------

int ApplyThermalChange(ThermalMemory& m, uint32_t word, bool mirrorMode, bool colourStreaming,
                       uint8_t& flags) {
  // The low byte is the level and the next byte the advance level, so 0x0504 reads as level 4 and
  // advance 5. Old and new values are compared so that a level which merely stays high raises no
  // new alert.
  const int oldLevel = m.word & 0xFF, newLevel = word & 0xFF;
  const int oldAdvance = (m.word >> 8) & 0xFF, newAdvance = (word >> 8) & 0xFF;
  // Later steps overwrite earlier ones, so one word yields one alert while the flag bits add up. A
  // jump from level 0 to 7 outside mirror mode sets 0x04, then 0x03 with alert 2, then alert 4: it
  // returns 4 with flags 0x07.
  int alert = -1;
  if (colourStreaming && oldAdvance <= 3 && newAdvance >= 4) alert = 1;
  if (!m.level2 && newLevel >= 2) {
    m.level2 = true;
    flags |= 0x04;
  } else if (m.level2 && newLevel <= 1) {
    m.level2 = false;
    flags &= ~0x04;
  }
  if (oldLevel <= 3 && newLevel >= 4) {
    if (mirrorMode) {
      alert = 7;
      flags |= 0x01;
    } else {
      alert = 2;
      flags |= 0x03;
    }
  }
  if (oldAdvance <= 6 && newAdvance >= 7) {
    alert = 3;
    SERVER_LOG_INFO("Lv7-Advance");
  }
  if (oldLevel <= 6 && newLevel >= 7) {
    alert = 4;
    flags |= 0x01;
    SERVER_LOG_INFO("Lv7-after");
  }
  if (oldAdvance <= 7 && newAdvance >= 8) {
    alert = 6;
    flags |= 0x01;
    SERVER_LOG_INFO("Lv8");
  }
  // The limit has a gap between setting and lifting. After level 4, a fall to 3 changes nothing,
  // and only 2 or less gives alert 5 and clears bits 0x01 and 0x02. This keeps the limits from
  // flickering around the threshold.
  if (newLevel >= 4) {
    m.level4 = true;
  } else if (m.level4 && newLevel <= 2) {
    alert = 5;
    m.level4 = false;
    flags &= ~0x03;
  }
  // Stored after all comparisons, which still need the previous word.
  m.word = word;
  return alert;
}

// ---- controller data -----------------------------------------------------------------------

void ControllerPoseMatrix(const float p[3], const float q[4], float m[12]) {
  // Negating y and z mirrors the rotation along the x axis, while the position is copied
  // unchanged. A quarter turn about y, (0, 0.707, 0, 0.707), gives m[2] = -1 and m[8] = 1. The
  // quaternion must have unit length for the result to be a rotation; an all-zero one yields the
  // identity.
  const float x = q[0], y = -q[1], z = -q[2], w = q[3];
  m[0] = 1 - 2 * (y * y + z * z);
  m[1] = 2 * (x * y - z * w);
  m[2] = 2 * (x * z + y * w);
  m[3] = p[0];
  m[4] = 2 * (x * y + z * w);
  m[5] = 1 - 2 * (x * x + z * z);
  m[6] = 2 * (y * z - x * w);
  m[7] = p[1];
  m[8] = 2 * (x * z - y * w);
  m[9] = 2 * (y * z + x * w);
  m[10] = 1 - 2 * (x * x + y * y);
  m[11] = p[2];
}

// The first call without a bridge clears and logs, and the following ones return at once. A call
// with a bridge, or with a null record, arms the clearing again.
void CtrlStatusToVRDriver(sShmOpenVRDriver* r, ZCController* bridge) {
  if (!r) {
    gClearedOnce.store(false);
    return;
  }
  if (!bridge) {
    if (!gClearedOnce.load()) {
      SERVER_LOG_INFO("Clear mapped controller data (first time only)");
      ClearControllerFields(r);
      gClearedOnce.store(true);
    }
    return;
  }
  CopyStatus(r, bridge->HandControllerStatusCopy(ZC_DEVICE_LEFT), 0);
  CopyStatus(r, bridge->HandControllerStatusCopy(ZC_DEVICE_RIGHT), 1);
  CopyPose(bridge->GetHandControllerData(ZC_DEVICE_LEFT), r->leftControllerPose,
           r->leftControllerVelocity, r->leftControllerAngularVelocity, r->controllerPoseTime[0],
           r->trackingStateLeft);
  CopyPose(bridge->GetHandControllerData(ZC_DEVICE_RIGHT), r->rightControllerPose,
           r->rightControllerVelocity, r->rightControllerAngularVelocity, r->controllerPoseTime[1],
           r->trackingStateRight);
  gClearedOnce.store(false);
}

void CtrlUpgradeCheckTask(sShmOpenVRDriver* record) {
  // Taken off before the check starts, so a connection change during the check stays counted and
  // makes ControllerSteps start another task afterwards.
  ctrlCheckPending.fetch_sub(1);
  Sleep(100);
  {
    // Our own reference: a bridge closed meanwhile (mirror mode, end of the run, controller
    // update) stays alive until this check lets go of it.
    BridgeHandle bridge = GetBridgeHolder().Get();
    if (bridge && olUpgradeZCCtrlCheck(bridge.get())) olUpgradeNotificationRefresh(record);
  }
  // Dropped last, after the inner scope has let go of the bridge. End waits on this flag, so its
  // wait covers both the use of the record and a bridge close in this task.
  ctrlCheckRunning.exchange(0);
}

// ---- VR system -----------------------------------------------------------------------------

VRSystem::VRSystem(sShmOpenVRDriver* record, SharedHMDDataBus* bus) : record_(record), bus_(bus) {
  // Without a bus zcSystem_ stays null, and Start then refuses to run.
  if (bus_) zcSystem_ = bus_->ByteToZCSystemDataPtr(bus_->GetData(eShmZcSystem));
}

bool VRSystem::Start() {
  if (!bus_ || !record_) {
    SERVER_LOG_ERROR("VR SharedSystem Error.");
    return false;
  }
  SERVER_LOG_INFO("Start VR System Thread.");
  if (!gHolderActive.exchange(true)) SERVER_LOG_INFO("Controller System Start.");
  Sleep(200);
  StoreFloat(record_->serverHeartbeat, kWatchdogHold);
  StoreFloat(record_->driverWatchdog, kWatchdogHold);
  SwitchHmdDisplayMode(1);
  // Tested before the mirror state is stored, because that store would wipe out a stop that
  // arrived during the sleep above.
  if (AtomicLoad(record_->runState) == kRunStateStopped) {
    SERVER_LOG_INFO("HMD_DETACH detected at VRSystem init, aborting.");
    return false;
  }
  SetRunState(record_, kRunStateMirror);
  AtomicStore(record_->thermalStatus, uint32_t(0));
  AtomicStore(record_->limitationFlags, uint8_t(0));
  AtomicStore(record_->hapticRequest[0].pending, uint8_t(0));
  AtomicStore(record_->hapticRequest[1].pending, uint8_t(0));
  // The memory and the record's word both go back to zero, so the first non-zero word of the run
  // counts as a change.
  thermal_ = ThermalMemory{};
  lastThermalStatus.store(0);
  gClearedOnce.store(false);  // a new run clears the controller fields once again
  AtomicExchange(record_->hmdDetachRequest, uint8_t(0));
  olUpgradeNotificationRefresh(record_);
  // A byte left from before the run would otherwise start the countdown and enter SteamVR mode on
  // the first pass.
  if (AtomicLoad(record_->driverAlive)) AtomicExchange(record_->driverAlive, uint8_t(0));
  // Taken after the sleeps and the display switch, so the first pass does not count them in its
  // dt.
  lastPassNs_ = platform::GetClock().NowNs();
  return true;
}

// A standard exception abandons the remaining steps of this pass but not the run: true is
// returned, so the usual sleep follows and the next pass starts afresh. The time stamp is updated
// before the steps, so the next dt stays right.
bool VRSystem::Pass() {
  const int64_t now = platform::GetClock().NowNs();
  const float dt = static_cast<float>(now - lastPassNs_) * 1e-9f;
  lastPassNs_ = now;
  try {
    return PassSteps(dt);
  } catch (const std::runtime_error& e) {
    std::printf("exception runtime error: %s\n", e.what());
  } catch (const std::exception& e) {
    std::printf("exception other error: %s\n", e.what());
  }
  std::fflush(stdout);
  return true;
}

void VRSystem::ReadButtons() {
  BusLock lock(bus_);
  // Without the lock the previous button values stay, so a held button is not mistaken for a
  // released one.
  if (!lock.Held()) return;
  sShmHIDPackData hid;
  std::memcpy(&hid, bus_->GetData(eShmHmdData), sizeof(hid));
  buttons_[0] = hid.volumeUpButton;
  buttons_[1] = hid.volumeDownButton;
  buttons_[2] = hid.passthroughButton;
}

bool VRSystem::PassSteps(float dt) {
  ReadButtons();
  HmdButtonContoller(record_, buttons_[0] != 0, buttons_[1] != 0, buttons_[2] != 0, dt);
  AtomicStore(record_->passThroughOn, uint8_t(GetButtonState().passThroughState));

  const uint8_t state = AtomicLoad(record_->runState);
  if (state == kRunStateMirror || state == kRunStateSteamVR) ApplySettings();
  ApplyChaperoneChange();

  // The mode switches sleep for a second, and the cap keeps the next pass from taking that whole
  // second off: it costs 0.1. From 2.0 the countdown therefore needs at least 20 passes to run
  // out, which gives the driver time to report again.
  if (countdown_ > 0.0f) countdown_ -= std::min(dt, kMaxCountdownStep);
  if (AtomicLoad(record_->driverAlive)) {
    // Consumed by writing zero, so the driver must set it again to keep the countdown at 2
    // seconds.
    AtomicExchange(record_->driverAlive, uint8_t(0));
    countdown_ = kModeCountdown;
  }

  HandleRoomSetup();

  // Above zero leads to SteamVR mode and below zero to mirror mode. Exactly zero, the starting
  // value, changes nothing, so a run stays in mirror mode until the driver first reports.
  if (AtomicLoad(record_->runState) == kRunStateMirror && countdown_ > 0.0f) {
    if (!EnterSteamVRMode()) return false;
  }
  if (AtomicLoad(record_->runState) == kRunStateSteamVR && countdown_ < 0.0f) EnterMirrorMode();

  // This reference keeps the bridge alive through the controller steps even if another thread
  // empties the holder meanwhile.
  BridgeHandle bridge = GetBridgeHolder().Get();
  // 1 means the service runs, -1 that it does not, and 0 that there is no bridge.
  liveness_ = bridge ? (Links().IsProcessRunning(*bridge) ? 1 : -1) : 0;
  if (liveness_ == -1) {
    // Ten failed passes are tolerated and the eleventh ends the run. A pass with a running service
    // resets the count, while a pass without a bridge leaves it alone.
    if (++failures_ > kMaxServiceFailures) {
      SERVER_LOG_ERROR("dead lumoralinkhcsvc.exe.");
      SetRunState(record_, kRunStateStopped);
      return false;
    }
  } else if (liveness_ == 0) {
    BusLock lock(bus_);
    if (lock.Held()) CtrlStatusToVRDriver(record_, nullptr);
  } else {
    failures_ = 0;
    ControllerSteps(*bridge, dt);
  }
  // Released before the display and thermal steps, which do not need it, so this thread delays a
  // pending close no longer than necessary.
  bridge.reset();

  if (displayCountdown_ > 0) {
    --displayCountdown_;
  } else {
    if (!Links().HeadsetDisplayPresent()) {
      SERVER_LOG_ERROR("An error has occurred with DisplayPort.");
      SetRunState(record_, kRunStateStopped);
    }
    displayCountdown_ = kDisplayCheckPasses;
  }

  const uint32_t word = AtomicLoad(record_->thermalStatus);
  if (word != thermal_.word) {
    uint8_t flags = AtomicLoad(record_->limitationFlags);
    const bool mirror = AtomicLoad(record_->runState) == kRunStateMirror;
    const int alert = ApplyThermalChange(thermal_, word, mirror, Links().ColourStreaming(), flags);
    AtomicStore(record_->limitationFlags, flags);
    lastThermalStatus.store(static_cast<int>(word));
    // A word without an alert must not replace an earlier one that may still be waiting.
    if (alert >= 0) pendingAlert.store(alert);
  }

  if (AtomicLoad(record_->hmdDetachRequest)) {
    SERVER_LOG_INFO("Receive hmd_detach_request");
    SetRunState(record_, kRunStateStopped);
    AtomicExchange(record_->hmdDetachRequest, uint8_t(0));
    SERVER_LOG_INFO("Set HMD_DETACH;");
    return false;
  }
  return true;
}

void VRSystem::ApplySettings() {
  // The record's luminance is a level 1 to 5 (0 allowed); anything larger would never equal the
  // MCU's level and be re-applied and saved on every pass.
  const int mcuLevel = Links().GetBacklightLevel();
  const int luminance = std::min<int>(AtomicLoad(record_->luminance), 5);
  const uint32_t word = AtomicLoad(record_->thermalStatus);
  const HmdSettings current = GetHmdSettings();
  // Both tests are needed. The word shows a new level 4 at once, before the thermal step later in
  // this pass has stored it, and level4 keeps the display dim at level 3 on the way down.
  if ((word & 0xFF) < 4 && !thermal_.level4) {
    // Compared with the MCU's own level rather than the saved setting, so a backlight that differs
    // for another reason is corrected too.
    if (luminance != mcuLevel) {
      const bool saved = ChangeAndSaveHmdSettings([&](HmdSettings& s) { s.luminance = luminance; });
      SetHmdLuminance(static_cast<uint32_t>(luminance));
      if (!saved) SERVER_LOG_ERROR("Failed to SaveHmdProperty");
      SERVER_LOG_INFO("Luminance Data Save. Value is %d.", luminance);
    }
  } else if (mcuLevel != 1 && (word & 0xFF) < 7) {
    // The saved luminance is left alone. When the limit lifts, the record's level differs from the
    // MCU's 1 and the branch above restores it.
    SetHmdLuminance(1);
    SERVER_LOG_ERROR("TEMP WARNING Set luminance value to minimum.");
  }

  const int userHeight = AtomicLoad(record_->userHeight);
  if (userHeight != current.userHeight) {
    if (!ChangeAndSaveHmdSettings([&](HmdSettings& s) { s.userHeight = userHeight; }))
      SERVER_LOG_ERROR("Failed to SaveHmdProperty");
    SERVER_LOG_INFO("UserHeight Data Save. Value is %d.", userHeight);
  }
  const bool audioPreview = AtomicLoad(record_->audioPreview) != 0;
  if (audioPreview != current.audioPreview) {
    if (!ChangeAndSaveHmdSettings([&](HmdSettings& s) { s.audioPreview = audioPreview; }))
      SERVER_LOG_ERROR("Failed to SaveHmdProperty");
  }
  const int areaSize = AtomicLoad(record_->chapPlayAreaSize);
  if (areaSize != current.chapPlayAreaSize) {
    if (!ChangeAndSaveHmdSettings([&](HmdSettings& s) { s.chapPlayAreaSize = areaSize; }))
      SERVER_LOG_ERROR("Failed to SaveHmdProperty");
    SERVER_LOG_INFO("ChapAreaSize Data Save. Value is %d.", areaSize);
  }
  const int polygons = AtomicLoad(record_->chapNumPolygon);
  if (polygons != current.chapNumPolygon) {
    if (!ChangeAndSaveHmdSettings([&](HmdSettings& s) { s.chapNumPolygon = polygons; }))
      SERVER_LOG_ERROR("Failed to SaveHmdProperty");
    SERVER_LOG_INFO("ChapPolygonNum Data Save. Value is %d.", polygons);
  }
}

void VRSystem::ApplyChaperoneChange() {
  if (!AtomicLoad(record_->chaperoneChanged)) return;
  const bool steamVR = AtomicLoad(record_->runState) == kRunStateSteamVR;
  if (steamVR && !chaperoneBusy.load()) {
    {
      // Held from init to shutdown so that no other holder of this lock can run its sequence in
      // between, and dropped before the tracking reset.
      auto sequence = LockOpenVRSequence();
      InitOpenVRInterface();
      SetChapFromLumoraApp(record_);
      ShutdownOpenVRInterface();
    }
    TrackingReset("SLAM reset - chaperone");
  }
  // Clears bit 0 and keeps the other seven. HandleRoomSetup runs next in the pass and would
  // otherwise act on that bit and reset tracking again.
  if (steamVR) AtomicAnd(record_->roomSetupFinished, uint8_t(0xFE));
  AtomicStore(record_->chaperoneChanged, uint8_t(0));
}

void VRSystem::HandleRoomSetup() {
  if (!(AtomicLoad(record_->roomSetupFinished) & 1)) return;
  TrackingReset("6DOF reset");
  SERVER_LOG_INFO("VRCHAP file Update");
  // Handled once, whatever the file holds: a file that does not parse must not bring the reset
  // back on every pass.
  AtomicAnd(record_->roomSetupFinished, uint8_t(0xFE));
  try {
    UpdateChaperoneFile();
  } catch (const std::exception& e) {
    SERVER_LOG_ERROR("VRCHAP file not updated: %s", e.what());
  }
}

bool VRSystem::EnterSteamVRMode() {
  SERVER_LOG_INFO("Enter SteamVR Mode.");
  SetPassThroughOff();
  StoreFloat(record_->serverHeartbeat, kWatchdogHold);
  StoreFloat(record_->driverWatchdog, kWatchdogHold);
  SwitchHmdDisplayMode(0);
  Sleep(1000);
  Links().SetStereoStreaming(true);
  TrackingReset("SteamVR entry");
  BridgeHandle bridge;
  // A bridge still in the holder is treated like a failed open: the handle stays null and the run
  // stops.
  if (!GetBridgeHolder().Get()) bridge = Links().OpenControllerSystem();
  if (!bridge) {
    SERVER_LOG_ERROR("Failed to start ZCController.");
    SetRunState(record_, kRunStateStopped);
    return false;
  }
  // Stored before the state changes, so a thread that sees SteamVR mode can find the bridge. If a
  // stop came during the switch, false is returned and the bridge is left for End to take.
  GetBridgeHolder().Set(std::move(bridge));
  return SwitchRunState(record_, kRunStateMirror, kRunStateSteamVR);
}

void VRSystem::EnterMirrorMode() {
  SERVER_LOG_INFO("Enter Mirror Mode.");
  StoreFloat(record_->serverHeartbeat, kWatchdogHold);
  SetHmdDisplayPower(1);
  wornState.store(1);
  SwitchHmdDisplayMode(1);
  Sleep(1000);
  Links().SetStereoStreaming(false);
  Links().StopColourStream();
  GetBridgeHolder().Take();  // closed here, or by the last thread still using it
  SwitchRunState(record_, kRunStateSteamVR, kRunStateMirror);
  // The driver may have set the byte during the sleep above. Left in place, it would restart the
  // countdown and lead back to SteamVR mode on the next pass.
  AtomicExchange(record_->driverAlive, uint8_t(0));
}

void VRSystem::ServeControllerRequest(ZCController* bridge) {
  if (!zcSystem_) return;
  const int32_t request = AtomicLoad(zcSystem_->request);
  if (request <= 0) return;
  static constexpr eZCAction kActions[] = {ZC_ACTION_PAIR_START, ZC_ACTION_PAIR_COMPLETE,
                                           ZC_ACTION_PAIR_CLEAR, ZC_ACTION_RESUME, ZC_ACTION_PAUSE};
  bool done = false;
  // Requests 1 to 5 map to table entries 0 to 4, so 3 selects the pair-clear action. A larger
  // number, or a missing bridge, is answered with -1.
  if (bridge && request >= 1 && request <= 5) done = bridge->Action(kActions[request - 1]);
  // Written before the request returns to 0, so a requester waiting for that 0 finds the answer in
  // place.
  AtomicStore(zcSystem_->result, int32_t(done ? 1 : -1));
  AtomicStore(zcSystem_->request, int32_t(0));
}

void VRSystem::CopyControllerData(ZCController* bridge) {
  BusLock lock(bus_);
  if (lock.Held()) CtrlStatusToVRDriver(record_, bridge);
}

void VRSystem::ControllerSteps(ZCController& bridge, float dt) {
  for (int hand = 0; hand < 2; ++hand) {
    sShmHapticRequest& h = record_->hapticRequest[hand];
    float duration, frequency, amplitude;
    if (!orvel::bus::TakeHapticRequest(h, duration, frequency, amplitude)) continue;
    // An amplitude below 0.01, zero included, is raised to 0.01.
    bridge.HapticOneShot(hand ? ZC_DEVICE_RIGHT : ZC_DEVICE_LEFT, duration, frequency,
                         std::max(amplitude, 0.01f));
    AtomicStore(h.pending, uint8_t(0));
  }
  ServeControllerRequest(&bridge);
  CopyControllerData(&bridge);
  // A hand's battery shows only while it is connected and paired.
  sShmOpenVRDriver* r = record_;
  uint8_t* in = r->controllerInput;
  // Must follow CopyControllerData, which writes the battery bytes anew.
  if (!(AtomicLoad(r->connectedLeft) && AtomicLoad(r->pairedLeft))) StoreByte(in[6], 0);
  if (!(AtomicLoad(r->connectedRight) && AtomicLoad(r->pairedRight))) StoreByte(in[7], 0);

  const int32_t states[2] = {AtomicLoad(r->trackingStateLeft), AtomicLoad(r->trackingStateRight)};
  if (states[0] != lastTrackingState_[0])
    ServerLogPrint("[INFO]", "-", "Left Ctrl State Changed : %d → %d", "LoggingCtrlStateChange",
                   __LINE__, __FILE__, lastTrackingState_[0], states[0]);
  if (states[1] != lastTrackingState_[1])
    ServerLogPrint("[INFO]", "-", "Right Ctrl State Changed: %d → %d", "LoggingCtrlStateChange",
                   __LINE__, __FILE__, lastTrackingState_[1], states[1]);
  lastTrackingState_[0] = states[0];
  lastTrackingState_[1] = states[1];

  const uint8_t connected[2] = {AtomicLoad(r->connectedLeft), AtomicLoad(r->connectedRight)};
  // Connecting and disconnecting both count, and two hands changing in one pass add a single
  // check. The remembered values start at 0, so a controller already connected on the first pass
  // is checked too.
  if (connected[0] != lastConnected_[0] || connected[1] != lastConnected_[1]) {
    lastConnected_[0] = connected[0];
    lastConnected_[1] = connected[1];
    ctrlCheckPending.fetch_add(1);
  }
  // The count is tested first, since an exchange made with nothing pending would leave the flag
  // set and no task to clear it. When a task is already running, the count stays and a later pass
  // starts the next one.
  if (ctrlCheckPending.load() > 0 && !ctrlCheckRunning.exchange(1)) {
    try {
      // The task receives only the record, so it does not depend on this object.
      std::thread(CtrlUpgradeCheckTask, record_).detach();
    } catch (const std::system_error& e) {
      // No task exists to clear the flag, so it is dropped here. The pending count is still
      // untouched, and a later pass tries again.
      ctrlCheckRunning.store(0);
      SERVER_LOG_ERROR("Cannot start the controller check: %s", e.what());
    }
  }
  HeightCalibration(&bridge, dt);
}

void VRSystem::HeightCalibration(ZCController* bridge, float dt) {
  // Releasing the button restores the full 2 seconds and allows another calibration, so one press
  // calibrates at most once.
  if (!(AtomicLoad(record_->controllerInput[0]) & kCalibrationButton)) {
    holdDone_ = false;
    holdTimer_ = kCalibrationHold;
    return;
  }
  // Each pass counts for at least 5 ms, even if the clock stands still, so a hold takes 400 passes
  // at the most.
  holdTimer_ -= std::max(dt, 0.005f);
  // Run out: a tenth of a millisecond of rounding in the sum of pass times counts as zero.
  if (holdTimer_ > 1e-4f || holdDone_) return;
  holdDone_ = true;
  if (bridge) bridge->HapticOneShot(ZC_DEVICE_LEFT, 0.032f, 250.0f, 0.5f);
  float pose[16];
  Links().HeadPoseForCalibration(record_, bus_, pose);
  // With userHeight 170, offset 0 and a published height of 1.75, pose[7] is 0.05 and the offset
  // becomes -0.05. The published height then comes out at 1.70, the user's height.
  heightOffset.store(-pose[7]);
  heightClampEnabled.store(1);
  heightClampLogged.store(0);
  const HmdSettings s = GetHmdSettings();
  SERVER_LOG_INFO("Height clamp enabled. upper_margin=%.2fm, lower_margin=%.2fm, max_y=%.2fm",
                  double(s.heightUpperMargin), double(s.heightLowerMargin),
                  double(s.userHeight * 0.01f + s.heightUpperMargin));
}

void VRSystem::End() {
  // The exchange lets one caller act: after DiscardControllerBridgeHolder has cleared the flag,
  // nothing is taken here.
  if (gHolderActive.exchange(false)) {
    GetBridgeHolder().Take();
  }
  // A check task still running holds the driver record: the run's end waits for it (it takes
  // about 100 ms, and at most one bridge close).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Polls every millisecond and gives up at the deadline, so a check that hangs cannot hold up the
  // end for good.
  while (ctrlCheckRunning.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  SERVER_LOG_INFO("Finished VR System.");
}

void DiscardControllerBridgeHolder() {
  gHolderActive.store(false);
  GetBridgeHolder().Take();
}

void VRSystemThread(sShmOpenVRDriver* record) {
  VRSystem system(record, olSHMReader_GetInstance());
  // A null record also makes Start fail, so the loop below can read the run state without a test
  // of its own.
  if (!system.Start()) return;
  while (AtomicLoad(record->runState) != kRunStateStopped) {
    // A false result skips the sleep, so a stop is seen at once.
    if (system.Pass()) Sleep(5);
  }
  system.End();
}

void VRKeepaliveThread(sShmOpenVRDriver* record) {
  // A stop is noticed only after the current sleep, up to a second late.
  while (AtomicLoad(record->runState) != kRunStateStopped) {
    StoreFloat(record->serverHeartbeat, 5.0f);
    StoreFloat(record->driverWatchdog, 5.0f);
    if (AtomicLoad(record->trackingDegraded))
      SERVER_LOG_INFO("WARNING Tracking quality is degraded.");
    Sleep(1000);
  }
}

}  // namespace orvel::server
