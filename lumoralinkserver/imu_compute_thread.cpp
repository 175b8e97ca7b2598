// IMU compute thread: HID samples to head tracking, the fused pose to the driver record.
#include "lumoralinkserver/imu_compute_thread.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "camera/camera_api.h"
#include "device_api.h"
#include "lumoralinkserver/button_controller.h"
#include "lumoralinkserver/head_threads.h"
#include "lumoralinkserver/head_tracking.h"
#include "lumoralinkserver/height_clamp.h"
#include "lumoralinkserver/hmd_display_config.h"
#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/main_system.h"
#include "lumoralinkserver/request_loop.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/thread_timing.h"
#include "platform/clock.h"
#include "platform/time_units.h"
#include "platform/wake_word.h"
#include "protocol/bus_wake.h"
#include "serial/orvelhmd_serial_api_c.h"
#include "shared_hmd_data_bus.h"
#include "shm_accessor_api.h"

using orvel::bus::AtomicExchange;
using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;

namespace orvel::server {

std::atomic<int> headVolumeUpButton{0};
std::atomic<int> headVolumeDownButton{0};
std::atomic<int> headPassthroughButton{0};
std::atomic<float> trackingDegradedTimer{0.0f};

namespace {

constexpr int64_t kPeriodNs = 1'000'000;
constexpr int64_t kDefaultDtNs = 1'000'000;
constexpr float kDisplayOffDelay = 10.0f;
constexpr float kHotLimit = 70.0f;
constexpr float kOverheatLimit = 90.0f;
constexpr int64_t kHotSinceLimitNs = 180'000'000'000;
constexpr uint32_t kHotBit = 1u << 16;
constexpr uint32_t kOverheatBit = 1u << 17;
constexpr uint32_t kUnusableThermalLevel = 7;
constexpr float kDegPerSecToRadPerSec = 0.017453292f;
constexpr int kParamProximity = 2;

class RuntimeHidSource final : public HidSampleSource {
 public:
  int Poll() override { return olHIDGetDataPolling(); }
  int Get(int index, sShmHIDPackData* data) override { return olHIDGetData(index, data); }
  int ReadableFd() override { return olHIDGetReadableFd(); }
};

RuntimeHidSource gRuntimeHid;
std::atomic<HidSampleSource*> gHid{nullptr};

HidSampleSource& Hid() {
  HidSampleSource* s = gHid.load();
  return s ? *s : gRuntimeHid;
}

// Everything the thread keeps from sample to sample; afresh with every run.
class ImuPipeline {
 public:
  ImuPipeline(SharedHMDDataBus& bus, sShmOpenVRDriver* record, platform::WakeWord* wake)
      : wake_(wake),
        bus_(bus),
        record_(record),
        hmdRegion_(bus.GetData(eShmHmdData)),
        clock_(platform::GetClock()),
        hotSinceNs_(clock_.NowNs()) {
    for (int k = 0; k < 16; ++k) pose_[k] = (k % 5 == 0) ? 1.0f : 0.0f;
  }

  // Returns what the HID poll returned (samples read, or 0 / -1 without any).
  int Pass();

 private:
  // One sample read with result r (52 or 1), in hid_.
  void Sample(int r, const HmdSettings& settings, const ButtonState& buttons);
  void TrackingQuality(int r);
  void WornState(const ButtonState& buttons);
  void ThermalBits();

  platform::WakeWord* wake_;  // bumped after each pose write; null when it could not be made
  SharedHMDDataBus& bus_;
  sShmOpenVRDriver* record_;
  uint8_t* hmdRegion_;
  platform::Clock& clock_;

