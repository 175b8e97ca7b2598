// The driver context and its shared-memory thread.
#include "sources/driver_context.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/thread_priority.h"
#include "platform/time_units.h"
#include "protocol/bus_wake.h"
#include "sources/driver_log.h"

namespace orvel::driver {
namespace {

int64_t NowTicks100ns() {
  return orvel::platform::TicksFromNs(orvel::platform::GetClock().NowNs());
}

// A byte that other processes change without the bus mutex.
uint8_t LoadByte(uint8_t& field) {
  return std::atomic_ref<uint8_t>(field).load(std::memory_order_relaxed);
}

// How long the colour thread parks between looks at its running flag when nothing is due.
constexpr int64_t kColourParkNs = 50'000'000;

std::atomic<bool> gPriorityRefusalLogged{false};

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

void DriverContext::CopyHeadSample(const sShmOpenVRDriver& rec) {
  HeadPoseSample sample;
  std::memcpy(sample.pose, rec.headPose, sizeof(sample.pose));
  std::memcpy(sample.angularVelocity, rec.headAngularVelocity, sizeof(sample.angularVelocity));
  sample.timeNs = platform::NsFromHeadPoseTime(rec.headPoseTime);
  head_.Store(sample);
}

void DriverContext::OpenWakeWord() {
  if (wake_ || --wakeRetry_ >= 0) return;
  wakeRetry_ = kOpenRetryTicks;
  wake_ = platform::SharedWakeWord::Open(orvel::bus::kBusWakeName);
}

void DriverContext::PollSharedMemory() {
  std::lock_guard<std::mutex> lock(tickMutex_);
  // Elapsed time in whole microseconds, on the monotonic clock: a step of the wall clock can
  // neither freeze the server watchdog nor run it out.
  const int64_t now = NowTicks100ns();
  const int64_t elapsedNs = platform::NsFromTicks(now - lastTicks_);
  const double dt = platform::SecondsFromNs(elapsedNs - elapsedNs % platform::kNsPerUs);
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
          rgb_.store(bus_->GetData(eShmRgb), std::memory_order_release);
          record_.store(bus_->ByteToOpenVRDriverDataPtr(bus_->GetData(eShmVrDriver)),
                        std::memory_order_release);
          connected_.store(true, std::memory_order_release);
          wakeRetry_ = 0;
          OpenWakeWord();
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
          CopyHeadSample(*rec);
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
          RefreshColour();
          sinceColourCopy_.store(0.0, std::memory_order_relaxed);
        }
        OpenWakeWord();
      }
    }
  }

  const int32_t fresh = freshTicks_.load(std::memory_order_relaxed);
  if (fresh > 0) freshTicks_.store(fresh - 1, std::memory_order_relaxed);
  const float worn = wornRemaining_.load(std::memory_order_relaxed);
  if (worn > 0.0f) wornRemaining_.store(float(double(worn) - dt), std::memory_order_relaxed);
}

void DriverContext::TakeHeadPose() {
  std::lock_guard<std::mutex> lock(tickMutex_);
  if (!bus_ || !Connected() || !bus_->Mutex(kMutexWaitMs)) return;
  if (const sShmOpenVRDriver* rec = DriverRecord())
    if (LoadByte(const_cast<sShmOpenVRDriver*>(rec)->runState) != kRunStateStopped)
      CopyHeadSample(*rec);
  bus_->MutexRelease();
}

void DriverContext::RefreshColour() {
  if (colourThreadRunning_.load(std::memory_order_acquire)) {
    colourRequests_.Publish();
    return;
  }
  if (const uint8_t* rgb = rgb_.load(std::memory_order_acquire))
    std::memcpy(colourImage_.get(), rgb, size_t(colourImageSize_));
}

// The server stopped refreshing its watchdog: readers see the bus closed from now on and it is
// never opened again. The mapping itself stays until Disconnect, because the devices, RunFrame
// and the compositor may still hold a pointer into it.
void DriverContext::CloseForWatchdog() {
  closedByWatchdog_.store(true, std::memory_order_release);
  connected_.store(false, std::memory_order_release);
  record_.store(nullptr, std::memory_order_release);
  hid_ = nullptr;
  rgb_.store(nullptr, std::memory_order_release);
  wake_.reset();
}

