// The driver context and its shared-memory thread.
#include "sources/driver_context.h"

#include <cstring>

#include "platform/clock.h"
#include "sources/driver_log.h"

namespace orvel::driver {
namespace {

int64_t NowTicks100ns() { return orvel::platform::GetClock().NowNs() / 100; }

// A byte that other processes change without the bus mutex.
uint8_t LoadByte(uint8_t& field) {
  return std::atomic_ref<uint8_t>(field).load(std::memory_order_relaxed);
}

}  // namespace

DriverContext::DriverContext(float wornHoldSeconds)
    : lastTicks_(NowTicks100ns()),
      wornHoldSeconds_(wornHoldSeconds),
      wornRemaining_(wornHoldSeconds) {}

DriverContext::~DriverContext() { Disconnect(); }

void DriverContext::CreateBusAndBuffer() {
  std::lock_guard<std::mutex> lock(tickMutex_);
  if (!bus_) bus_ = std::make_unique<SharedHMDDataBus>();
  if (!colourImage_) colourImage_ = std::make_unique<uint8_t[]>(size_t(kColourImageSize));
}

void DriverContext::RecordTime() {
  std::lock_guard<std::mutex> lock(tickMutex_);
  lastTicks_ = NowTicks100ns();
}

void DriverContext::PollSharedMemory() {
  std::lock_guard<std::mutex> lock(tickMutex_);
  // Elapsed time in whole microseconds, on the monotonic clock: a step of the wall clock can
  // neither freeze the server watchdog nor run it out.
  const int64_t now = NowTicks100ns();
  const double dt = double((now - lastTicks_) / 10) * 1e-6;
  lastTicks_ = now;
  double sinceColour = sinceColourCopy_.load(std::memory_order_relaxed) + dt;
  sinceColourCopy_.store(sinceColour, std::memory_order_relaxed);
  const bool colourDue = sinceColour >= kColourPeriodSeconds;

  if (bus_ && !closedByWatchdog_.load(std::memory_order_relaxed)) {
    if (!Connected()) {
      if (--openRetry_ < 0) {
        const bool opened = bus_->Initialize(false);
        openRetry_ = kOpenRetryTicks;
        if (opened) {
          hid_ = bus_->ByteToHIDPackDataPtr(bus_->GetData(eShmHmdData));
          rgb_ = bus_->GetData(eShmRgb);
          record_.store(bus_->ByteToOpenVRDriverDataPtr(bus_->GetData(eShmVrDriver)),
                        std::memory_order_release);
          connected_.store(true, std::memory_order_release);
        }
      }
    } else if (bus_->Mutex(kMutexWaitMs)) {
      bool timedOut = false;
      if (sShmOpenVRDriver* rec = DriverRecord()) {
        const int32_t runState = LoadByte(rec->runState);
        runState_.store(runState, std::memory_order_relaxed);
        passThroughOn_.store(LoadByte(rec->passThroughOn), std::memory_order_relaxed);
        displayMode_.store(LoadByte(rec->displayMode), std::memory_order_relaxed);
        orvel::bus::AtomicExchange(rec->driverAlive, aliveValue_);
        if (runState != kRunStateStopped) {
          freshTicks_.store(freshReload_, std::memory_order_relaxed);
          float pose[12];
          std::memcpy(pose, rec->headPose, sizeof(pose));
          for (int i = 0; i < 12; ++i) headPose_[i].store(pose[i], std::memory_order_relaxed);
          const float watchdog = rec->driverWatchdog;
          watchdog_.store(watchdog, std::memory_order_relaxed);
          if (watchdog < 0.0f) {
            timedOut = true;
          } else if (watchdog < 5.0001f) {
            // The server refreshes it to 5.0 about once a second; 5.0001 pauses the count.
            rec->driverWatchdog = float(double(watchdog) - dt);
          }
        }
      }
      if (timedOut) {
        DriverLog("wdt_steamvr timeout\n");
        bus_->MutexRelease();
        CloseForWatchdog();
      } else {
        if (hid_ && LoadByte(hid_->worn) != 0)
          wornRemaining_.store(wornHoldSeconds_, std::memory_order_relaxed);
        bus_->MutexRelease();
        // The colour image is never guarded by the bus mutex.
        if (colourDue && colourImage_) {
          if (rgb_) std::memcpy(colourImage_.get(), rgb_, size_t(colourImageSize_));
          sinceColourCopy_.store(0.0, std::memory_order_relaxed);
        }
      }
    }
  }

  const int32_t fresh = freshTicks_.load(std::memory_order_relaxed);
  if (fresh > 0) freshTicks_.store(fresh - 1, std::memory_order_relaxed);
  const float worn = wornRemaining_.load(std::memory_order_relaxed);
  if (worn > 0.0f) wornRemaining_.store(float(double(worn) - dt), std::memory_order_relaxed);
}

// The server stopped refreshing its watchdog: readers see the bus closed from now on and it is
// never opened again. The mapping itself stays until Disconnect, because the devices, RunFrame
// and the compositor may still hold a pointer into it.
void DriverContext::CloseForWatchdog() {
  closedByWatchdog_.store(true, std::memory_order_release);
  connected_.store(false, std::memory_order_release);
  record_.store(nullptr, std::memory_order_release);
  hid_ = nullptr;
  rgb_ = nullptr;
}

void DriverContext::StartThread() {
  if (running_.exchange(true)) return;
  thread_ = std::thread(&DriverContext::SharedMemoryThread, this);
}

void DriverContext::SharedMemoryThread() {
  // The timer resolution needs no raising here: sleeps are as fine as the kernel's.
  auto& clock = orvel::platform::GetClock();
  while (running_.load(std::memory_order_acquire)) {
    PollSharedMemory();
    clock.SleepNs(1'000'000);
  }
}

void DriverContext::Disconnect() {
  // Join first: a tick in flight may be waiting on the mutex, reading the record or copying the
  // colour image.
  running_.store(false, std::memory_order_release);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard<std::mutex> lock(tickMutex_);
  connected_.store(false, std::memory_order_release);
  record_.store(nullptr, std::memory_order_release);
  hid_ = nullptr;
  rgb_ = nullptr;
  if (bus_) {
    bus_->Close();
    bus_.reset();
  }
  colourImage_.reset();
}

void DriverContext::HeadPose(float out[12]) const {
  for (int i = 0; i < 12; ++i) out[i] = headPose_[i].load(std::memory_order_relaxed);
}

void DriverContext::SetHeadPose(const float pose[12]) {
  for (int i = 0; i < 12; ++i) headPose_[i].store(pose[i], std::memory_order_relaxed);
}

void DriverContext::SetHeadMotion(const float angularVelocity[3], uint64_t poseTimeUs) {
  for (int i = 0; i < 3; ++i)
    headAngularVelocity_[i].store(angularVelocity[i], std::memory_order_relaxed);
  headPoseTime_.store(poseTimeUs, std::memory_order_relaxed);
}

void DriverContext::HeadAngularVelocity(float out[3]) const {
  for (int i = 0; i < 3; ++i) out[i] = headAngularVelocity_[i].load(std::memory_order_relaxed);
}

double DriverContext::SinceColourCopy() const {
  return sinceColourCopy_.load(std::memory_order_relaxed);
}

}  // namespace orvel::driver
