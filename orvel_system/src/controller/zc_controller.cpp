// Controller bridge: starts the tracking service, attaches to it through the controller manager,
// and carries frames, head poses, actions, haptics, poses and status.
#include "controller/zc_controller.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "controller/zc_process_utils.h"
#include "controller/zc_reply.h"
#include "grip_manager/controller_manager.h"
#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "protocol/packet_header.h"
#include "protocol/service_share.h"

// Starts the tracking service as a child process, waits until it holds its share and its port
// listens, then attaches through a manager taken from a replaceable factory. Requests travel as
// JSON text through the manager's Action, while frames, head poses, hand poses and status use its
// typed calls. Initialize has to succeed first, since the data calls check Ready and otherwise
// return false or record 0. The last results are kept process-wide, so that a call made for every
// frame logs only when its outcome changes. Close undoes the start in order: wait for a running
// update, pause, ask, kill, and drop the manager last.
std::atomic<FWLDProgCallBack> g_FWLDProgCallBack{nullptr};
std::atomic<int> g_ZCFwUpdateState{ZC_FW_IDLE};

namespace {

constexpr const char* kClientName = "controller_demo";
constexpr const char* kServiceName = "lumoralinkhcsvc";
constexpr int64_t kServiceReadyMs = 5000;
constexpr int64_t kServiceExitMs = 5000;
constexpr int kAttachTries = 10;
constexpr int64_t kRetryPauseMs = 1000;
constexpr int kVersionRounds = 100;
constexpr int64_t kUpdatePollMs = 500;

std::atomic<ZCManagerFactory> gManagerFactory{&zc_get_controler_manager};

// Process-wide, shared by all bridges.
std::atomic<bool> gManagerReady{false};
// The results start as true, so a first failure is logged and a first success is not. After that
// one line marks each change: for true, false, false, true the log gets one failure and one
// recovery.
std::atomic<bool> gLastImageResult{true};
std::atomic<bool> gLastHeadResult{true};
std::atomic<bool> gLastPoseResult[3] = {true, true, true};
std::atomic<bool> gLastStatusResult{true};
std::atomic<uint8_t> gLastConnected[3] = {0, 0, 0};
// Guards the bridges' status records while they are refreshed or copied.
std::mutex gStatusMutex;

// Records whether a result changed since the last call.
bool Changed(std::atomic<bool>& last, bool now) { return last.exchange(now) != now; }

bool ValidIndex(int index) { return index >= 0 && index <= 2; }

// Whether something listens on the service's port. Looked up rather than dialled: a dial while
// nothing listens may be handed the port itself and keep it from the starting service.
bool PortListens() { return orvel::platform::LoopbackPortListens(tamo::kLocalSocketPort); }

// ordered_json keeps the keys in the order written here; a plain nlohmann::json would sort them.
// The numbers travel as space-separated text: nine for the rotation matrix, and four distortion
// coefficients followed by two zeros.
nlohmann::ordered_json CameraObject(const char* principal, const char* focal,
                                    const char* translation, const char* rotation,
                                    const char* distortion) {
  return {{"size", "640 480"},
          {"pricipal_point", principal},
          {"focal_length", focal},
          {"translation", translation},
          {"row_major_rotation_mat", rotation},
          {"model", "FISHEYE_4_PARAMETERS"},
          {"radia_distort", distortion}};
}

// The stereo rig as the tracking service expects it: constants of the bridge.
std::string CameraParameterDocument() {
  nlohmann::ordered_json doc;
  doc["type"] = "camera_parameter";
  doc["cam_left"] = CameraObject(
      "314.73548 235.05937", "238.26138 238.26138", "-0.0093113754 0.09135475 -0.018902528",
      "0.97732145 -0.20404913 -0.056628072 0.209747 0.89597674 0.39144842 -0.029137275 "
      "-0.39444851 0.91845598",
      "0.052268264 -0.0392917 0.016804406 -0.0045792587 0 0");
  doc["cam_right"] = CameraObject(
      "313.90337 239.31366", "237.22035 237.22035", "-0.015222424 0.042384003 -0.052150587",
      "-0.82692198 -0.5184888 -0.21764514 -0.14995131 -0.16970955 0.97401913 -0.54195447 "
      "0.838074 0.062588482",
      "0.035820967 -0.011608163 -0.00084761382 -0.00068444678 0 0");
  return doc.dump();
}

}  // namespace

