// The device provider.
#include "sources/server_driver_tav.h"

#include <cstdio>

#include "platform/clock.h"
#include "sources/driver_context.h"
#include "sources/driver_log.h"
#include "sources/interface_cache.h"
#include "sources/tav_tracked_controller_mp.h"
#include "sources/tav_tracked_hmd.h"

namespace orvel::driver {
namespace {

constexpr const char* kInterfaceVersions[] = {
    vr::IVRSettings_Version,
    vr::ITrackedDeviceServerDriver_Version,
    vr::IVRDisplayComponent_Version,
    vr::IVRDriverDirectModeComponent_Version,
    vr::IVRCameraComponent_Version,
    vr::IServerTrackedDeviceProvider_Version,
    vr::IVRWatchdogProvider_Version,
    vr::IVRVirtualDisplay_Version,
    vr::IVRDriverManager_Version,
    vr::IVRResources_Version,
    vr::IVRCompositorPluginProvider_Version,
    vr::IVRIPCResourceManagerClient_Version,
    nullptr,
};

// Says which host interface is missing, through the host's log when it has one.
void LogMissingInterface(const char* version) {
  if (vr::IVRDriverLog* log = LogSink() ? LogSink() : VRDriverLog()) {
    char line[kLogBufferSize];
    std::snprintf(line, sizeof(line), "ORVEL_Lumora_R7 LOG: host interface %s not found\n",
                  version);
    log->Log(line);
  }
}

}  // namespace

CServerDriver_Tav::CServerDriver_Tav() = default;
CServerDriver_Tav::~CServerDriver_Tav() { StopOnUnload(); }

vr::EVRInitError CServerDriver_Tav::Init(vr::IVRDriverContext* pDriverContext) {
  // 1. Host interfaces, all required (a missing property service would fail every device later).
  InterfaceCache& cache = InterfaceCache::Get();
  cache.ResetForProvider(pDriverContext);
  for (auto slot :
       {InterfaceCache::kServerDriverHost, InterfaceCache::kSettings, InterfaceCache::kProperties,
        InterfaceCache::kDriverLog, InterfaceCache::kDriverManager, InterfaceCache::kResources}) {
    if (!cache.Fetch(slot)) {
      LogMissingInterface(InterfaceCache::Version(slot));
      return vr::VRInitError_Init_InterfaceNotFound;
    }
  }
  // 2. The log sink.
  SetLogSinkIfEmpty(VRDriverLog());
  // 3. The driver context with its bus object and colour buffer.
  if (!context_) context_ = std::make_unique<DriverContext>(startupPassesAndWornHold_);
  context_->CreateBusAndBuffer();
  // 4. The first tick makes the first attempt to open the bus.
  context_->RecordTime();
  context_->PollSharedMemory();
  // 5. With a bus, wait up to ten passes of a second for the display to be switched to direct
  //    mode; without one, do not wait at all.
  auto& clock = orvel::platform::GetClock();
  for (int i = 0; float(i) < startupPassesAndWornHold_; ++i) {
    if (!context_->Connected()) break;
    context_->PollSharedMemory();
    if (context_->DisplayMode() != 0) break;
    clock.SleepNs(1'000'000'000);
  }
  // 6. The shared-memory thread.
  context_->StartThread();
  // 7. The headset.
  if (!hmd_) hmd_ = std::make_unique<TavTrackedHMD>(context_.get());
  // 8. No bus: no device is announced.
  if (!context_->Connected()) return vr::VRInitError_Init_HmdNotFound;
  vr::IVRServerDriverHost* host = VRServerDriverHost();
  if (!host) return vr::VRInitError_Init_InterfaceNotFound;
  // 9, 10. The headset, then the left and right controllers.
  host->TrackedDeviceAdded(hmd_->SerialNumber(), vr::TrackedDeviceClass_HMD, hmd_.get());
  if (!left_)
    left_ = std::make_unique<TavTrackedControllerMP>(context_.get(),
                                                     vr::TrackedControllerRole_LeftHand);
  if (!right_)
    right_ = std::make_unique<TavTrackedControllerMP>(context_.get(),
                                                      vr::TrackedControllerRole_RightHand);
  host->TrackedDeviceAdded(left_->RoleName().c_str(), vr::TrackedDeviceClass_Controller,
                           left_.get());
  host->TrackedDeviceAdded(right_->RoleName().c_str(), vr::TrackedDeviceClass_Controller,
                           right_.get());
  return vr::VRInitError_None;
}

const char* const* CServerDriver_Tav::GetInterfaceVersions() { return kInterfaceVersions; }

void CServerDriver_Tav::RunFrame() {
  vr::IVRServerDriverHost* host = VRServerDriverHost();
  if (!host) return;
  // A runtime on its way out gets nothing more from this frame: no events taken, no record
  // written (its queue may never run dry again).
  if (host->IsExiting()) return;
  // No record while the bus is closed: events are still drained, record writes skipped. Each
  // write is a single byte, made without the bus mutex.
  sShmOpenVRDriver* record = context_ ? context_->DriverRecord() : nullptr;
  vr::VREvent_t event{};
  while (host->PollNextEvent(&event, sizeof(event))) {
    if (record && orvel::bus::AtomicLoad(record->runtimeLaunched, std::memory_order_relaxed) == 0) {
      orvel::bus::AtomicStore<uint8_t>(record->runtimeLaunched, 1, std::memory_order_relaxed);
      DriverLog("ORVEL_Lumora_R7 LOG: chap_is_steamvr_launched\n");
    }
    if (left_) left_->HandleEvent(event, record);
    if (right_) right_->HandleEvent(event, record);
    switch (event.eventType) {
      case vr::VREvent_ChaperoneRoomSetupFinished:
        DriverLog("ORVEL_Lumora_R7 LOG: VREvent_ChaperoneRoomSetupFinished\n");
        if (record) orvel::bus::AtomicExchange<uint8_t>(record->roomSetupFinished, 1);
        break;
      case vr::VREvent_SteamVRSectionSettingChanged:
        DriverLog("ORVEL_Lumora_R7 LOG: VREvent_SteamVRSectionSettingChanged\n");
        break;
      default:
        break;
    }
  }
}

void CServerDriver_Tav::Cleanup() {
  ClearLogSink();
  hmd_.reset();
  left_.reset();
  right_.reset();
  if (context_) {
    context_->Disconnect();
    context_.reset();
  }
  InterfaceCache::Get().ForgetProviderContext();
}

void CServerDriver_Tav::StopOnUnload() {
  // The devices' threads read the bus mapping: they stop before the context closes it.
  if (hmd_) hmd_->Deactivate();
  if (left_) left_->Deactivate();
  if (right_) right_->Deactivate();
  if (context_) context_->Disconnect();
}

}  // namespace orvel::driver
