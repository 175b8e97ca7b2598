// The VR system thread: the state machine of a run. Every 5 ms it chooses between mirror mode and
// SteamVR mode from the driver's liveness byte, opens and closes the controller system, applies
// the settings the companion application writes, serves controller requests and haptics, copies
// the controller data into the driver record, turns thermal changes into limits and alerts,
// watches the controller service and the headset display, and ends the run on a detach request.
// Also the keep-alive thread and the controller firmware check task.
#pragma once

#include <atomic>
#include <cstdint>

#include "lumoralinkserver/bridge_holder.h"
#include "protocol/bus_records.h"

class SharedHMDDataBus;
struct sShmZCCtrlSystem;

namespace orvel::server {

// What the VR system thread reaches outside the server (the runtime library by default). Called
// from the VR system thread only, except HeadPoseForCalibration (same thread too).
class VRSystemLinks {
 public:
  virtual ~VRSystemLinks() = default;
  // The MCU's backlight level (parameter 0).
  virtual int GetBacklightLevel();
  virtual void SetStereoStreaming(bool on);
  virtual void StopColourStream();
  virtual bool ColourStreaming();
  // Opens the controller system (starts the service); null when it cannot be opened. The
  // handle's last owner closes it.
  virtual BridgeHandle OpenControllerSystem();
  virtual bool IsProcessRunning(ZCController& bridge);
  // True while the headset panel is among the active displays.
  virtual bool HeadsetDisplayPresent();
  // The tracked head pose before the user-height rule, 4 x 4 row-major (translation y at 7).
  virtual void HeadPoseForCalibration(sShmOpenVRDriver* record, SharedHMDDataBus* bus,
                                      float pose[16]);
};
// Tests install their own; nullptr restores the default.
void SetVRSystemLinks(VRSystemLinks* links);

// Thermal memory of a run: the last status word seen and the level-4 and level-2 flags.
struct ThermalMemory {
  uint32_t word = 0;
  bool level4 = false;
  bool level2 = false;
};
// Applies a new thermal status word: updates `memory` and the limitation bits in `flags`, and
// returns the alert to show (-1 none). Level changes are read as crossings, so a jump over a
// threshold acts as the steps in between would.
int ApplyThermalChange(ThermalMemory& memory, uint32_t word, bool mirrorMode, bool colourStreaming,
                       uint8_t& flags);

// Controller bridge data into the driver record; called with the bus mutex held. Without a
// bridge the controller fields are cleared once.
void CtrlStatusToVRDriver(sShmOpenVRDriver* record, ZCController* bridge);
// The 3 x 4 row-major pose of a controller record (quaternion x, y, z, w with y and z negated).
void ControllerPoseMatrix(const float position[3], const float quaternion[4], float out[12]);

// Pending controller firmware checks and the flag of the running one.
extern std::atomic<int> ctrlCheckPending;
extern std::atomic<uint8_t> ctrlCheckRunning;
// Runs detached: checks the controllers' firmware on the current bridge.
void CtrlUpgradeCheckTask(sShmOpenVRDriver* record);

// One VR system thread's state; VRSystemThread drives it (tests call Start, Pass and End).
class VRSystem {
 public:
  VRSystem(sShmOpenVRDriver* record, SharedHMDDataBus* bus);
  // The start steps; false when the thread ends at once (no bus, or a detach at start).
  bool Start();
  // One pass; false when the next pass must follow without the 5 ms sleep.
  bool Pass();
  // The end steps (closes the bridge).
  void End();

  float Countdown() const { return countdown_; }
  int ServiceFailures() const { return failures_; }

 private:
  bool PassSteps(float dt);
  void ApplySettings();
  void ApplyChaperoneChange();
  void HandleRoomSetup();
  bool EnterSteamVRMode();
  void EnterMirrorMode();
  void ControllerSteps(ZCController& bridge, float dt);
  void ServeControllerRequest(ZCController* bridge);
  void CopyControllerData(ZCController* bridge);
  void HeightCalibration(ZCController* bridge, float dt);
  void ReadButtons();

  sShmOpenVRDriver* record_;
  SharedHMDDataBus* bus_;
  sShmZCCtrlSystem* zcSystem_ = nullptr;
  float countdown_ = 0.0f;
  int failures_ = 0;
  int displayCountdown_ = 600;
  int64_t lastPassNs_ = 0;
  float holdTimer_ = 2.0f;
  bool holdDone_ = false;
  int liveness_ = 10;
  ThermalMemory thermal_;
  uint8_t lastConnected_[2] = {0, 0};
  int32_t lastTrackingState_[2] = {0, 0};
  uint8_t buttons_[3] = {0, 0, 0};  // volume up, volume down, pass-through
};

// After a controller update: closes the run's bridge (when one is left) and forgets the holder.
void DiscardControllerBridgeHolder();

void VRSystemThread(sShmOpenVRDriver* record);
void VRKeepaliveThread(sShmOpenVRDriver* record);

}  // namespace orvel::server