// A null factory restores the default, so the stored pointer can be called without a check.
// Initialize loads it afresh on each attach try.
void ZCController_SetManagerFactory(ZCManagerFactory factory) {
  gManagerFactory.store(factory ? factory : &zc_get_controler_manager);
}

// dladdr on this function's own address yields the file it was loaded from, so the path follows
// the library and not the program using it. For example, /opt/a/lib/libx.so gives /opt/a, then
// /opt/a/bin/lumoralinkhcsvc. In the fallback the "x" stands in for a file name, so that the same
// two parent_path steps fit: /opt/a/bin/x also leads to /opt/a.
std::string ZCController_ServicePath() {
  Dl_info info{};
  std::filesystem::path self;
  if (dladdr(reinterpret_cast<void*>(&ZCController_ServicePath), &info) && info.dli_fname)
    self = std::filesystem::weakly_canonical(info.dli_fname);
  else
    self = std::filesystem::path(orvel::platform::SelfExeDir()) / "x";
  return (self.parent_path().parent_path() / "bin" / kServiceName).string();
}

ZCController::ZCController() {
  // 0x7F is the middle of a joystick axis byte (127 of 0 to 255). With zeros, a controller not yet
  // read would look like a stick pushed to one end.
  for (int i = 1; i <= 2; ++i) status_[i].rawInput[6] = status_[i].rawInput[7] = 0x7F;
}

ZCController::~ZCController() { Close(); }

// The flag is process-wide and is not cleared once set; manager_ belongs to the bridge and is what
// Close resets. Both are needed, so a closed bridge is not ready even though the flag stays true.
bool ZCController::Ready() const { return manager_ && gManagerReady.load(); }

// Polls with a zero wait and remembers the end, because a child can be reaped only once and a
// second wait would no longer find it. Callers make sure that servicePid_ is above 0 first.
bool ZCController::ServiceEnded() {
  if (serviceEnded_) return true;
  if (!orvel::platform::WaitForExit(servicePid_, 0, &serviceExitStatus_)) return false;
  serviceEnded_ = true;
  return true;
}

// Returns true once the service is up. When the child ends early servicePid_ is back at 0, but on
// a time-out it stays set, because the process still runs and Initialize has to close it.
bool ZCController::StartService() {
  const std::string path = ZCController_ServicePath();
  std::string error;
  // Cleared before the new start: a serviceEnded_ left over from an earlier service would make
  // ServiceEnded report the new one as gone at once.
  serviceEnded_ = false;
  serviceExitStatus_ = -1;
  servicePid_ = StartProcessHidden(path, &error);
  if (servicePid_ <= 0) {
    servicePid_ = 0;
    OL_LOG_ERROR("failed to start %s: %s", path.c_str(), error.c_str());
    return false;
  }
  // Ready when its share is held and its port listens; the child ending is a failure.
  auto& clock = orvel::platform::GetClock();
  const int64_t deadline = clock.NowMs() + kServiceReadyMs;
  while (true) {
    if (ServiceEnded()) {
      const int status = serviceExitStatus_;
      if (status >= 0 && WIFSIGNALED(status))
        OL_LOG_ERROR("%s ended during start-up (signal %d)", kServiceName, WTERMSIG(status));
      else
        OL_LOG_ERROR("%s ended during start-up (exit code %d)", kServiceName,
                     status >= 0 ? WEXITSTATUS(status) : -1);
      // The child has already been reaped, so its pid must not be kept for a later signal.
      servicePid_ = 0;
      return false;
    }
    // Neither sign is enough alone: the share may be held before the port listens, and the port
    // may belong to another process.
    if (orvel::platform::FileLock::IsHeld(tamo::kServiceShareName) && PortListens()) {
      // A service that could not take the port ends at once; the listener is then another one.
      clock.SleepMs(100);
      if (!ServiceEnded()) return true;
      // Back to the top of the loop, where the ended child is logged and the start fails.
      continue;
    }
    if (clock.NowMs() >= deadline) {
      OL_LOG_ERROR("%s did not come up within %lld s", kServiceName,
                   static_cast<long long>(kServiceReadyMs / 1000));
      return false;
    }
    clock.SleepMs(20);
  }
}

