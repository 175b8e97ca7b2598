// Client operations: actions, image and head-pose submission, pose and status reads.
#include "tamo_controller_client.h"

#include <nlohmann/json.hpp>
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "client_manager.h"
#include "data_share_client.h"
#include "interim_common.h"

namespace tamo {
namespace {

// Status block (share type 0).
constexpr size_t kSystemInfoSize = 139;
constexpr size_t kSysLeftConnected = 0, kSysLeftCharging = 1, kSysLeftPaired = 2, kSysLeftBattery = 3;
constexpr size_t kSysRightConnected = 7, kSysRightCharging = 8, kSysRightPaired = 9, kSysRightBattery = 10;
constexpr size_t kSysImageTimestampValid = 114;
constexpr size_t kSysCameraCounterBase = 115;
constexpr size_t kSysImageTimeBase = 123;
// Head pose record (type 2).
constexpr size_t kHeadPoseSize = 96;
// Image ring (type 3).
constexpr size_t kRingCounter = 20481208;
constexpr size_t kSlotSize = 2048120;
constexpr size_t kSlotTime = 8, kSlotExposure = 16, kSlotFrameNumber = 20, kSlotWidth = 24,
                 kSlotHeight = 28, kSlotPixels = 128;
constexpr size_t kSlotPixelCapacity = kSlotSize - kSlotPixels;
constexpr int kRingSlots = 10;
// Hand pose (types 6, 7), raw device data (9, 10), raw IMU (11, 12).
constexpr size_t kHandPoseSize = 128;
constexpr size_t kRawDataSize = 14;
constexpr size_t kImuRawSize = 24;
// Test control (type 13).
constexpr size_t kTestCameraSuspended = 0, kTestResyncRequest = 1, kTestResyncStartMs = 8;

// Frame timing.
constexpr size_t kTimeCodeOffset = 613122;  // bytes 2 and 3 of row 479 of a 1280-wide frame
constexpr uint64_t kTimeCodeWrapNs = 8192000000ull;
constexpr uint64_t kTimeCodeUnitNs = 125000;
constexpr uint32_t kExposureNs = 64000;
constexpr uint64_t kResyncWindowMs = 300;

template <class T>
T Load(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
void Store(uint8_t* p, T v) {
  memcpy(p, &v, sizeof(T));
}

// Shared by all clients: frames come from one host thread.
std::atomic<uint32_t> gLastTimeCode{0};
std::atomic<uint64_t> gPrevFrameEnd{0};
std::atomic<uint64_t> gSystemInfoCalls{0};

struct RequestType {
  const char* type;
  uint32_t request;
};
constexpr RequestType kRequestTypes[] = {
    {"sdk_version", 1},          {"device_info", 2},          {"pair_controller", 3},
    {"update_firmware", 4},      {"pause", 5},                {"resume", 6},
    {"start_offline_test", 8},   {"stop_offline_test", 9},    {"query_pair_state", 10},
    {"camera_parameter", 11},    {"save_offline_data", 12},   {"end_save_offline_data", 13},
    {"start_imu_lost_analyze", 14}, {"stop_imu_lost_analyze", 15}, {"test_start_camera_data", 16},
    {"test_stop_camera_data", 17},  {"enable_debug_log", 18},   {"disable_debug_log", 19},
    {"read_vdd_voltage", 20}};
constexpr uint32_t kHapticRequest = 7;

std::string ErrorReply(const std::string& type, const std::string& message) {
  nlohmann::json reply = {{"type", type}, {"code", -1}, {"action_result", message}};
  return reply.dump();
}

}  // namespace

uint64_t ClientIdOf(const std::string& name) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

TamoControllerClient::TamoControllerClient(const std::string& name, int index, DataShareClient* share)
    : id_(ClientIdOf(name)), index_(index), share_(share), headPoseSync_(CreateHeadPoseSync(name)) {}

TamoControllerClient::~TamoControllerClient() { headPoseSync_.reset(); }

bool TamoControllerClient::Initialize(ZC::EventCallback callback, int, int, const char*) {
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback_ = std::move(callback);
  }
  return ClientManager::Instance().Initialize();
}

ZC::Result TamoControllerClient::Action(const char* json) {
  std::string reply = Action(std::string(json ? json : ""));
  return ZC::Result(reply);
}

std::string TamoControllerClient::Action(std::string json) {
  LogPrintf("%s debug:action = %s\n", "ctrl_mgr", json.c_str());
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return ErrorReply("unknown", "Invalid json");
  auto it = doc.find("type");
  if (it == doc.end() || !it->is_string()) return ErrorReply("unknown", "Invalid json");
  const std::string type = it->get<std::string>();
  if (type == "haptic_with_args") {
    ClientManager::Instance().Post(this, json);
    return "{}";
  }
  for (const auto& entry : kRequestTypes) {
    if (type == entry.type) return ClientManager::Instance().Request(this, entry.request, json);
  }
  return ErrorReply(type, "Invalid type: " + type);
}

bool TamoControllerClient::HapticWithArgs(int deviceType, float duration, float frequency,
                                          float amplitude) {
  nlohmann::json doc = {{"type", "vibration"},
                        {"device_type", deviceType},
                        {"duration", static_cast<double>(duration)},
                        {"frequency", static_cast<double>(frequency)},
                        {"amplitude", static_cast<double>(amplitude)}};
  ClientManager::Instance().Post(this, doc.dump());
  return true;
}

bool TamoControllerClient::SubmitShortFrameImage(int, const uint8_t* pixels, uint64_t, uint32_t,
                                                 uint32_t width, uint32_t height,
                                                 uint32_t frameNumber) {
  uint8_t* test = share_->Pointer(kShareTypeTestControl);
  uint8_t* info = share_->Pointer(kShareTypeSystemInfo);
  uint8_t* ring = share_->Pointer(kShareTypeImageInfo);
  if (!test || !info || !ring) return false;  // not initialised
  const uint64_t frameBytes = static_cast<uint64_t>(width) * height;
  if (!pixels || frameBytes < kTimeCodeOffset + 2 || frameBytes > kSlotPixelCapacity) {
    LogPrintf("%s error:img_tck:refused frame %ux%u (fn=%u)\n", "ctrl_mgr", width, height,
              frameNumber);
    return false;
  }

  if (test[kTestCameraSuspended] != 0) return true;
  if (test[kTestResyncRequest] != 0 &&
      SteadyNowMs() - Load<uint64_t>(test + kTestResyncStartMs) < kResyncWindowMs) {
    LogPrintf("%s debug:img_tck:in resync time, drop this frame\n", "ctrl_mgr");
    return true;
  }

  const uint64_t counter = Load<uint64_t>(ring + kRingCounter);
  uint8_t* slot = ring + kRingCounter + ((counter + 1) % kRingSlots) * kSlotSize;
  info[kSysImageTimestampValid] = 1;

  const uint32_t code = (static_cast<uint32_t>(pixels[kTimeCodeOffset]) << 8) | pixels[kTimeCodeOffset + 1];
  if (code < gLastTimeCode.load()) {
    Store<uint64_t>(info + kSysCameraCounterBase,
                    Load<uint64_t>(info + kSysCameraCounterBase) + kTimeCodeWrapNs);
  }
  gLastTimeCode.store(code);

  const uint64_t timeBase = Load<uint64_t>(info + kSysImageTimeBase);
  if (timeBase == 0) return true;
  const uint64_t frameTime =
      timeBase + Load<uint64_t>(info + kSysCameraCounterBase) + code * kTimeCodeUnitNs;

  Store<uint64_t>(slot + kSlotTime, frameTime);
  Store<uint32_t>(slot + kSlotExposure, kExposureNs);
  Store<uint32_t>(slot + kSlotFrameNumber, frameNumber);
  Store<uint32_t>(slot + kSlotWidth, width);
  Store<uint32_t>(slot + kSlotHeight, height);
  memcpy(slot + kSlotPixels, pixels, frameBytes);

  // Differences are taken signed: a frame end slightly ahead of now is a small negative
  // latency, not a huge one.
  const uint64_t now = SteadyNowNs();
  const uint64_t prev = gPrevFrameEnd.load();
  const int64_t camDiffMs = static_cast<int64_t>(frameTime + kExposureNs - prev) / 1000000;
  const int64_t latencyMs = static_cast<int64_t>(now - prev) / 1000000;
  if (camDiffMs > 70 || latencyMs > 100) {
    LogPrintf("%s error:img_tck:warning,cam diff=%d ms,latency=%d ms\n", "ctrl_mgr",
              static_cast<int>(camDiffMs), static_cast<int>(latencyMs));
  }
  if (latencyMs > 900 && prev != 0) {
    Store<uint64_t>(info + kSysImageTimeBase, 0);
    info[kSysImageTimestampValid] = 0;
    Store<uint64_t>(info + kSysCameraCounterBase, 0);
    Store<uint64_t>(test + kTestResyncStartMs, SteadyNowMs());
    test[kTestResyncRequest] = 1;
    gPrevFrameEnd.store(0);
    LogPrintf("%s error:img_tck:latency too high, start time sync\n", "ctrl_mgr");
    return true;
  }
  gPrevFrameEnd.store(frameTime + kExposureNs);
  // Publish the slot only now that it is complete.
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(ring + kRingCounter))
      .store(counter + 1, std::memory_order_release);
  return true;
}

