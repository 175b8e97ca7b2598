// The driver's one view of the headset server: its own bus object, a 1 ms polling thread that
// copies what the devices need, the driver's liveness and the server watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "protocol/bus_records.h"
#include "shared_hmd_data_bus.h"

namespace orvel::driver {

// Threads: the shared-memory thread writes the copies; the host's thread (Init, RunFrame,
// Cleanup), the devices' threads and the compositor read them. Every field read by another
// thread is a relaxed atomic: readers may see a head pose that is half old and half new between
// ticks, as they may on the bus itself. The bus mapping stays in place until Disconnect (from
// Cleanup) has joined the thread: a server watchdog time-out only marks it closed for readers.
class DriverContext {
 public:
  static constexpr int32_t kColourImageSize = 7'996'800;  // 1632 x 1225 x 4
  static constexpr int32_t kFreshReload = 100;
  static constexpr int32_t kOpenRetryTicks = 10;
  static constexpr unsigned long kMutexWaitMs = 100;
  static constexpr double kColourPeriodSeconds = 1.0 / 60.0;

  explicit DriverContext(float wornHoldSeconds);
  ~DriverContext();
  DriverContext(const DriverContext&) = delete;
  DriverContext& operator=(const DriverContext&) = delete;

  // Creates the context's bus object (unopened) and its colour buffer unless they exist.
  void CreateBusAndBuffer();
  // Takes the current time as the previous tick's.
  void RecordTime();
  // One tick; the shared-memory thread runs it each millisecond, the provider's Init directly.
  void PollSharedMemory();
  // Sets the running flag and starts the shared-memory thread unless it is already set.
  void StartThread();
  bool Running() const { return running_.load(std::memory_order_acquire); }
  // From the host's thread: stops and joins the shared-memory thread, then closes the bus and
  // frees the colour buffer. Safe to call more than once.
  void Disconnect();

  // ---- Readers ----
  // True while the bus is open and not closed by the server watchdog.
  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  // The driver record while connected, else null. The mapping behind a pointer once returned
  // stays valid until Disconnect.
  sShmOpenVRDriver* DriverRecord() const { return record_.load(std::memory_order_acquire); }
  // True once the server watchdog ran out: the bus is never opened again.
  bool ClosedByWatchdog() const { return closedByWatchdog_.load(std::memory_order_acquire); }

  int32_t FreshTicks() const { return freshTicks_.load(std::memory_order_relaxed); }
  bool Fresh() const { return FreshTicks() > 0; }
  float WornRemaining() const { return wornRemaining_.load(std::memory_order_relaxed); }
  bool Worn() const { return WornRemaining() > 0.0f; }
  int32_t RunState() const { return runState_.load(std::memory_order_relaxed); }
  float Watchdog() const { return watchdog_.load(std::memory_order_relaxed); }
  int32_t PassThroughOn() const { return passThroughOn_.load(std::memory_order_relaxed); }
  int32_t DisplayMode() const { return displayMode_.load(std::memory_order_relaxed); }
  void HeadPose(float out[12]) const;
  // The compositor's render thread refreshes these from the bus (under the bus mutex).
  void SetHeadPose(const float pose[12]);
  void SetHeadMotion(const float angularVelocity[3], uint64_t poseTimeUs);
  void HeadAngularVelocity(float out[3]) const;
  uint64_t HeadPoseTime() const { return headPoseTime_.load(std::memory_order_relaxed); }
  // The colour copy (kColourImageSize bytes), overwritten in place every 1/60 s; null after
  // Disconnect.
  const uint8_t* ColourImage() const { return colourImage_.get(); }
  double SinceColourCopy() const;
  SharedHMDDataBus* Bus() const { return bus_.get(); }

 private:
  void SharedMemoryThread();
  void CloseForWatchdog();

  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex tickMutex_;  // one tick at a time (the thread's and an Init's)

  int64_t lastTicks_ = 0;  // monotonic time of the previous tick, 100 ns units
  std::atomic<int32_t> freshTicks_{kFreshReload};
  const int32_t freshReload_ = kFreshReload;
  std::atomic<int32_t> runState_{kRunStateStopped};
  std::atomic<float> watchdog_{5.0f};
  std::atomic<int32_t> passThroughOn_{0};
  std::atomic<int32_t> displayMode_{0};
  const uint8_t aliveValue_ = 1;
  std::atomic<float> headPose_[12] = {};
  std::atomic<float> headAngularVelocity_[3] = {};
  std::atomic<uint64_t> headPoseTime_{0};

  std::unique_ptr<SharedHMDDataBus> bus_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closedByWatchdog_{false};
  std::atomic<sShmOpenVRDriver*> record_{nullptr};
  sShmHIDPackData* hid_ = nullptr;  // shared-memory thread only
  const uint8_t* rgb_ = nullptr;    // shared-memory thread only
  int32_t openRetry_ = 0;

  const float wornHoldSeconds_;
  std::atomic<float> wornRemaining_;

  std::unique_ptr<uint8_t[]> colourImage_;
  const int32_t colourImageSize_ = kColourImageSize;
  std::atomic<double> sinceColourCopy_{0.0};
};

}  // namespace orvel::driver