// Returns true when attached. A failed attach leaves a started service running with servicePid_
// set, so another call skips the start and only attaches again; Close or the destructor ends it.
// Each of the two attach loops makes up to 10 tries with 9 pauses of 1 s between them.
bool ZCController::Initialize(int, int, bool noSpawn) {
  OL_LOG_INFO("Start");
  // Both must hold. A bridge that attached with noSpawn has no pid, so a second call goes through
  // the attach again.
  if (manager_ && servicePid_ > 0) return true;
  OL_LOG_INFO("CreateProcess");
  if (!noSpawn && servicePid_ <= 0) {
    if (!StartService()) {
      // A pid left here means the service timed out but still runs; Close ends it so that the next
      // attempt starts anew.
      if (servicePid_ > 0) Close();
      return false;
    }
  }
  auto& clock = orvel::platform::GetClock();
  OL_LOG_INFO("zc_get_controler_manager");
  ZC::ControllerManager* manager = nullptr;
  for (int i = 0; i < kAttachTries && !manager; ++i) {
    if (i > 0) clock.SleepMs(kRetryPauseMs);
    manager = gManagerFactory.load()(kClientName);
  }
  if (!manager) {
    OL_LOG_ERROR("failed to get controller manager");
    return false;
  }
  OL_LOG_INFO("initialize controllermanager");
  bool initialised = false;
  for (int i = 0; i < kAttachTries && !initialised; ++i) {
    if (i > 0) clock.SleepMs(kRetryPauseMs);
    initialised =
        manager->Initialize([](ZC::ControllerEvent event, const char* text,
                               int length) { ZCController_CALLBACK(event, text, length); },
                            0, 0, "");
  }
  if (!initialised) {
    OL_LOG_ERROR("controller_manager->Initialize failed");
    return false;
  }
  // Set only after the manager has initialised, so a failed attach does not make the bridge ready.
  manager_ = manager;
  printf("set_camera_parameter\n");
  fflush(stdout);
  // Must come before the action below, which returns false without sending anything while Ready is
  // false.
  gManagerReady.store(true);
  Action(ZC_ACTION_CAMERA_PARAMETER);
  g_ZCFwUpdateState.store(ZC_FW_IDLE);
  return true;
}

// Can block for long: up to 20 minutes for an update, then up to 5 s for the service to end and 5
// s more after a kill. A bridge that started no service only stops its own update and drops the
// manager, leaving the service running. Calling it twice is harmless, as the pid is 0 by then.
void ZCController::Close() {
  // Ending the service mid-update would leave the receiver or a controller in its boot loader.
  if (servicePid_ > 0 && !ServiceEnded()) WaitForServiceUpdateEnd();
  StopFirmwareUpdate();
  if (servicePid_ > 0) {
    // Ask first, so that the service flushes its log and releases the receiver; kill it when it
    // has not ended in time. A service that has already ended is left alone (and not asked to
    // pause: nobody would answer).
    if (!ServiceEnded()) {
      // Needs manager_, which is why that is cleared only at the end.
      Action(ZC_ACTION_PAUSE);
      orvel::platform::AskToClose(servicePid_);
      if (!orvel::platform::WaitForExit(servicePid_, kServiceExitMs)) {
        OL_LOG_ERROR("%s did not end in time, killing it", kServiceName);
        orvel::platform::Terminate(servicePid_);
        // The killed child is waited for as well, so that it is reaped before its pid is
        // forgotten.
        orvel::platform::WaitForExit(servicePid_, kServiceExitMs);
      }
    }
    servicePid_ = 0;
    serviceEnded_ = false;
    serviceExitStatus_ = -1;
  }
  manager_ = nullptr;
}

