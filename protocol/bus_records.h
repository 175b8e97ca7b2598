// Byte layouts of the three record regions of the headset data bus, shared by the server, the
// driver plug-in and hosts of the runtime library. Every offset is pinned below.
//
// Fields that several processes or threads write without the bus mutex (runState, request,
// upgradeNotification, upgradeProgress, driverAlive, roomSetupFinished, reconnectCableRequest,
// hmdDetachRequest) are only changed through the Atomic* helpers at the end of this file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Values of sShmOpenVRDriver::runState.
enum ServerRunState : uint8_t {
  kRunStateMirror = 0,       // SteamVR not in use
  kRunStateSteamVR = 1,      // SteamVR mode
  kRunStateInitialised = 4,  // worker threads starting, or an update runs
  kRunStateStopped = 10,     // stopped or exiting
};

// Values of sShmOpenVRDriver::request.
enum ServerRequest : uint8_t {
  kRequestRun = 0,
  kRequestHmdUpgrade = 1,
  kRequestControllerUpgrade = 2,
  kRequestReset = 3,
  kRequestExit = 10,
};

// sShmHIDPackData and sShmVersionBlock are plain C records (public C headers use them).
#include "protocol/bus_samples_c.h"

static_assert(sizeof(sShmHIDPackData) == 52);
static_assert(offsetof(sShmHIDPackData, worn) == 0);
static_assert(offsetof(sShmHIDPackData, gyro) == 1);
static_assert(offsetof(sShmHIDPackData, accel) == 13);
static_assert(offsetof(sShmHIDPackData, volumeUpButton) == 25);
static_assert(offsetof(sShmHIDPackData, volumeDownButton) == 26);
static_assert(offsetof(sShmHIDPackData, passthroughButton) == 27);
static_assert(offsetof(sShmHIDPackData, thermalStatus) == 28);
static_assert(offsetof(sShmHIDPackData, sampleTime) == 32);
static_assert(offsetof(sShmHIDPackData, temperature) == 36);
static_assert(offsetof(sShmHIDPackData, imuTemperature) == 48);

static_assert(sizeof(sShmVersionBlock) == 72);

// One haptic pulse request from the driver; `pending` is written last (release) and read first
// (acquire), so the three values are complete when it reads 1.
struct sShmHapticRequest {
  uint8_t pending;
  uint8_t reserved[3];
  float duration;
  float frequency;
  float amplitude;
};
static_assert(sizeof(sShmHapticRequest) == 16);

// Region 4: status, settings, requests and poses shared by the server, the driver and hosts.
struct sShmOpenVRDriver {
  uint8_t runState;  // ServerRunState
  uint8_t request;   // ServerRequest
  uint8_t reserved0[2];
  float serverHeartbeat;
  float driverWatchdog;
  uint8_t upgradeNotification;  // bit 0 headset, 1 receiver, 2 left, 3 right, 4 reset needed
  uint8_t reserved1[3];
  int32_t upgradeProgress;  // 0..100 running, >100 finished, <0 failed
  uint8_t passThroughOn;
  uint8_t luminance;
  uint8_t driverAlive;
  uint8_t displayMode;
  uint8_t audioPreview;
  uint8_t trackingDegraded;
  uint8_t userHeight;  // units of 0.01 m
  uint8_t limitationFlags;
  uint32_t thermalStatus;
  uint8_t hmdNotifyRequest;
  uint8_t chaperoneChanged;
  uint8_t reserved2[2];
  int32_t chapPlayAreaSize;
  int32_t chapNumPolygon;
  uint8_t runtimeLaunched;
  uint8_t reserved3[3];
  sShmVersionBlock versionBlock;
  float headPose[12];  // 3x4 row-major, translation in elements 3, 7, 11 (metres)
  uint8_t reserved4[504];
  uint8_t chargingLeft;
  uint8_t chargingRight;
  uint8_t connectedLeft;
  uint8_t connectedRight;
  uint8_t pairedLeft;
  uint8_t pairedRight;
  uint8_t reserved5[2];
  int32_t trackingStateLeft;
  int32_t trackingStateRight;
  float leftControllerPose[12];
  float rightControllerPose[12];
  float leftControllerVelocity[3];
  float rightControllerVelocity[3];
  float leftControllerAngularVelocity[3];
  float rightControllerAngularVelocity[3];
  uint64_t controllerPoseTime[2];  // ns, left then right
  uint8_t controllerInput[32];
  uint8_t reserved6[8];
  sShmHapticRequest hapticRequest[2];  // left, right
  uint8_t roomSetupFinished;
  uint8_t reconnectCableRequest;
  uint8_t hmdDetachRequest;
  uint8_t reserved7;
  float headAngularVelocity[3];  // rad/s
  uint64_t headPoseTime;         // us, server's monotonic clock
};

