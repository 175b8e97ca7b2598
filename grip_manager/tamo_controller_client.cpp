// Client operations: actions, image and head-pose submission, pose and status reads.
#include "grip_manager/tamo_controller_client.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

#include "grip_manager/client_manager.h"
#include "grip_manager/data_share_client.h"
#include "service_common/async_logger.h"
#include "service_common/service_utils.h"

namespace tamo {
namespace {

// Frame timing.
constexpr size_t kTimeCodeOffset = 613122;  // bytes 2 and 3 of row 479 of a 1280-wide frame
constexpr uint64_t kTimeCodeWrapNs = 8192000000ull;
constexpr uint64_t kTimeCodeUnitNs = 125000;
constexpr uint64_t kResyncWindowMs = 300;
constexpr size_t kSystemInfoSize = sizeof(ServiceSystemInfo);

uint64_t SteadyNowNs() { return static_cast<uint64_t>(NowNanoseconds()); }
uint64_t SteadyNowMs() { return static_cast<uint64_t>(NowMilliseconds()); }

// Shared by all clients: frames come from one host thread.
std::atomic<uint32_t> gLastTimeCode{0};
std::atomic<uint64_t> gPrevFrameEnd{0};
std::atomic<uint64_t> gSystemInfoCalls{0};

struct RequestType {
  const char* type;
  uint32_t request;
};
constexpr RequestType kRequestTypes[] = {{"sdk_version", kRequestSdkVersion},
                                         {"device_info", kRequestDeviceInfo},
                                         {"pair_controller", kRequestPairController},
                                         {"update_firmware", kRequestUpdateFirmware},
                                         {"pause", kRequestPause},
                                         {"resume", kRequestResume},
                                         {"start_offline_test", kRequestStartOfflineTest},
                                         {"stop_offline_test", kRequestStopOfflineTest},
                                         {"query_pair_state", kRequestQueryPairState},
                                         {"camera_parameter", kRequestCameraParameter},
                                         {"save_offline_data", kRequestSaveOfflineData},
                                         {"end_save_offline_data", kRequestEndSaveOfflineData},
                                         {"start_imu_lost_analyze", kRequestStartImuLostAnalyze},
                                         {"stop_imu_lost_analyze", kRequestStopImuLostAnalyze},
                                         {"test_start_camera_data", kRequestTestStartCameraData},
                                         {"test_stop_camera_data", kRequestTestStopCameraData},
                                         {"enable_debug_log", kRequestEnableDebugLog},
                                         {"disable_debug_log", kRequestDisableDebugLog},
                                         {"read_vdd_voltage", kRequestReadVddVoltage}};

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

TamoControllerClient::TamoControllerClient(const std::string& name, int index,
                                           DataShareClient* share)
    : id_(ClientIdOf(name)),
      index_(index),
      share_(share),
      headPoseSync_(CreateHeadPoseSync(name)) {}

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
  auto* test = reinterpret_cast<ServiceTestControl*>(share_->Pointer(kShareTypeTestControl));
  auto* info = reinterpret_cast<ServiceSystemInfo*>(share_->Pointer(kShareTypeSystemInfo));
  uint8_t* images = share_->Pointer(kShareTypeImageInfo);
  if (!test || !info || !images) return false;  // not initialised
  // The time code sits at a fixed offset and the frame must fit a slot: anything else is refused.
  const uint64_t frameBytes = static_cast<uint64_t>(width) * height;
  if (!pixels || frameBytes < kTimeCodeOffset + 2 || !ImageSizeFitsSlot(width, height)) {
    LogPrintf("%s error:img_tck:refused frame %ux%u (fn=%u)\n", "ctrl_mgr", width, height,
              frameNumber);
    return false;
  }

  if (SharedLoad<uint8_t>(&test->suspend) != 0) return true;
  if (SharedLoad<uint8_t>(&test->resyncRequest) != 0 &&
      SteadyNowMs() - SharedLoad<uint64_t>(&test->resyncStartMs) < kResyncWindowMs) {
    LogPrintf("%s debug:img_tck:in resync time, drop this frame\n", "ctrl_mgr");
    return true;
  }

