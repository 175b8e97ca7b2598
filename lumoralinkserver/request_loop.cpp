// The server's request loop and its three update modes.
#include "lumoralinkserver/request_loop.h"

#include <signal.h>

#include <cstring>

#include "controller/zc_controller_exports.h"
#include "lumoralinkserver/main_system.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/vr_system_thread.h"
#include "platform/clock.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_upgrade.h"

using orvel::bus::AtomicExchange;
using orvel::bus::AtomicLoad;

namespace orvel::server {

std::atomic<uint8_t> hmdPresent{0};

namespace {

std::atomic<sShmOpenVRDriver*> gControlRecord{nullptr};
// A stop signal that arrived before the driver record was mapped; obeyed once it is.
std::atomic<bool> gStopPending{false};
static_assert(std::atomic<sShmOpenVRDriver*>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

void RequestExit(sShmOpenVRDriver* record) {
  AtomicExchange(record->runState, uint8_t(kRunStateStopped));
  AtomicExchange(record->request, uint8_t(kRequestExit));
}

// 5.0001 as the driver reads it (bit pattern 0x40A000D2).
float HeartbeatStart() {
  uint32_t bits = 0x40A000D2u;
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

void StoreFloat(float& field, float value) {
  std::atomic_ref<float>(field).store(value, std::memory_order_relaxed);
}

void Sleep(int64_t ms) { platform::GetClock().SleepMs(ms); }

void OnControlSignal(int) {
  sShmOpenVRDriver* record = gControlRecord.load();
  if (record) {
    RequestExit(record);
    return;
  }
  gStopPending.store(true);
  // The record may have been published meanwhile (the signal can run on another thread).
  record = gControlRecord.load();
  if (record && gStopPending.exchange(false)) RequestExit(record);
}

struct ModeInfo {
  const char* name;
  int upgradeType;
  const char* progressLine;  // nullptr: none
  bool waitForUnplug;        // completed: wait until the cable is disconnected
};

ModeInfo InfoFor(uint8_t request) {
  switch (request) {
    case kRequestHmdUpgrade:
      return {"update_system_hmd", 0, nullptr, true};
    case kRequestControllerUpgrade:
      return {"update_system_crtl", 1, "UpdateControllerThread prog %d.", false};
    default:
      return {"update_system_reset", 2, "UpdateResetThread prog %d.", true};
  }
}

}  // namespace

void InstallControlHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnControlSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void PublishRecordForControlHandler(sShmOpenVRDriver* record) {
  gControlRecord.store(record);
  // A signal during start-up must still end the server, not be lost before the bus exists.
  if (record && gStopPending.exchange(false)) RequestExit(record);
}

void RunUpdateMode(sShmOpenVRDriver* record, uint8_t request) {
  const ModeInfo mode = InfoFor(request);
  AtomicExchange(record->driverAlive, uint8_t(0));
  olResetNotificationRefresh(record, false);
  SERVER_LOG_INFO("%s.", mode.name);
  AtomicExchange(record->runState, uint8_t(kRunStateInitialised));
  StoreFloat(record->serverHeartbeat, HeartbeatStart());
  if (request == kRequestHmdUpgrade) SERVER_LOG_INFO("UpdateHmdThread thread start.");

  bool started = olUpgradeStart(mode.upgradeType) == 1;
  bool completed = false;
  if (!started) {
    // Nothing runs: the progress left by an earlier update must not be reported as this one's.
    SERVER_LOG_ERROR("%s: the update did not start.", mode.name);
    AtomicExchange(record->upgradeProgress, int32_t(-1));
  } else {
    while (AtomicLoad(record->request) == request) {
      if (AtomicLoad(record->runState) == kRunStateStopped) break;
      StoreFloat(record->serverHeartbeat, 5.0f);
      int progress = GetUpgradeProgress();
      AtomicExchange(record->upgradeProgress, int32_t(progress));
      if (progress < 0) break;
      if (progress > 100) {
        completed = mode.waitForUnplug;
        break;
      }
      if (mode.progressLine) SERVER_LOG_INFO(mode.progressLine, progress);
      Sleep(1000);
    }
    olUpgradeThreadSafe();
  }
  SERVER_LOG_INFO("%s finish.", mode.name);
  if (request == kRequestControllerUpgrade) {
    DiscardControllerBridgeHolder();
    // The update thread leaves its controller system open when it fails or runs a test mode.
    olSHM_ZCHTClose();
  }
  if (completed) {
    SERVER_LOG_INFO("Wait until the cable is disconnected.");
    while (hmdPresent.load() && AtomicLoad(record->request) != kRequestExit) Sleep(100);
  }
  AtomicExchange(record->runState, uint8_t(kRunStateStopped));
  // Back to a normal run, unless an exit was asked for meanwhile.
  std::atomic_ref<uint8_t> req(record->request);
  uint8_t current = req.load();
  while (current != kRequestExit && !req.compare_exchange_weak(current, uint8_t(kRequestRun))) {
  }
}

void RunRequestLoop(sShmOpenVRDriver* record) {
  for (;;) {
    uint8_t request = AtomicLoad(record->request);
    if (request == kRequestExit) return;
    switch (request) {
      case kRequestRun:
        launch_main_system(record);
        AtomicExchange(record->runState, uint8_t(kRunStateStopped));
        break;
      case kRequestHmdUpgrade:
      case kRequestControllerUpgrade:
      case kRequestReset:
        RunUpdateMode(record, request);
        break;
      default:
        Sleep(5000);
        break;
    }
  }
}

}  // namespace orvel::server