bool TamoControllerClient::SubmitHeadTrackingData(int, const float* position,
                                                  const float* orientation,
                                                  const float* acceleration,
                                                  const float* angularRate, uint64_t timestampNs) {
  uint8_t* rec = share_->Pointer(kShareTypeHeadPose);
  if (!rec || !position || !orientation || !acceleration || !angularRate) return false;
  uint8_t record[kHeadPoseSize];
  memcpy(record, rec, kHeadPoseSize);  // keep the reserved bytes as they are
  memcpy(record + 0, position, 12);
  memcpy(record + 12, orientation, 16);
  memcpy(record + 56, acceleration, 12);
  memcpy(record + 68, angularRate, 12);
  memcpy(record + 88, &timestampNs, 8);
  memcpy(rec, record, kHeadPoseSize);
  if (headPoseSync_) headPoseSync_->PushSample(position, orientation, timestampNs);
  return true;
}

bool TamoControllerClient::GetHandTrackingData(int hand, void* pose) {
  if (!pose) return false;
  if (hand != 1 && hand != 2) {
    uint8_t* p = static_cast<uint8_t*>(pose);
    memset(p + 12, 0, 24);
    Store<float>(p + 36, 1.0f);
    return false;
  }
  uint8_t* src = share_->Pointer(hand == 1 ? kShareTypeLeftHandPose : kShareTypeRightHandPose);
  if (!src) return false;
  memcpy(pose, src, kHandPoseSize);
  return true;
}