// Uses the "stop" request as a probe: only the one refusal text keeps the wait going, and any
// other reply ends it, a missing or malformed one included. At one request per 500 ms the
// 20-minute limit allows about 2400 of them.
void ZCController::WaitForServiceUpdateEnd() {
  if (!Ready()) return;
  auto& clock = orvel::platform::GetClock();
  const int64_t deadline = clock.NowMs() + kZCUpdateEndWaitMs;
  const std::string ask = R"({"type":"update_firmware","command":"stop","device_type":0})";
  for (bool logged = false;; logged = true) {
    // The service refuses "stop" while an update runs, and says so.
    const nlohmann::json reply = nlohmann::json::parse(manager_->Action(ask), nullptr, false);
    // Parsing is told not to throw, so bad text gives a discarded value. That is not an object, so
    // result becomes end() and the check below returns.
    const auto result = reply.is_object() ? reply.find("action_result") : reply.end();
    if (result == reply.end() || !result->is_string() ||
        result->get<std::string>() != "firmware update in progress")
      return;
    if (!logged) OL_LOG_INFO("%s runs a firmware update: waiting for it to end", kServiceName);
    if (clock.NowMs() >= deadline) {
      OL_LOG_ERROR("%s firmware update still running after %lld s", kServiceName,
                   static_cast<long long>(kZCUpdateEndWaitMs / 1000));
      return;
    }
    clock.SleepMs(kUpdatePollMs);
  }
}

bool ZCController::IsProcessRunning() {
  if (servicePid_ <= 0) return false;
  if (!ServiceEnded()) return true;
  // The wait status is kept from the reaping, so every later call reports the same code.
  if (serviceExitStatus_ >= 0) {
    const int status = serviceExitStatus_;
    // A signal is reported as 128 plus its number, as shells do: exit code 3 gives 3, and a kill
    // by signal 9 gives 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    OL_LOGW(L"NG", L"Process has exited with code %d", code);
  } else {
    OL_LOGW(L"NG", L"Failed to get exit code. Error: %d", ECHILD);
  }
  return false;
}

void ZCController::GetVersionFromDumpedJson(const std::string& reply, int32_t triplet[3]) {
  if (!orvel::hmd::VersionFromReply(reply, triplet)) OL_LOG_ERROR("failed to version check");
}

// Returns true however the query goes; the outcome is in the triplet, where three zeros mean the
// version is not known yet. So 0.0.0 is asked for again and 0.0.1 ends the loop. The pauses alone
// can hold the caller for 10 s (100 rounds of 100 ms).
bool ZCController::QueryVersion(int deviceType, int32_t triplet[3], const char* found,
                                const wchar_t* timeout) {
  nlohmann::ordered_json request = {{"type", "device_info"}, {"device_type", deviceType}};
  const std::string text = request.dump();
  try {
    for (int round = 1; round <= kVersionRounds; ++round) {
      const std::string reply = manager_->Action(text);
      // The rounds wait for a version the service has not learnt yet. A service that did not
      // answer at all within the manager's time-out is not asked a hundred times more.
      if (orvel::hmd::IsTimeoutReply(reply)) {
        OL_LOGW(L"NG", L"%ls", timeout);
        return true;
      }
      GetVersionFromDumpedJson(reply, triplet);
      if (triplet[0] == 0 && triplet[1] == 0 && triplet[2] == 0) {
        orvel::platform::GetClock().SleepMs(100);
        continue;
      }
      OL_LOG_INFO("%s%d", found, round);
      return true;
    }
    OL_LOGW(L"NG", L"%ls", timeout);
  } catch (const std::exception& e) {
    OL_LOGW(L"NG", L"An error occurred. %s", e.what());
  }
  return true;
}

