// The driver's one view of the headset server: its own bus object, a 1 ms polling thread that
// copies what the devices need, the driver's liveness and the server watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/wake_word.h"
#include "protocol/bus_records.h"
#include "shared_hmd_data_bus.h"
#include "sources/head_pose_cell.h"

namespace orvel::driver {

// Threads: the shared-memory thread writes the copies; the host's thread (Init, RunFrame,
// Cleanup), the devices' threads and the compositor read them. Every field read by another
// thread is a relaxed atomic, except the head pose, angular velocity and time, which are one
// value (HeadPoseCell): a reader never sees parts of two poses. The shared-memory thread ticks
// once per millisecond and, between ticks, wakes when the server publishes a new pose (the bus's
// wake word) to take just the pose; the counters stay counted in ticks, so in time. The colour
// image is copied by a thread of its own. The bus mapping stays in place until Disconnect (from
// Cleanup) has joined the threads: a server watchdog time-out only marks it closed for readers.
class DriverContext {
 public:
  static constexpr int32_t kColourImageSize = 7'996'800;  // 1632 x 1225 x 4
  static constexpr int32_t kFreshReload = 100;
  static constexpr int32_t kOpenRetryTicks = 10;
  static constexpr unsigned long kMutexWaitMs = 100;
  static constexpr double kColourPeriodSeconds = 1.0 / 60.0;
  static constexpr int64_t kTickPeriodNs = 1'000'000;
  // Real-time priority of the driver's pose threads (this one and the headset's).
  static constexpr int kPoseThreadPriority = 80;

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
  // Between ticks: takes the newest head pose, angular velocity and time under the bus mutex
  // (nothing else; no counter moves). The shared-memory thread runs it when the server publishes.
  void TakeHeadPose();
  // Raises the calling pose thread to real-time priority (as the server's threads are) when the
  // real clock is in use; a refusal is logged once per process and the thread runs on.
  static void RaisePoseThread(const char* name);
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
  // The head pose alone, taken from one sample.
  void HeadPose(float out[12]) const;
  HeadPoseSample HeadSample() const { return head_.Load(); }
  // The compositor's render thread refreshes the sample from the bus (under the bus mutex).
  void StoreHeadSample(const HeadPoseSample& sample) { head_.Store(sample); }
  // The cell itself, for a thread that sleeps until the next pose (the headset's pose thread).
  HeadPoseCell& HeadCell() { return head_; }
  // The colour copy (kColourImageSize bytes), overwritten in place every 1/60 s; null after
  // Disconnect.
  const uint8_t* ColourImage() const { return colourImage_.get(); }
  double SinceColourCopy() const;
  SharedHMDDataBus* Bus() const { return bus_.get(); }

 private:
  void SharedMemoryThread();
  void ColourThread();
  void CloseForWatchdog();
  // Copies pose, angular velocity and time out of the record; the caller holds the bus mutex.
  void CopyHeadSample(const sShmOpenVRDriver& rec);
  // Opens the server's wake word when it exists (tick thread, under tickMutex_).
  void OpenWakeWord();
  // Hands a due colour refresh to the colour thread, or does it here when that thread is not
  // running.
  void RefreshColour();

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
  HeadPoseCell head_;

  std::unique_ptr<SharedHMDDataBus> bus_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closedByWatchdog_{false};
  std::atomic<sShmOpenVRDriver*> record_{nullptr};
  sShmHIDPackData* hid_ = nullptr;            // shared-memory thread only
  std::atomic<const uint8_t*> rgb_{nullptr};  // colour region, for the colour thread too
  int32_t openRetry_ = 0;
  std::unique_ptr<platform::SharedWakeWord> wake_;  // under tickMutex_
  int32_t wakeRetry_ = 0;

  const float wornHoldSeconds_;
  std::atomic<float> wornRemaining_;

  std::unique_ptr<uint8_t[]> colourImage_;
  const int32_t colourImageSize_ = kColourImageSize;
  std::atomic<double> sinceColourCopy_{0.0};
  std::thread colourThread_;
  platform::WakeWord colourRequests_;  // bumped per due refresh while the colour thread runs
  std::atomic<bool> colourThreadRunning_{false};
};

}  // namespace orvel::driver
