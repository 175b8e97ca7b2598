// Public interface of the controller manager library: the client of the controller tracking
// service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/local_requests.h"
#include "protocol/service_share.h"  // ZC::TvrHandDeviceRawData

#define ZC_EXPORT __attribute__((visibility("default")))

namespace ZC {

// Event numbers of the service (command numbers above 20 on the local link).
enum ControllerEvent : int32_t {
  kEventActionResult = tamo::kEventCommandResult,     // pairing results, firmware-update progress
  kEventDeviceStateChanged = tamo::kEventDeviceState  // "device_state_changed"
};

using EventCallback = std::function<void(ControllerEvent, const char*, int)>;

// The JSON text of a reply. Assignment takes the other result's text over and leaves it empty.
class ZC_EXPORT Result {
 public:
  Result();
  Result(const Result& other);
  explicit Result(std::string& text);  // takes the string's contents over
  Result& operator=(Result& other);
  ~Result();

  const char* GetData() const;  // NUL-terminated, valid while the result lives
  uint64_t GetSize() const;
  bool IsEmpty() const;

 private:
  std::string text_;
};

// One client of the service. Obtained from zc_get_controler_manager and never deleted by the
// host. Data operations only touch the service's shared memory and never block on the network;
// Action waits up to 3.8 s for the service's reply. Events reach the callback given to
// Initialize on the library's receive thread; the body is not NUL-terminated.
class ZC_EXPORT ControllerManager {
 public:
  ControllerManager(const ControllerManager&) {}
  ControllerManager& operator=(const ControllerManager&) { return *this; }
  virtual ~ControllerManager();

  // The three last arguments are not used (the host passes 0, 0 and "").
  virtual bool Initialize(EventCallback callback, int, int, const char*) = 0;
  virtual Result Action(const char* json) = 0;
  virtual std::string Action(std::string json) = 0;
  // hand 1 left, 2 right; `pose` is a 128-byte record.
  virtual bool GetHandTrackingData(int hand, void* pose) = 0;
  virtual bool HapticWithArgs(int deviceType, float duration, float frequency, float amplitude) = 0;
  virtual bool SubmitShortFrameImage(int, const uint8_t* pixels, uint64_t, uint32_t, uint32_t width,
                                     uint32_t height, uint32_t frameNumber) = 0;
  virtual bool SubmitHeadTrackingData(int, const float* position, const float* orientation,
                                      const float* acceleration, const float* angularRate,
                                      uint64_t timestampNs) = 0;
  virtual bool GetHandDeviceRawData(int hand, TvrHandDeviceRawData* raw) = 0;
  // `info` is the 139-byte status block.
  virtual bool GetSystemInfo(void* info) = 0;
  virtual bool SubmitHandImuRawData(int hand, const int16_t* tripletA, const int16_t* tripletB,
                                    uint64_t timestamp, uint8_t value) = 0;

 protected:
  ControllerManager() = default;
};

}  // namespace ZC

// The client registered under `name` (the same name gives the same client); null beyond the
// twentieth name.
extern "C" ZC_EXPORT ZC::ControllerManager* zc_get_controler_manager(const char* name);