// True means that the request was sent, not that the service agreed to it: the reply is only
// logged. The version actions store their result in versions_, for GetVersion to read. The range
// check also ensures that a case of the switch matches, so no empty document is sent.
bool ZCController::Action(eZCAction action) {
  if (!Ready() || action < 0 || action > ZC_ACTION_CAMERA_PARAMETER) return false;
  nlohmann::ordered_json doc;
  switch (action) {
    case ZC_ACTION_PAIR_START:
      doc = {{"type", "pair_controller"}, {"command", "start"}};
      break;
    case ZC_ACTION_PAIR_COMPLETE:
      doc = {{"type", "pair_controller"}, {"command", "complete"}};
      break;
    case ZC_ACTION_RESUME:
      doc = {{"type", "resume"}};
      break;
    case ZC_ACTION_PAUSE:
      doc = {{"type", "pause"}};
      break;
    case ZC_ACTION_PAIR_CLEAR:
      doc = {{"type", "pair_controller"}, {"command", "clear"}};
      break;
    case ZC_ACTION_RF_VERSION:
      return QueryVersion(0, versions_[0],
                          "RF Ver Check TryCount: ", L"Timeout for getting RF version.");
    case ZC_ACTION_LEFT_VERSION:
      return QueryVersion(1, versions_[1], "LCT Ver Check tryCount: ",
                          L"Timeout for getting Left Controller version.");
    case ZC_ACTION_RIGHT_VERSION:
      return QueryVersion(2, versions_[2], "RCT Ver Check tryCount: ",
                          L"Timeout for getting Right Controller version.");
    case ZC_ACTION_CAMERA_PARAMETER: {
      // Holds the calling thread for a second before sending, so a successful Initialize takes at
      // least that long.
      orvel::platform::GetClock().SleepMs(1000);
      OL_LOG_INFO("ZC_API Action: camera_parameter");
      const std::string reply = manager_->Action(CameraParameterDocument());
      OL_LOG_INFO("ZC_API Action result: %s", reply.c_str());
      return true;
    }
  }
  const std::string text = doc.dump();
  OL_LOG_INFO("ZC_API Action: %s", text.c_str());
  const std::string reply = manager_->Action(text);
  OL_LOG_INFO("ZC_API Action result: %s", reply.c_str());
  return true;
}

// Returns the manager's result for this frame; a failed frame is not sent again here.
bool ZCController::ImageSubmit(ZCImageData image) {
  if (!Ready()) return false;
  const bool ok = manager_->SubmitShortFrameImage(0, image.pixels, image.reserved0, image.reserved1,
                                                  image.width, image.height, image.frameNumber);
  if (Changed(gLastImageResult, ok)) {
    if (ok)
      OL_LOG_INFO("ZC_API SubmitShortFrameImage: recovered (fn=%u)", image.frameNumber);
    else
      OL_LOG_ERROR("ZC_API SubmitShortFrameImage: failed (fn=%u)", image.frameNumber);
  }
  return ok;
}

bool ZCController::HeadDataSubmit(ZCHeadTrackingData data) {
  if (!Ready()) return false;
  const bool ok = manager_->SubmitHeadTrackingData(
      0, data.position, data.quaternion, data.acceleration, data.angularRate, data.timestampNs);
  if (Changed(gLastHeadResult, ok)) {
    if (ok)
      OL_LOG_INFO("ZC_API SubmitHeadTrackingData: recovered");
    else
      OL_LOG_ERROR("ZC_API SubmitHeadTrackingData: failed");
  }
  return ok;
}

void ZCController::HapticOneShot(eZCDeviceIndex index, float duration, float frequency,
                                 float amplitude) {
  if (!Ready()) return;
  OL_LOG_INFO("ZC_API HapticWithArgs: index=%d duration=%.3f frequency=%.3f amplitude=%.3f",
              static_cast<int>(index), duration, frequency, amplitude);
  manager_->HapticWithArgs(index, duration, frequency, amplitude);
}

// Returns a reference into the bridge, which the next call for the same index overwrites. When the
// read fails the last good pose stays, and the caller is not told. A bridge that is not ready or
// an index outside 0 to 2 gives entry 0, without a refresh.
ZCHeadTracking6Dof& ZCController::GetHandControllerData(eZCDeviceIndex index) {
  if (!Ready() || !ValidIndex(index)) return data_[0];
  uint8_t record[128] = {};
  const bool ok = manager_->GetHandTrackingData(index, record);
  if (Changed(gLastPoseResult[index], ok)) {
    if (ok)
      OL_LOG_INFO("ZC_API GetHandTrackingData: recovered (index=%d)", static_cast<int>(index));
    else
      OL_LOG_ERROR("ZC_API GetHandTrackingData: failed (index=%d)", static_cast<int>(index));
  }
  if (ok) {
    auto* out = reinterpret_cast<uint8_t*>(&data_[index]);
    // The first 40 bytes are timestamp (8), reserved0 (4), position (12) and quaternion (16). The
    // 28 from record byte 64 fill velocity (12), angular velocity (12) and tracking state (4).
    // That makes 68 of the 72 bytes; reserved1 is not written. Changing the field order of
    // ZCHeadTracking6Dof would break both copies.
    memcpy(out, record, 40);
    memcpy(out + 40, record + 64, 28);
  }
  return data_[index];
}