  sShmHIDPackData hid_{};  // the sample being processed, copied into region 3 when published
  uint32_t lastSampleTime_ = 0;
  int64_t dtNs_ = kDefaultDtNs;
  double dt_ = platform::SecondsFromNs(kDefaultDtNs);  // dtNs_ in seconds, for the timers
  int64_t imuTimeNs_ = 0;                              // from the run's first sample
  ImuConditioner conditioner_;
  int64_t hotSinceNs_;
  float pose_[16];  // the last pose head tracking gave (identity until it gives one)
  bool readErrorLogged_ = false;
  bool pollErrorLogged_ = false;
};

void ImuPipeline::TrackingQuality(int r) {
  if (AtomicLoad(record_->runState) != kRunStateSteamVR) {
    trackingDegradedTimer.store(0.0f, std::memory_order_relaxed);
    AtomicStore(record_->trackingDegraded, uint8_t(0), std::memory_order_relaxed);
    return;
  }
  float timer = trackingDegradedTimer.load(std::memory_order_relaxed);
  if (r == static_cast<int>(sizeof(sShmHIDPackData)) &&
      GetHeadTracking().ValidateTrackinQuality()) {
    if (timer > 0.0f)
      timer -= static_cast<float>(dt_);
    else
      AtomicStore(record_->trackingDegraded, uint8_t(0), std::memory_order_relaxed);
  } else {
    if (timer < 1.0f)
      timer += static_cast<float>(dt_);
    else
      AtomicStore(record_->trackingDegraded, uint8_t(1), std::memory_order_relaxed);
  }
  trackingDegradedTimer.store(timer, std::memory_order_relaxed);
}

void ImuPipeline::WornState(const ButtonState& buttons) {
  if (hid_.worn) {
    displayOffTimer.store(kDisplayOffDelay);
    if (wornState.exchange(1) == 0) {
      SetHmdDisplayPower(1);
      SERVER_LOG_INFO("Display mode true.");
    }
    return;
  }
  float timer = displayOffTimer.load();
  if (timer > 0.0f) {
    timer -= static_cast<float>(dt_);
    displayOffTimer.store(timer);
  }
  if (timer > 0.0f) return;
  if (wornState.exchange(0) == 1) {
    SERVER_LOG_INFO("Display mode false.");
    SetHmdDisplayPower(0);
  }
  if (buttons.passThroughState != 0) {
    bxRGBVideoTransfer(0);
    SetPassThroughOff();
  }
}

void ImuPipeline::ThermalBits() {
  const float t = hid_.temperature[2];
  const int64_t now = clock_.NowNs();
  if (t >= kOverheatLimit) {
    hid_.thermalStatus |= kOverheatBit;
  } else if (t >= kHotLimit) {
    if (now - hotSinceNs_ > kHotSinceLimitNs) hid_.thermalStatus |= kHotBit;
  } else {
    hotSinceNs_ = now;
  }
  AtomicStore(record_->thermalStatus, hid_.thermalStatus, std::memory_order_relaxed);
}

void ImuPipeline::Sample(int r, const HmdSettings& settings, const ButtonState& buttons) {
  // 1. Time; a sample seen before is skipped whole. (2. A sample that could not be read never
  // gets here: Pass ends the run or skips it.)
  const uint32_t t = hid_.sampleTime;
  if (t == 0) dtNs_ = kDefaultDtNs;
  if (t == lastSampleTime_) return;
  if (lastSampleTime_ != 0 && t > lastSampleTime_)
    dtNs_ = platform::NsFromSampleSteps(t - lastSampleTime_);
  lastSampleTime_ = t;
  dt_ = platform::SecondsFromNs(dtNs_);

  // 3. Tracking quality, 4. buttons, 5. worn state and display power, 6. thermal bits.
  TrackingQuality(r);
  headVolumeUpButton.store(hid_.volumeUpButton, std::memory_order_relaxed);
  headVolumeDownButton.store(hid_.volumeDownButton, std::memory_order_relaxed);
  headPassthroughButton.store(hid_.passthroughButton, std::memory_order_relaxed);
  WornState(buttons);
  ThermalBits();

  // 7-10. Temperature compensation (accelerometer bias to head tracking, gyroscope offset
  // removed), filters and the stillness bias; a thermal level of 7 or more gives a neutral
  // sample.
  ConditionedImu imu;
  conditioner_.Condition(hid_.gyro, hid_.accel, hid_.imuTemperature, imuCalibrationTables, &imu);
  HeadTracking& tracking = GetHeadTracking();
  tracking.UploadIMUAccelBias(imu.accelBias);
  float* gyro = imu.gyro;
  float* accel = imu.accel;
  if ((AtomicLoad(record_->thermalStatus, std::memory_order_relaxed) & 0xFFu) >=
      kUnusableThermalLevel) {
    gyro[0] = gyro[1] = gyro[2] = 0.0f;
    accel[0] = accel[2] = 0.0f;
    accel[1] = 1.0f;
  }

  // 11, 12. Into head tracking and the fused pose back. Head tracking writes a 4 x 4 pose.
  tracking.UploadIMUData(platform::HeadTrackingSecondsFromNs(imuTimeNs_), accel, gyro,
                         wornState.load() != 0);
  imuTimeNs_ += dtNs_;
  tracking.GetPose(pose_);
  float published[12];
  std::memcpy(published, pose_, sizeof published);
  published[7] =
      HeightClamp_ClampY(published[7], settings.userHeight, settings.heightUpperMargin, true);

  // 13. The sample and the pose into the bus, whole, under the bus mutex.
  if (bus_.Mutex(100)) {
    if (hmdRegion_) std::memcpy(hmdRegion_, &hid_, sizeof hid_);
    std::memcpy(record_->headPose, published, sizeof published);
    for (int k = 0; k < 3; ++k) record_->headAngularVelocity[k] = gyro[k] * kDegPerSecToRadPerSec;
    record_->headPoseTime = platform::HeadPoseTimeFromNs(clock_.NowNs());
    bus_.MutexRelease();
    // The driver sleeps on this word: it takes the pose now, not at its next tick.
    if (wake_) wake_->Publish();
  }

  // 14. Head data for the controller bridge.
  if (ConnectedBridge(record_)) {
    float quaternion[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    float position[3] = {pose_[3], pose_[7], pose_[11]};
    tracking.GetRotQuaternion(quaternion);
    tracking.GetPosition(position);
    position[1] =
        HeightClamp_ClampY(position[1], settings.userHeight, settings.heightUpperMargin, false);
    std::lock_guard<std::mutex> lock(headDataMutex);
    std::memcpy(headData.acceleration, accel, sizeof imu.accel);
    std::memcpy(headData.angularRate, gyro, sizeof imu.gyro);
    std::memcpy(headData.position, position, sizeof position);
    std::memcpy(headData.quaternion, quaternion, sizeof quaternion);
  }
}

int ImuPipeline::Pass() {
  dtNs_ = kDefaultDtNs;
  dt_ = platform::SecondsFromNs(dtNs_);
  const int n = Hid().Poll();
  if (n <= 0) {
    // No sample: a reader closed by the unplug polls none (or -1 without a reader), and the
    // per-sample check below never runs. The run ends once the headset is gone.
    if (hmdPresent.load() == 0) {
      AtomicExchange(record_->runState, uint8_t(kRunStateStopped));
    } else if (n < 0 && !pollErrorLogged_) {
      pollErrorLogged_ = true;
      SERVER_LOG_ERROR("HID samples cannot be read while the headset is present.");
    }
    return n;
  }
  const HmdSettings settings = GetHmdSettings();
  const ButtonState buttons = GetButtonState();
  for (int i = 0; i < n; ++i) {
    sShmHIDPackData sample;
    const int r = Hid().Get(i, &sample);
    if (r <= 0) {
      // Nothing could be read: the end of the run once the headset has gone, else only this
      // sample is lost (the last one is not processed again).
      if (hmdPresent.load() == 0) {
        AtomicExchange(record_->runState, uint8_t(kRunStateStopped));
        return n;
      }
      if (!readErrorLogged_) {
        readErrorLogged_ = true;
        SERVER_LOG_ERROR("HID sample could not be read; sample skipped.");
      }
      continue;
    }
    hid_ = sample;
    Sample(r, settings, buttons);
  }
  return n;
}

}  // namespace

void SetHidSampleSource(HidSampleSource* source) { gHid.store(source); }

void IMUComputeThread(sShmOpenVRDriver* record) {
  SharedHMDDataBus* bus = olSHMReader_GetInstance();
  if (bus == nullptr || record == nullptr) {
    SERVER_LOG_ERROR("VR SharedSystem Error.");
    return;
  }
  SERVER_LOG_INFO("Start IMU Compute Thread.");
  displayOffTimer.store(kDisplayOffDelay);
  olCmdSetParamInt(kParamProximity, 1);
  RaiseToTimeCritical();
  const HmdSettings settings = GetHmdSettings();
  GetHeadTracking().SetHeuristicSuppressionEnable(settings.heuristicSuppressionEnable);
  GetHeadTracking().SetRelocalizationEnable(settings.relocalizationEnable);

  // The wake word beside the bus; without it the driver still takes the pose at its next tick.
  std::string wakeError;
  const auto wake = platform::SharedWakeWord::Create(orvel::bus::kBusWakeName, &wakeError);
  if (!wake)
    SERVER_LOG_INFO("WARNING bus wake word unavailable (%s); the driver polls.", wakeError.c_str());
  ImuPipeline pipeline(*bus, record, wake ? &wake->Word() : nullptr);
  platform::Clock& clock = platform::GetClock();
  // A pass starts when a report arrives, and at the latest 1 ms after the one before. A pass that
  // a readable descriptor started yet found no sample (a report of another length, a hang-up the
  // poll has not yet turned into a close) waits its whole period, so such a descriptor never
  // makes the thread spin.
  bool wokeByReport = false;
  while (AtomicLoad(record->runState) != kRunStateStopped) {
    const int64_t passStart = clock.NowNs();
    int polled = 0;
    try {
      polled = pipeline.Pass();
    } catch (const std::runtime_error& e) {
      std::printf("exception runtime error: %s\n", e.what());
      std::fflush(stdout);
    } catch (const std::exception& e) {
      std::printf("exception other error: %s\n", e.what());
      std::fflush(stdout);
    }
    const int64_t deadline = passStart + kPeriodNs;
    const int fd = (wokeByReport && polled <= 0) ? -1 : Hid().ReadableFd();
    wokeByReport = false;
    if (fd >= 0) {
      const int64_t left = deadline - clock.NowNs();
      if (left > 0) wokeByReport = clock.WaitReadable(fd, left);
    }
    if (!wokeByReport) WaitUntil(clock, deadline);
  }
  SERVER_LOG_INFO("Finished IMU Compute Thread.");
}

}  // namespace orvel::server
