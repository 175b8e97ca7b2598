// The one implementation of ZC::ControllerManager: a named client of the tracking service.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "grip_manager/controller_manager.h"
#include "grip_manager/head_pose_sync.h"

namespace tamo {

class DataShareClient;

// 64-bit FNV-1a of the bytes of `name`.
uint64_t ClientIdOf(const std::string& name);

// Created and owned by ClientManager; lives until the library is unloaded. Host threads call
// the operations (one thread for images, one for head poses, others for status and actions);
// the receive thread calls OnRequestResult and AddEvent. The mutex guards the pending command
// and the reply text; requests of one client are serialised by the request mutex.
class TamoControllerClient final : public ZC::ControllerManager {
 public:
  TamoControllerClient(const std::string& name, int index, DataShareClient* share);
  ~TamoControllerClient() override;

  bool Initialize(ZC::EventCallback callback, int, int, const char*) override;
  ZC::Result Action(const char* json) override;
  std::string Action(std::string json) override;
  bool GetHandTrackingData(int hand, void* pose) override;
  bool HapticWithArgs(int deviceType, float duration, float frequency, float amplitude) override;
  bool SubmitShortFrameImage(int, const uint8_t* pixels, uint64_t, uint32_t, uint32_t width,
                             uint32_t height, uint32_t frameNumber) override;
  bool SubmitHeadTrackingData(int, const float* position, const float* orientation,
                              const float* acceleration, const float* angularRate,
                              uint64_t timestampNs) override;
  bool GetHandDeviceRawData(int hand, ZC::TvrHandDeviceRawData* raw) override;
  bool GetSystemInfo(void* info) override;
  bool SubmitHandImuRawData(int hand, const int16_t* tripletA, const int16_t* tripletB,
                            uint64_t timestamp, uint8_t value) override;

  // Receive thread: a reply whose request id is this client's.
  void OnRequestResult(uint32_t command, const char* data, int length);
  // Receive thread: an event, delivered to the callback.
  void AddEvent(uint32_t event, const char* data, int length);

  uint64_t Id() const { return id_; }
  int Index() const { return index_; }

 private:
  friend class ClientManager;

  mutable std::mutex callbackMutex_;
  ZC::EventCallback callback_;
  const uint64_t id_;
  const int index_;
  uint32_t pendingCommand_ = 0;  // guarded by mutex_
  std::string reply_;            // guarded by mutex_
  bool sleeping_ = false;        // guarded by mutex_: the requester waits on cv_
  std::atomic<bool> replied_{
      false};  // set with the reply: a requester watching it needs no wake-up
  std::mutex mutex_;
  std::condition_variable cv_;
  std::mutex requestMutex_;  // one request of this client at a time
  DataShareClient* share_;
  std::unique_ptr<HeadPoseSync> headPoseSync_;
};

}  // namespace tamo
