// One hand's pose filter driver: IMU window, optical measurements, the optical-anchored
// prediction, and the dead-reckoning / arm-model fallback when no optical result is pending.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/esekf.h"
#include "core/pose_math.h"
#include "core/tracking_records.h"
#include "core/vesk_api.h"

namespace tamo_hand::kalman {

// The pose handed back to the engine: position, quaternion x, y, z, w, anchored flag (1 from a
// prediction, 0 from the fallback).
struct FilterPose {
  float position[3] = {0, 0, 0};
  float orientation[4] = {0, 0, 0, 1};
  int32_t anchored = 0;
};

struct PoseHistoryEntry {
  double imuTime = 0.0;  // s
  double accel[3] = {0, 0, 0};
  double gyro[3] = {0, 0, 0};
  double imuTimeAgain = 0.0;
  float headPose[7] = {0, 0, 0, 0, 0, 0, 1};
  FilterPose pose;
  double velocity[3] = {0, 0, 0};
};

// Threads: PushMeasurement runs on the camera road; PushImu, Predict and Update on the IMU road.
// Every operation takes the driver's mutex for its whole work.
class EsekfDriver {
 public:
  static constexpr int kHistorySize = 40;
  static constexpr float kVelocityLimit = 3.0f;

  EsekfDriver(const std::vector<float>& gravity, const QuatTransformation& handTransformation,
              int windowSize, int secondCount);

  // The calibrated sample (time in ns). A sample not later than the newest one is ignored.
  void PushImu(const OriIMUData& sample);
  // position (3), velocity (3), orientation w, x, y, z (4).
  void PushMeasurement(const float measurement[10]);
  // Optical-anchored prediction from the newest queued result; leaves out untouched until the
  // window is full and a measurement has arrived.
  void Predict(const std::vector<HandFrameResult>& results, const Pose6DOF& head, FilterPose& out,
               bool resting, const float previousPosition[3], float velocityOut[3]);
  // Dead reckoning with the fallback modes.
  void Update(const Pose6DOF& head, FilterPose& pose, bool saturated, bool resting);

  int FallbackMode() const;
  bool NearHead() const;

  // Observers for diagnostics and tests.
  struct Snapshot {
    size_t imuCount = 0;
    size_t historyCount = 0;
    size_t accelWindow = 0;
    bool measured = false;
    bool predicted = false;
    int mode = 0;
    bool nearHead = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
    Eigen::Vector3d stateVelocity = Eigen::Vector3d::Zero();
    double anchorTime = 0.0;
  };
  Snapshot Observe() const;
  // Runs fn on the filter object under the driver's lock (tests).
  template <class Fn>
  void WithFilter(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn(*filter_);
  }

 private:
  ImuMatrix WindowMatrix() const;
  void CapturePivot(const Eigen::Vector3d& pR, const Eigen::Quaterniond& qR,
                    const Eigen::Vector3d& pHead, const Eigen::Quaterniond& qHead, bool setMode,
                    bool resting);
  float MotionWeight();
  void AppendHistory(PoseHistoryEntry entry, const FilterPose& pose);

  // IMU window.
  std::deque<double> times_;
  std::deque<std::array<double, 3>> gyros_;
  std::deque<std::array<double, 3>> accels_;
  std::vector<float> accel_window_;
  std::vector<float> gyro_window_;
  const int window_size_;
  float anchor_velocity_[3] = {0, 0, 0};
  float anchor_gyro_norm_ = 0.0f;
  mutable std::mutex mutex_;  // guards every member
  Eigen::Vector3d position_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d velocity_ = Eigen::Vector3d::Zero();
  Eigen::Quaterniond orientation_ = Eigen::Quaterniond::Identity();
  std::shared_ptr<Esekf> filter_;
  bool measured_ = false;
  std::vector<float> gravity_;
  const int second_count_;
  bool predicted_ = false;
  double anchor_time_ = 0.0;
  std::deque<PoseHistoryEntry> history_;
  // Fallback (arm model) state.
  int mode_ = 0;
  Eigen::Vector3d head_offset_{0.01, 0.06243, 0.0955};
  float far_limit_ = 0.9f;
  float near_limit_ = 0.35f;
  Eigen::Vector3d far_pivot_offset_{0.0, 0.3, 0.0};
  Eigen::Vector3d near_pivot_offset_{0.0, 0.17, 0.0};
  QuatTransformation hand_transformation_;
  Eigen::Vector3d pivot_to_head_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d hand_to_pivot_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d head_position_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d pivot_to_head_copy_ = Eigen::Vector3d::Zero();
  Eigen::Quaterniond head_orientation_ = Eigen::Quaterniond::Identity();
  bool near_head_ = false;
};

}  // namespace tamo_hand::kalman