  ServiceImageSlot* head = ImageSlotAt(images, 0);
  const uint64_t counter = SharedLoad<uint64_t>(&head->ringCounter);
  ServiceImageSlot* slot = ImageSlotAt(images, static_cast<int>((counter + 1) % kImageSlotCount));
  StatusStore(info, &ServiceSystemInfo::imageTimeValid, uint8_t{1});

  const uint32_t code =
      (static_cast<uint32_t>(pixels[kTimeCodeOffset]) << 8) | pixels[kTimeCodeOffset + 1];
  if (code < gLastTimeCode.load()) {
    StatusStore(info, &ServiceSystemInfo::cameraTimeBaseNs,
                StatusLoad(info, &ServiceSystemInfo::cameraTimeBaseNs) + kTimeCodeWrapNs);
  }
  gLastTimeCode.store(code);

  const uint64_t timeBase = StatusLoadU64Stable(info, &ServiceSystemInfo::cameraToHostNs);
  if (timeBase == 0) return true;
  const uint64_t frameTime =
      timeBase + StatusLoad(info, &ServiceSystemInfo::cameraTimeBaseNs) + code * kTimeCodeUnitNs;

  SeqWriteBegin(&slot->seq);
  slot->exposureStartNs = frameTime;
  slot->exposureNs = kImageExposureNs;
  slot->frameNumber = frameNumber;
  slot->width = width;
  slot->height = height;
  memcpy(reinterpret_cast<uint8_t*>(slot) + kImagePixelOffset, pixels, frameBytes);
  SeqWriteEnd(&slot->seq);

