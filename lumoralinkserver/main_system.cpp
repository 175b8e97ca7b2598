// One headset run: open, display handshake, worker threads, supervision, close.
#include "lumoralinkserver/main_system.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "camera/camera_api.h"
#include "device_api.h"
#include "lumoralinkserver/button_controller.h"
#include "lumoralinkserver/hmd_display_config.h"
#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/request_loop.h"
#include "lumoralinkserver/run_feedback.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/worker_threads.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "serial/orvelhmd_serial_api_c.h"
#include "upgrade/orvelhmd_connect_prog.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/orvelhmd_upgrade.h"

using orvel::bus::AtomicExchange;
using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;

namespace orvel::server {

std::atomic<uint8_t> wornState{1};
std::atomic<float> displayOffTimer{0.0f};
std::atomic<int> lastThermalStatus{0};
std::array<ImuCalibrationTable, 4> imuCalibrationTables{};

namespace {

// MCU parameters of the handshake and of the end of a run.
constexpr int kParamLuminance = 0;
constexpr int kParamDisplayMode = 1;
constexpr int kParamProximity = 2;
constexpr int kParamReset = 8;
constexpr int kParamFirstImuCurve = 10;
constexpr int kParamDisplayPortReady = 14;
constexpr int kParamSecondStage = 15;

constexpr uint8_t kResetNeededBit = 0x10;

void Sleep(int64_t ms) { platform::GetClock().SleepMs(ms); }

void ResetRunState() {
  wornState.store(1);
  ResetButtonState();
  ResetHmdSettingsForRun();
  displayOffTimer.store(0.0f);
  lastThermalStatus.store(0);
  std::lock_guard<std::mutex> lock(rgbMutex);
  rgbStreamBusy = false;
}

void ReadImuCalibrationTables() {
  for (int n = 0; n < 4; ++n) {
    float values[32] = {};
    if (olCmdGetParamFloatArray(kParamFirstImuCurve + n, values) != 16) continue;
    imuCalibrationTables[n] = ImuCalibrationTableFromCurve(values);
  }
}

// Asks the MCU for a reset when the headset is still there, and lifts the function limits.
void ResetHeadsetAfterRun(sShmOpenVRDriver* record) {
  if (hmdPresent.load()) olCmdSetParamInt(kParamReset, 1);
  AtomicStore(record->limitationFlags, uint8_t(0));
}

}  // namespace

std::string CompanionFolder() { return platform::SelfExeDir() + "/../../lumoralink/"; }

bool StartProcessIfNotRunning(const std::string& folder, const std::string& imageName) {
  if (!platform::FindProcessesByName(imageName).empty()) return false;
  platform::StartOptions options;
  options.path = folder + imageName;
  std::string error;
  pid_t pid = platform::StartProcess(options, &error);
  if (pid < 0) return false;
  // Nobody waits for the companion; reaping it keeps no zombie behind when it ends first.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

bool reset_system_opener(sShmOpenVRDriver* record) {
  if (olDFUCheck() == 1) {
    olResetNotificationRefresh(record, true);
    hmdPresent.store(1);
    SERVER_LOG_INFO("DFU found.");
    return false;
  }
  if (olCommanderOpen() == 1) {
    SERVER_LOG_INFO("olCommanderOpen found.");
    if (olWriterCheck() == 1) {
      olResetNotificationRefresh(record, true);
      hmdPresent.store(1);
      SERVER_LOG_INFO("Writer found.");
      return false;
    }
  }
  olResetNotificationRefresh(record, false);
  return false;
}

namespace {
// Why the firmware check refused the last open, so that an open retried every 100 ms says it once.
std::string gUpgradeCheckRefusal;
}  // namespace

bool main_system_opener(sShmOpenVRDriver* record) {
  ResetRunState();
  if (olHIDOpen(2) != 1) {
    SERVER_LOG_ERROR("Cannot HMD open.");
    return reset_system_opener(record);
  }
  SERVER_LOG_INFO("HMD HID opened.");
  if (olUpgradeCheck() != 1) {
    std::error_code ec;
    const std::string manifest = platform::WideToUtf8(upgrade::kManifestPath);
    const std::string reason = std::filesystem::is_regular_file(manifest, ec)
                                   ? "the headset's firmware check failed"
                                   : "no firmware manifest at " + manifest + " (working folder " +
                                         std::filesystem::current_path(ec).string() + ")";
    if (reason != gUpgradeCheckRefusal)
      SERVER_LOG_ERROR("Cannot open the headset: %s; retrying.", reason.c_str());
    gUpgradeCheckRefusal = reason;
    return false;
  }
  gUpgradeCheckRefusal.clear();
  if (bxOpen(0, 0) != 1) {
    SERVER_LOG_ERROR("Cannot stereo camera open.");
    return false;
  }
  SERVER_LOG_INFO("Stereo camera opened.");
  if (bxRGBOpen() != 1) SERVER_LOG_ERROR("WARNING Cannot RGB camera open. Ignore this camera.");
  SERVER_LOG_INFO("RGB camera opened.");
  if (olCommanderOpen() != 1) {
    SERVER_LOG_ERROR("Cannot Command SerialPort open.");
    return false;
  }
  SERVER_LOG_INFO("Command SerialPort opened.");
  if (olAudioOpen() != 1) {
    SERVER_LOG_ERROR("Cannot Audio Controller open.");
    return false;
  }
  SERVER_LOG_INFO("Audio Controller opened.");
  bxVideoTransfer(0);
  bxRGBVideoTransfer(0);
  if (StartProcessIfNotRunning(CompanionFolder(), "LumoraLink"))
    SERVER_LOG_INFO("Since Lumoralink does not exist, it started automatically.");
  return OpenSoundEngine();
}

void main_system_closer() {
  Sleep(300);
  olAudioClose();
  olCommanderClose();
  bxRGBClose();
  bxClose();
  olHIDClose();
  CloseSoundEngine();
}

bool InitializeMode(int luminance) {
  olCmdSetParamInt(kParamProximity, 0);
  Sleep(100);
  olCmdSetParamInt(kParamDisplayMode, 1);
  bool ready = false;
  for (int i = 0; i < 10 && !ready; ++i) {
    ready = olCmdGetParamInt(kParamDisplayPortReady) != 0;
    Sleep(1000);
  }
  if (!ready) {
    SERVER_LOG_ERROR("DisplayPortReady: Timeout");
    return false;
  }
  if (!olCmdSetParamInt(kParamSecondStage, 1)) {
    SERVER_LOG_ERROR("Failed to set second stage.");
    return false;
  }
  SetHmdDisplayPower(0);
  InitHMDDisplayConfig();
  SetHmdDisplayPower(1);
  Sleep(1000);
  olCmdSetParamInt(kParamLuminance, luminance);
  Sleep(100);
  olCmdSetParamInt(kParamProximity, 1);
  return true;
}

void main_system(sShmOpenVRDriver* record) {
  SetDisplayRecord(record);
  ReadImuCalibrationTables();
  if (!GetHmdProperty()) SERVER_LOG_ERROR("Failed to GetHmdProperty");
  AtomicStore(record->displayMode, uint8_t(0));
  HmdSettings settings = GetHmdSettings();
  if (!InitializeMode(settings.luminance)) {
    SERVER_LOG_ERROR("Failed to initialize Lumoralink.");
    AtomicExchange(record->runState, uint8_t(kRunStateStopped));
    ResetHeadsetAfterRun(record);
    main_system_closer();
    return;
  }
  SERVER_LOG_INFO("Lumoralink Initialized.");

  settings = GetHmdSettings();
  AtomicStore(record->luminance, uint8_t(settings.luminance));
  AtomicStore(record->userHeight, uint8_t(settings.userHeight));
  AtomicStore(record->chapPlayAreaSize, int32_t(settings.chapPlayAreaSize));
  AtomicStore(record->chapNumPolygon, int32_t(settings.chapNumPolygon));
  AtomicStore(record->audioPreview, uint8_t(settings.audioPreview ? 1 : 0));
  // The driver counts its watchdog down in every run state but 10. On a freshly created bus it
  // reads 0.0, so a driver already connected would give the server up for good in the moment
  // before the VR system thread first sets it: the run's start holds the count (5.0001) instead.
  AtomicStore(record->driverWatchdog, 5.0001f, std::memory_order_relaxed);
  AtomicExchange(record->runState, uint8_t(kRunStateInitialised));

  std::vector<std::thread> threads;
  for (const WorkerThread& worker : kWorkerThreads) {
    try {
      threads.emplace_back(worker.entry, record);
    } catch (const std::system_error& e) {
      SERVER_LOG_ERROR("Cannot start %s: %s", worker.name, e.what());
      std::exit(1);
    }
    Sleep(100);
  }
  SERVER_LOG_INFO("Start Lumoralink Server.");

  while (AtomicLoad(record->runState) != kRunStateStopped &&
         AtomicLoad(record->request) == kRequestRun) {
    int alert = pendingAlert.load();
    if (alert >= 0) {
      ShowAlert(record, alert);
      pendingAlert.store(-1);
    }
    DispatchAlertMessages();
    Sleep(33);
  }
  // An exit request stops the threads here; an update request is turned into the stop by the
  // VR system thread together with its detach request.
  if (AtomicLoad(record->request) == kRequestExit)
    AtomicExchange(record->runState, uint8_t(kRunStateStopped));

  CloseAlertWindows();
  DispatchAlertMessages();
  for (std::thread& t : threads) t.join();
  Sleep(100);
  ResetHeadsetAfterRun(record);
  main_system_closer();
  SERVER_LOG_INFO("Lumoralink Server Finished.");
}

void launch_main_system(sShmOpenVRDriver* record) {
  bool opened = main_system_opener(record);
  if (!opened) {
    main_system_closer();
    SERVER_LOG_ERROR("Lumoralink Server Discard.");
    for (;;) {
      // Any other request (an update, or the exit the stop signals also ask for) is obeyed
      // while the headset is away.
      if (AtomicLoad(record->request) != kRequestRun) return;
      if (hmdPresent.load()) {
        if (main_system_opener(record)) break;
        main_system_closer();
        SERVER_LOG_ERROR("Lumoralink Server Discard.");
      }
      if (AtomicLoad(record->upgradeNotification) & kResetNeededBit) return;
      Sleep(100);
    }
  }
  hmdPresent.store(1);
  main_system(record);
}

}  // namespace orvel::server