static_assert(std::is_standard_layout_v<sShmOpenVRDriver>);
static_assert(sizeof(sShmOpenVRDriver) == 944);
static_assert(offsetof(sShmOpenVRDriver, runState) == 0);
static_assert(offsetof(sShmOpenVRDriver, request) == 1);
static_assert(offsetof(sShmOpenVRDriver, serverHeartbeat) == 4);
static_assert(offsetof(sShmOpenVRDriver, driverWatchdog) == 8);
static_assert(offsetof(sShmOpenVRDriver, upgradeNotification) == 12);
static_assert(offsetof(sShmOpenVRDriver, upgradeProgress) == 16);
static_assert(offsetof(sShmOpenVRDriver, passThroughOn) == 20);
static_assert(offsetof(sShmOpenVRDriver, luminance) == 21);
static_assert(offsetof(sShmOpenVRDriver, driverAlive) == 22);
static_assert(offsetof(sShmOpenVRDriver, displayMode) == 23);
static_assert(offsetof(sShmOpenVRDriver, audioPreview) == 24);
static_assert(offsetof(sShmOpenVRDriver, trackingDegraded) == 25);
static_assert(offsetof(sShmOpenVRDriver, userHeight) == 26);
static_assert(offsetof(sShmOpenVRDriver, limitationFlags) == 27);
static_assert(offsetof(sShmOpenVRDriver, thermalStatus) == 28);
static_assert(offsetof(sShmOpenVRDriver, hmdNotifyRequest) == 32);
static_assert(offsetof(sShmOpenVRDriver, chaperoneChanged) == 33);
static_assert(offsetof(sShmOpenVRDriver, chapPlayAreaSize) == 36);
static_assert(offsetof(sShmOpenVRDriver, chapNumPolygon) == 40);
static_assert(offsetof(sShmOpenVRDriver, runtimeLaunched) == 44);
static_assert(offsetof(sShmOpenVRDriver, versionBlock) == 48);
static_assert(offsetof(sShmOpenVRDriver, versionBlock.mcuVersion) == 48);
static_assert(offsetof(sShmOpenVRDriver, versionBlock.usbMuxVersion) == 80);
static_assert(offsetof(sShmOpenVRDriver, versionBlock.rfVersion) == 84);
static_assert(offsetof(sShmOpenVRDriver, versionBlock.leftControllerVersion) == 96);
static_assert(offsetof(sShmOpenVRDriver, versionBlock.rightControllerVersion) == 108);
static_assert(offsetof(sShmOpenVRDriver, headPose) == 120);
static_assert(offsetof(sShmOpenVRDriver, reserved4) == 168);
static_assert(offsetof(sShmOpenVRDriver, chargingLeft) == 672);
static_assert(offsetof(sShmOpenVRDriver, chargingRight) == 673);
static_assert(offsetof(sShmOpenVRDriver, connectedLeft) == 674);
static_assert(offsetof(sShmOpenVRDriver, connectedRight) == 675);
static_assert(offsetof(sShmOpenVRDriver, pairedLeft) == 676);
static_assert(offsetof(sShmOpenVRDriver, pairedRight) == 677);
static_assert(offsetof(sShmOpenVRDriver, trackingStateLeft) == 680);
static_assert(offsetof(sShmOpenVRDriver, trackingStateRight) == 684);
static_assert(offsetof(sShmOpenVRDriver, leftControllerPose) == 688);
static_assert(offsetof(sShmOpenVRDriver, rightControllerPose) == 736);
static_assert(offsetof(sShmOpenVRDriver, leftControllerVelocity) == 784);
static_assert(offsetof(sShmOpenVRDriver, rightControllerVelocity) == 796);
static_assert(offsetof(sShmOpenVRDriver, leftControllerAngularVelocity) == 808);
static_assert(offsetof(sShmOpenVRDriver, rightControllerAngularVelocity) == 820);
static_assert(offsetof(sShmOpenVRDriver, controllerPoseTime) == 832);
static_assert(offsetof(sShmOpenVRDriver, controllerInput) == 848);
static_assert(offsetof(sShmOpenVRDriver, hapticRequest) == 888);
static_assert(offsetof(sShmOpenVRDriver, hapticRequest[1]) == 904);
static_assert(offsetof(sShmOpenVRDriver, hapticRequest[1].duration) == 908);
static_assert(offsetof(sShmOpenVRDriver, hapticRequest[1].amplitude) == 916);
static_assert(offsetof(sShmOpenVRDriver, roomSetupFinished) == 920);
static_assert(offsetof(sShmOpenVRDriver, reconnectCableRequest) == 921);
static_assert(offsetof(sShmOpenVRDriver, hmdDetachRequest) == 922);
static_assert(offsetof(sShmOpenVRDriver, headAngularVelocity) == 924);
static_assert(offsetof(sShmOpenVRDriver, headPoseTime) == 936);