  // Differences are taken signed: a frame end slightly ahead of now is a small negative
  // latency, not a huge one.
  const uint64_t now = SteadyNowNs();
  const uint64_t prev = gPrevFrameEnd.load();
  const int64_t camDiffMs = static_cast<int64_t>(frameTime + kImageExposureNs - prev) / 1000000;
  const int64_t latencyMs = static_cast<int64_t>(now - prev) / 1000000;
  if (camDiffMs > 70 || latencyMs > 100) {
    LogPrintf("%s error:img_tck:warning,cam diff=%d ms,latency=%d ms\n", "ctrl_mgr",
              static_cast<int>(camDiffMs), static_cast<int>(latencyMs));
  }
  if (latencyMs > 900 && prev != 0) {
    StatusStore(info, &ServiceSystemInfo::cameraToHostNs, uint64_t{0});
    StatusStore(info, &ServiceSystemInfo::imageTimeValid, uint8_t{0});
    StatusStore(info, &ServiceSystemInfo::cameraTimeBaseNs, uint64_t{0});
    SharedStore<uint64_t>(&test->resyncStartMs, SteadyNowMs());
    SharedStore<uint8_t>(&test->resyncRequest, 1);
    gPrevFrameEnd.store(0);
    LogPrintf("%s error:img_tck:latency too high, start time sync\n", "ctrl_mgr");
    return true;  // the slot just written is never published
  }
  gPrevFrameEnd.store(frameTime + kImageExposureNs);
  // Publish the slot only now that it is complete.
  std::atomic_ref<uint64_t>(head->ringCounter).store(counter + 1, std::memory_order_release);
  return true;
}

bool TamoControllerClient::SubmitHeadTrackingData(int, const float* position,
                                                  const float* orientation,
                                                  const float* acceleration,
                                                  const float* angularRate, uint64_t timestampNs) {
  auto* rec = reinterpret_cast<ServiceHeadPose*>(share_->Pointer(kShareTypeHeadPose));
  if (!rec || !position || !orientation || !acceleration || !angularRate) return false;
  SeqWriteBegin(&rec->seq);
  SharedWriteBytes(rec->position, position, sizeof(rec->position));
  SharedWriteBytes(rec->orientation, orientation, sizeof(rec->orientation));
  SharedWriteBytes(rec->acceleration, acceleration, sizeof(rec->acceleration));
  SharedWriteBytes(rec->angularRate, angularRate, sizeof(rec->angularRate));
  SharedStore<uint64_t>(&rec->timestampNs, timestampNs);
  SeqWriteEnd(&rec->seq);
  if (headPoseSync_) headPoseSync_->PushSample(position, orientation, timestampNs);
  return true;
}

bool TamoControllerClient::GetHandTrackingData(int hand, void* pose) {
  if (!pose) return false;
  if (hand != 1 && hand != 2) {
    uint8_t* p = static_cast<uint8_t*>(pose);
    memset(p + 12, 0, 24);
    const float one = 1.0f;
    memcpy(p + 36, &one, sizeof(one));
    return false;
  }
  auto* src = reinterpret_cast<ServiceHandPose*>(
      share_->Pointer(hand == 1 ? kShareTypeLeftHandPose : kShareTypeRightHandPose));
  if (!src) return false;
  // False when no consistent copy could be taken (the writer kept rewriting the record).
  return SeqReadCopy(src, sizeof(ServiceHandPose), &src->seq, pose);
}

bool TamoControllerClient::GetHandDeviceRawData(int hand, ZC::TvrHandDeviceRawData* raw) {
  if (hand != 1 && hand != 2) {
    LogPrintf("%s debug:\n", "Invalid type");
    return false;
  }
  uint8_t* src =
      share_->Pointer(hand == 1 ? kShareTypeLeftDeviceRawData : kShareTypeRightDeviceRawData);
  if (!src || !raw) return false;
  ZC::TvrHandDeviceRawData copy;
  for (size_t i = 0; i < sizeof(copy); ++i)
    reinterpret_cast<uint8_t*>(&copy)[i] = SharedLoad<uint8_t>(src + i);
  memcpy(raw, &copy, sizeof(copy));
  return true;
}

bool TamoControllerClient::GetSystemInfo(void* info) {
  uint8_t* src = share_->Pointer(kShareTypeSystemInfo);
  if (!src || !info) return false;
  ServiceSystemInfo block;
  auto* bytes = reinterpret_cast<uint8_t*>(&block);
  for (size_t i = 0; i < kSystemInfoSize; ++i) bytes[i] = SharedLoad<uint8_t>(src + i);
  memcpy(info, &block, kSystemInfoSize);
  if (gSystemInfoCalls.fetch_add(1) % 2000 == 0) {
    LogPrintf(
        "%s info:left_controller_state: connect=%d, charge=%d, pair=%d, battery=%d; "
        "right_controller_state: connect=%d, charge=%d, pair=%d, battery=%d\n",
        "ctrl_mgr", block.leftConnected, block.leftCharging, block.leftPaired,
        static_cast<int>(block.leftBattery), block.rightConnected, block.rightCharging,
        block.rightPaired, static_cast<int>(block.rightBattery));
  }
  return true;
}

bool TamoControllerClient::SubmitHandImuRawData(int hand, const int16_t* tripletA,
                                                const int16_t* tripletB, uint64_t timestamp,
                                                uint8_t value) {
  if (hand != 1 && hand != 2) return true;
  uint8_t* dst = share_->Pointer(hand == 1 ? kShareTypeLeftImuRawData : kShareTypeRightImuRawData);
  if (!dst || !tripletA || !tripletB) return false;
  TvrHandImuRawData record;
  memcpy(&record, dst, sizeof(record));  // keeps the reserved bytes
  record.hand = hand == 1 ? 1 : 2;
  record.timestampNs = timestamp;
  memcpy(record.gyro, tripletB, sizeof(record.gyro));
  memcpy(record.accel, tripletA, sizeof(record.accel));
  record.extra = value;
  // The timestamp tells the service a new record is there: it goes last.
  SharedWriteBytes(dst, &record, offsetof(TvrHandImuRawData, timestampNs));
  SharedWriteBytes(dst + offsetof(TvrHandImuRawData, gyro), record.gyro,
                   sizeof(record) - offsetof(TvrHandImuRawData, gyro));
  SharedStore<uint64_t>(dst + offsetof(TvrHandImuRawData, timestampNs), record.timestampNs);
  return true;
}

void TamoControllerClient::OnRequestResult(uint32_t command, const char* data, int length) {
  std::string text(data, length > 0 ? static_cast<size_t>(length) : 0);
  std::unique_lock<std::mutex> lock(mutex_);
  if (pendingCommand_ != 0 && command == pendingCommand_) {
    LogPrintf("%s error:OnRequestResult sync return, cmd = %d\n", "ctrl_mgr", command);
    reply_ = std::move(text);
    pendingCommand_ = 0;
    replied_.store(true, std::memory_order_release);
    // A requester still watching for the reply takes it without being woken.
    const bool wake = sleeping_;
    lock.unlock();
    if (wake) cv_.notify_all();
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