bool TamoControllerClient::GetHandDeviceRawData(int hand, ZC::TvrHandDeviceRawData* raw) {
  if (hand != 1 && hand != 2) {
    LogPrintf("%s debug:\n", "Invalid type");
    return false;
  }
  uint8_t* src =
      share_->Pointer(hand == 1 ? kShareTypeLeftDeviceRawData : kShareTypeRightDeviceRawData);
  if (!src || !raw) return false;
  memcpy(raw, src, kRawDataSize);
  return true;
}

bool TamoControllerClient::GetSystemInfo(void* info) {
  uint8_t* src = share_->Pointer(kShareTypeSystemInfo);
  if (!src || !info) return false;
  uint8_t block[kSystemInfoSize];
  memcpy(block, src, kSystemInfoSize);
  memcpy(info, block, kSystemInfoSize);
  if (gSystemInfoCalls.fetch_add(1) % 2000 == 0) {
    LogPrintf(
        "%s info:left_controller_state: connect=%d, charge=%d, pair=%d, battery=%d; "
        "right_controller_state: connect=%d, charge=%d, pair=%d, battery=%d\n",
        "ctrl_mgr", block[kSysLeftConnected], block[kSysLeftCharging], block[kSysLeftPaired],
        Load<int32_t>(block + kSysLeftBattery), block[kSysRightConnected],
        block[kSysRightCharging], block[kSysRightPaired], Load<int32_t>(block + kSysRightBattery));
  }
  return true;
}

bool TamoControllerClient::SubmitHandImuRawData(int hand, const int16_t* tripletA,
                                                const int16_t* tripletB, uint64_t timestamp,
                                                uint8_t value) {
  if (hand != 1 && hand != 2) return true;
  uint8_t* dst = share_->Pointer(hand == 1 ? kShareTypeLeftImuRawData : kShareTypeRightImuRawData);
  if (!dst || !tripletA || !tripletB) return false;
  uint8_t record[kImuRawSize];
  memcpy(record, dst, kImuRawSize);  // keep the reserved bytes
  record[0] = hand == 1 ? 1 : 2;
  Store<uint64_t>(record + 1, timestamp);
  memcpy(record + 9, tripletB, 6);
  memcpy(record + 17, tripletA, 6);
  record[23] = value;
  memcpy(dst, record, kImuRawSize);
  return true;
}

void TamoControllerClient::OnRequestResult(uint32_t command, const char* data, int length) {
  std::string text(data, length > 0 ? static_cast<size_t>(length) : 0);
  std::unique_lock<std::mutex> lock(mutex_);
  if (pendingCommand_ != 0 && command == pendingCommand_) {
    LogPrintf("%s error:OnRequestResult sync return, cmd = %d\n", "ctrl_mgr", command);
    reply_ = std::move(text);
    pendingCommand_ = 0;
    lock.unlock();
    cv_.notify_all();
    return;
  }
  lock.unlock();
  LogPrintf("%s error:OnRequestResult async return\n", "ctrl_mgr");
}

void TamoControllerClient::AddEvent(uint32_t event, const char* data, int length) {
  ZC::EventCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (!callback_) return;
    callback = callback_;
  }
  // The body is not NUL-terminated.
  std::string text(data, length > 0 ? static_cast<size_t>(length) : 0);
  LogPrintf("%s error:AddEvent event=%d, data=%s\n\n", "ctrl_mgr", event, text.c_str());
  try {
    callback(static_cast<ZC::ControllerEvent>(event), data, length);
  } catch (...) {
    LogPrintf("%s error:AddEvent callback threw\n", "ctrl_mgr");
  }
}

}  // namespace tamo