// Offsets inside controllerInput (left/right pairs).
constexpr size_t kControllerInputButtonLeft = 0;   // raw byte 16; bit 0 is state code 30
constexpr size_t kControllerInputButtonRight = 1;  // code 31
constexpr size_t kControllerInputBatteryLeft = 6;  // level in bits 0-6, bit 7 charging
constexpr size_t kControllerInputBatteryRight = 7;

// Region 5: one hand-controller system request from a host to the server.
struct sShmZCCtrlSystem {
  int32_t request;  // 0 idle; 1 pair start, 2 pair complete, 3 pair clear, 4 resume, 5 pause
  int32_t result;   // 0 pending; 1 done; -1 failed or not possible
};
static_assert(sizeof(sShmZCCtrlSystem) == 8);
static_assert(offsetof(sShmZCCtrlSystem, request) == 0);
static_assert(offsetof(sShmZCCtrlSystem, result) == 4);

// Atomic access to record fields in a mapped region. The mapping is page aligned and the fields
// are naturally aligned, which std::atomic_ref requires.
namespace orvel::bus {

template <class T>
inline T AtomicLoad(T& field, std::memory_order order = std::memory_order_acquire) {
  return std::atomic_ref<T>(field).load(order);
}
template <class T>
inline void AtomicStore(T& field, T value, std::memory_order order = std::memory_order_release) {
  std::atomic_ref<T>(field).store(value, order);
}
template <class T>
inline T AtomicExchange(T& field, T value) {
  return std::atomic_ref<T>(field).exchange(value, std::memory_order_acq_rel);
}
template <class T>
inline T AtomicOr(T& field, T bits) {
  return std::atomic_ref<T>(field).fetch_or(bits, std::memory_order_acq_rel);
}
template <class T>
inline T AtomicAnd(T& field, T bits) {
  return std::atomic_ref<T>(field).fetch_and(bits, std::memory_order_acq_rel);
}

// The driver's haptic request: values first, then the pending byte (release).
inline void PostHapticRequest(sShmHapticRequest& r, float duration, float frequency,
                              float amplitude) {
  r.duration = duration;
  r.frequency = frequency;
  r.amplitude = amplitude;
  AtomicStore<uint8_t>(r.pending, 1, std::memory_order_release);
}

// The server's side: true and the values when a request is pending (acquire); the caller clears
// `pending` after sending it.
inline bool TakeHapticRequest(sShmHapticRequest& r, float& duration, float& frequency,
                              float& amplitude) {
  if (AtomicLoad<uint8_t>(r.pending, std::memory_order_acquire) == 0) return false;
  duration = r.duration;
  frequency = r.frequency;
  amplitude = r.amplitude;
  return true;
}

}  // namespace orvel::bus
