// The engine object: calibration, per-hand state of both controllers, their pose filters and
// orientation estimators, and the identification driver; its IMU road and its camera road.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/esekf_driver.h"
#include "core/hand_calib_config.h"
#include "core/hand_identifier.h"
#include "core/imu_frame.h"
#include "core/orientation_estimator.h"
#include "core/pose_math.h"
#include "core/tracking_records.h"
#include "core/vesk_api.h"

namespace tamo_hand {

struct LedModelPoint {
  int32_t id = 0;  // 1-based position in the hand's model list
  float x = 0, y = 0, z = 0;
};

// One entry of a hand's IMU sample history.
struct ImuSample {
  double time = 0.0;  // ms
  double timeAgain = 0.0;
  float accel[3] = {0, 0, 0};
  float gyro[3] = {0, 0, 0};
};

// A deque under its own mutex; every operation takes the lock alone and never waits.
template <class T>
class HandQueue {
 public:
  void Push(const T& value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(value);
    }
    cv_.notify_one();
  }
  // Pushes and then drops the oldest while more than capacity are held; returns the size.
  size_t PushBounded(const T& value, size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(value);
    while (items_.size() > capacity) items_.pop_front();
    return items_.size();
  }
  void DropOldest() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!items_.empty()) items_.pop_front();
  }
  void Clear() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.clear();
    }
    cv_.notify_all();
  }
  std::vector<T> Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<T>(items_.begin(), items_.end());
  }
  bool Newest(T* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return false;
    *out = items_.back();
    return true;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// A calibration whose LED models the identification cannot use (other than 15 LEDs per hand,
// or a normal list of another length).
class LedModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One instance per process (behind the exported functions). OnImuFrame runs on the serial read
// thread, OnCameraFrame on the image thread, at the same time. Shared between them: the status
// words, miss counters, saturated flags and near-saturation times (atomic), the per-hand queues
// (each under its own lock), the filter drivers (each locks itself) and the identifier's hands
// relation (read through its locked accessor). Everything else belongs to one road.
class VeskTracker {
 public:
  static constexpr int kSampleHistoryLength = 75;
  static constexpr int kResultQueueLength = 2;
  static constexpr int kFrameHistoryLength = 400;
  static constexpr double kSampleGapLimitMs = 100.0;
  static constexpr double kPoseHistoryGapMs = 100.0;

  // Loads the calibration (YAML exceptions on failure) and builds the components; the
  // identifier comes from `identifierFactory` (IDRec::Create when null). LED models that the
  // identification cannot use raise LedModelError.
  VeskTracker(const std::string& head, const std::string& left, const std::string& right,
              HandIdentifierFactory identifierFactory = nullptr);
  ~VeskTracker();

  void CalibrateImu(OriIMUData& imu) const;
  int OnImuFrame(Vesk_Pose& out, const Pose6DOF& head, const OriIMUData& imu);
  void OnCameraFrame(const Pose6DOF& head, const OriImageData& image);
  void ReloadHandFiles(const std::string& left, const std::string& right);
  void SetDebugMask(int mask) { debug_mask_ = mask; }
  Vesk_TrackStatus Status(int hand) const;

  // Pieces of the roads, public for tests.
  void GripPose(float out[7], const float pose[7], int hand) const;
  bool IsSaturated(const OriIMUData& imu, int hand) const;
  bool IsNearSaturated(const OriIMUData& imu, int hand) const;
  const HandCalibConfig& Calibration() const { return calibration_; }
  const std::vector<LedModelPoint>& LedPoints(int h) const { return led_points_[h]; }
  kalman::EsekfDriver& Filter(int h) { return *filters_[h]; }
  HandIdentifier& Identifier() { return *identification_; }
  HandQueue<HandFrameResult>& Results(int h) { return results_[h]; }
  size_t SampleCount(int h) const { return samples_[h].Size(); }
  bool Saturated(int h) const { return saturated_[h].load(); }
  // Forces a status word (tests that start a hand in a given state).
  void SetStatus(int hand, Vesk_TrackStatus s) { status_[hand - 1].store(int32_t(s)); }

 private:
  void CreateComponents(HandIdentifierFactory factory);
  void UpdatePoseHistory(Vesk_Pose& out, const ImuSample& sample);
  bool TwoHandPosition(int hand, float pose[7]);
  void CheckImuWindow(int hand, double t, const std::vector<ImuFrame>& frames);
  void InitCheck(int hand, const HandFrameResult& result);
  void TrackCheck(int hand, const HandFrameResult& result);
  void PushToFilter(int h, const Pose7& pose, const std::vector<float>& velocity);
  bool ImageUsable(const OriImageData& image);

  HandCalibConfig calibration_;
  std::vector<QuatTransformation> grip_extrinsics_;
  std::vector<LedModelPoint> led_points_[2];
  std::vector<LedModelPoint> led_normals_[2];
  std::vector<float> gravity_{9.8015f, 0.0f, 0.0f};
  std::atomic<int32_t> status_[2];
  HandQueue<ImuSample> samples_[2];
  HandQueue<HandFrameResult> results_[2];
  HandQueue<ImuFrame> frames_[2];
  std::shared_ptr<kalman::EsekfDriver> filters_[2];
  std::shared_ptr<OrientationEstimator> estimators_[2];
  std::shared_ptr<HandIdentifier> identification_;
  const int imu_miss_limit_ = 2;
  std::atomic<int32_t> imu_miss_[2];
  double last_camera_time_[2] = {-1.0, -1.0};  // camera road only
  const float init_score_ = 0.6f;
  const float lost_score_ = 0.1f;
  const float coasting_score_ = 0.1f;
  const int coasting_miss_limit_ = 0;
  std::atomic<int32_t> coasting_miss_[2];
  std::deque<Vesk_Pose> pose_histories_[2];  // IMU road only
  const double saturation_raw_limit_ = 32700.0;
  double saturation_limits_[12] = {};  // gyro [hand][axis], then accel [hand][axis]
  double saturation_times_[2] = {0.0, 0.0};
  std::atomic<bool> saturated_[2];
  const double near_saturation_raw_limit_ = 23000.0;
  double near_saturation_limits_[12] = {};
  std::atomic<double> near_saturation_times_[2];
  int still_counters_[2] = {0, 0};
  int moving_counters_[2] = {0, 0};
  bool still_[2] = {false, false};
  float held_pose_[2][7] = {{0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 1}};
  float held_velocity_[2][3] = {{0, 0, 0}, {0, 0, 0}};
  std::vector<std::array<float, 7>> still_accumulators_[2];
  const size_t still_accumulator_length_ = 600;
  int debug_mask_ = 0;
  // Input checks (IMU road / camera road).
  uint64_t last_sample_time_[2] = {0, 0};
  uint64_t rejected_samples_ = 0;
  uint64_t rejected_images_ = 0;
};

}  // namespace tamo_hand