void DriverContext::StartThread() {
  if (running_.exchange(true)) return;
  colourThreadRunning_.store(true, std::memory_order_release);
  colourThread_ = std::thread(&DriverContext::ColourThread, this);
  thread_ = std::thread(&DriverContext::SharedMemoryThread, this);
}

void DriverContext::RaisePoseThread(const char* name) {
  // Against an injected clock there is no real period to keep, and a thread that never really
  // sleeps must not run ahead of everything else.
  if (dynamic_cast<platform::SystemClock*>(&platform::GetClock()) == nullptr) return;
  std::string error;
  if (!platform::RaiseThreadToRealTime(kPoseThreadPriority, &error) &&
      !gPriorityRefusalLogged.exchange(true))
    DriverLog(
        "ORVEL_Lumora_R7 LOG: real-time priority for the %s refused (%s); it runs at normal "
        "priority\n",
        name, error.c_str());
}

// Ticks once per millisecond on the clock's period grid; between ticks it sleeps on the server's
// wake word (when the server has one) and takes each newly published pose at once.
void DriverContext::SharedMemoryThread() {
  RaisePoseThread("shared-memory thread");
  auto& clock = orvel::platform::GetClock();
  int64_t deadline = clock.NowNs() + kTickPeriodNs;
  platform::WakeWord* word = nullptr;
  uint32_t seen = 0;
  while (running_.load(std::memory_order_acquire)) {
    {
      // The tick may have opened or dropped the wake word.
      std::lock_guard<std::mutex> lock(tickMutex_);
      platform::WakeWord* current = wake_ ? &wake_->Word() : nullptr;
      if (current != word) {
        word = current;
        if (word) seen = word->Sequence();
      }
    }
    const int64_t left = std::clamp<int64_t>(deadline - clock.NowNs(), 0, kTickPeriodNs);
    bool published = false;
    if (word)
      published = word->WaitForChange(clock, seen, left);
    else
      clock.SleepNs(left);
    if (published) {
      seen = word->Sequence();
      TakeHeadPose();
    }
    const int64_t now = clock.NowNs();
    if (!published || now >= deadline) {
      PollSharedMemory();
      deadline += kTickPeriodNs;
      // Fallen behind by more than a period (a stall): no burst of ticks to catch up.
      if (deadline <= now) deadline = now + kTickPeriodNs;
    }
  }
}

// Copies the colour image whenever a tick finds a refresh due, off the pose path. Its waits are
// real ones: it keeps no period of its own.
void DriverContext::ColourThread() {
  static platform::SystemClock realClock;
  uint32_t seen = colourRequests_.Sequence();
  while (colourThreadRunning_.load(std::memory_order_acquire)) {
    if (!colourRequests_.WaitForChange(realClock, seen, kColourParkNs)) continue;
    seen = colourRequests_.Sequence();
    const uint8_t* rgb = rgb_.load(std::memory_order_acquire);
    if (rgb && colourImage_) std::memcpy(colourImage_.get(), rgb, size_t(colourImageSize_));
  }
}

void DriverContext::Disconnect() {
  // Join first: a tick in flight may be waiting on the mutex, reading the record or copying the
  // colour image.
  running_.store(false, std::memory_order_release);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  colourThreadRunning_.store(false, std::memory_order_release);
  colourRequests_.Publish();
  if (colourThread_.joinable() && colourThread_.get_id() != std::this_thread::get_id())
    colourThread_.join();
  std::lock_guard<std::mutex> lock(tickMutex_);
  connected_.store(false, std::memory_order_release);
  record_.store(nullptr, std::memory_order_release);
  hid_ = nullptr;
  rgb_.store(nullptr, std::memory_order_release);
  wake_.reset();
  if (bus_) {
    bus_->Close();
    bus_.reset();
  }
  colourImage_.reset();
}

void DriverContext::HeadPose(float out[12]) const {
  const HeadPoseSample s = head_.Load();
  std::memcpy(out, s.pose, sizeof(s.pose));
}

double DriverContext::SinceColourCopy() const {
  return sinceColourCopy_.load(std::memory_order_relaxed);
}

}  // namespace orvel::driver