// The lock covers the refresh only, not the caller's later reads through the reference.
ZCHeadTrackingStatus& ZCController::GetHandControllerStatus(eZCDeviceIndex index) {
  if (!Ready() || !ValidIndex(index)) return status_[0];
  std::lock_guard<std::mutex> lock(gStatusMutex);
  RefreshStatus(index, status_[index]);
  return status_[index];
}

ZCHeadTrackingStatus ZCController::HandControllerStatusCopy(eZCDeviceIndex index) {
  // Taken before the first return as well, since status_[0] is copied there. The returned copy is
  // made before the lock is released.
  std::lock_guard<std::mutex> lock(gStatusMutex);
  if (!Ready() || !ValidIndex(index)) return status_[0];
  RefreshStatus(index, statusCopies_[index]);
  return statusCopies_[index];
}

// When the system info cannot be read, the record keeps its previous content.
void ZCController::RefreshStatus(eZCDeviceIndex index, ZCHeadTrackingStatus& rec) {
  uint8_t block[sizeof(tamo::ServiceSystemInfo)] = {};
  const bool ok = manager_->GetSystemInfo(block);
  if (Changed(gLastStatusResult, ok)) {
    if (ok)
      OL_LOG_INFO("ZC_API GetSystemInfo: recovered");
    else
      OL_LOG_ERROR("ZC_API GetSystemInfo: failed");
  }
  if (!ok) return;
  // The block begins with 7 bytes per controller, left at 0 and right at 7: connected, charging,
  // paired and a 4-byte battery value.
  const uint8_t* part = block + (index == ZC_DEVICE_LEFT ? 0 : 7);
  const uint8_t connected = part[0];
  // Shared by both sets of records, so a change is logged once, by whichever caller sees it first.
  if (gLastConnected[index].exchange(connected) != connected) {
    OL_LOG_INFO("ZC_API GetSystemInfo: is_connect changed (index=%d, is_connect=%s)",
                static_cast<int>(index), connected ? "true" : "false");
  }
  if (connected == 1) {
    ZC::TvrHandDeviceRawData raw{};
    // If this read fails, rawInput keeps the previous input while the fields below are still
    // refreshed.
    if (manager_->GetHandDeviceRawData(index, &raw)) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(&raw);
      // Device bytes 1-8 go to rawInput 0-7 and bytes 10-13 to 8-11; bytes 0 and 9 are left out.
      // rawInput starts at offset 16 of the record, so the grip key check, which reads byte 16,
      // sees device byte 1.
      memcpy(rec.rawInput, bytes + 1, 8);
      memcpy(rec.rawInput + 8, bytes + 10, 4);
    }
  } else {
    // Clears the old input, so that a button held when the connection dropped does not stay
    // pressed. It has to come before the assignments below, which fill the record again.
    rec = ZCHeadTrackingStatus{};
    rec.rawInput[6] = rec.rawInput[7] = 0x7F;
  }
  rec.charging = part[1];
  rec.paired = part[2];
  // Copied bytewise because the value sits at offset 3 or 10 of the block, which is not aligned
  // for an int32_t.
  memcpy(&rec.battery, part + 3, sizeof(rec.battery));
  rec.deviceIndex = index;
  rec.connected = connected;
}

// Gives the stored triplet without asking the service: zeros until the matching version action has
// run. An invalid index gives the receiver's version.
void ZCController::GetVersion(eZCDeviceIndex index, int32_t out[3]) const {
  const int i = ValidIndex(index) ? index : 0;
  memcpy(out, versions_[i], sizeof(versions_[i]));
}
