// Controller-side firmware update through the bridge, and the bridge's event callback.
#include <nlohmann/json.hpp>

#include "controller/zc_controller.h"
#include "controller/zc_reply.h"
#include "grip_manager/controller_manager.h"
#include "orvelhmd_log.h"
#include "platform/file_lock.h"
#include "platform/utf.h"
#include "protocol/service_share.h"

// Runs a controller firmware update and tracks it in process-wide state. Start and stop go out as
// JSON requests through the manager's Action, while progress and the end come back as events to
// ZCController_CALLBACK. That function passes the percentage to the callback stored here and moves
// the state from running to succeeded or failed, which IsSucceededFirmwareUpdate then reads. Store
// the progress callback before starting an update, or its first events reach nobody.
void ZCController::SetFWLDProgCallBack(FWLDProgCallBack callback) {
  g_FWLDProgCallBack.store(callback);
}

bool ZCController::InitStartFirmwareUpdate(std::wstring path, eZCDeviceIndex index) {
  if (!Ready() || g_ZCFwUpdateState.load() == ZC_FW_RUNNING) return false;
  // The request numbers the left device 1 and the right device 2; any other index is sent as 0.
  const int deviceType = index == ZC_DEVICE_LEFT ? 1 : index == ZC_DEVICE_RIGHT ? 2 : 0;
  nlohmann::ordered_json request = {{"type", "update_firmware"},
                                    {"command", "start"},
                                    {"device_type", deviceType},
                                    {"path", orvel::platform::WideToUtf8(path)}};
  const std::string reply = manager_->Action(request.dump());
  // A reply that is not JSON (or lacks its result) is a refusal, not an exception for the caller.
  const std::string result = orvel::hmd::ActionResultOf(reply);
  WriteLogLine("INFO", "-", "Device %d: Starting update state is [%s]", __func__, __LINE__,
               __FILE__, static_cast<int>(index), result.c_str());
  // A refused start leaves the state as it was, so the outcome of an earlier update can still be
  // read.
  if (result != "success") return false;
  g_ZCFwUpdateState.store(ZC_FW_RUNNING);
  return true;
}

void ZCController::StopFirmwareUpdate() {
  if (!IsRunningFirmwareUpdate()) return;
  nlohmann::ordered_json request = {
      {"type", "update_firmware"}, {"command", "stop"}, {"device_type", 0}};
  manager_->Action(request.dump());
  g_ZCFwUpdateState.store(ZC_FW_IDLE);
}

bool ZCController::IsRunningFirmwareUpdate() {
  return Ready() && g_ZCFwUpdateState.load() == ZC_FW_RUNNING;
}

bool ZCController::ServiceRuns() {
  return orvel::platform::FileLock::IsHeld(tamo::kServiceShareName);
}

bool ZCController::IsSucceededFirmwareUpdate() {
  switch (g_ZCFwUpdateState.load()) {
    case ZC_FW_SUCCEEDED:
      OL_LOG_INFO("FirmwareUpdate is succeeded.");
      return true;
    case ZC_FW_FAILED:
      OL_LOG_ERROR("FirmwareUpdate is failed.");
      return false;
    // Idle and running states land here too, so false does not by itself mean that the update
    // failed.
    default:
      OL_LOG_ERROR("FwUpdateState is unexpected value.");
      return false;
  }
}

void ZCController_CALLBACK(int, const char* text, int length) {
  const orvel::hmd::BridgeEvent event = orvel::hmd::ReadBridgeEvent(text, length);
  if (event.logText.empty()) return;
  WriteLogLine("INFO", "-", "%s", "ZCController_CALLBACK", __LINE__, __FILE__,
               event.logText.c_str());
  if (!event.update) return;
  // One load serves both the test and the call, so a callback replaced in between cannot turn the
  // tested pointer into null.
  if (FWLDProgCallBack callback = g_FWLDProgCallBack.load())
    callback(event.percent, L"ZCController");
  if (event.over) {
    int running = ZC_FW_RUNNING;
    // The exchange succeeds only while the state is running, so an end event that arrives after
    // StopFirmwareUpdate leaves the state idle.
    g_ZCFwUpdateState.compare_exchange_strong(running,
                                              event.succeeded ? ZC_FW_SUCCEEDED : ZC_FW_FAILED);
  }
}
