// Shake detector: steadiness, shake and drift scores from the vertical band-passed acceleration
// and the vertical angular rate; their combination is the heuristic suppression's level.
#pragma once

#include <mutex>

#include "orvelhmd_6dof/vslam_math.h"

// Updated by the IMU filter on the IMU path; its level is read by both tracking paths. Every
// member is guarded by mutex_.
class VSLAM_MotionStatistics {
 public:
  static constexpr std::size_t kWindow = 100;

  // One sample: v the vertical band-passed acceleration (m/s^2), g the vertical angular rate
  // (degrees per second), dt seconds, still whether the head is still.
  void Update(double v, double g, double dt, bool still);
  // max(max(s2 - s3, 0), s1).
  double GetLevel() const;

  struct Scores {
    double steadiness = 0, shake = 0, drift = 0;
    bool shakeFlag = false;
    double referenceHeight = 0;
  };
  Scores GetScores() const;

 private:
  struct Window {
    orvel::vslam::RingBuffer<double, kWindow> values;
    double sum = 0, sumSq = 0;
    void Push(double x);
    void Clear();
    double Mean() const { return sum / static_cast<double>(values.Size()); }
    double Variance() const;
  };

  mutable std::mutex mutex_;
  Window v_;                         // guarded by mutex_
  Window g_;                         // guarded by mutex_
  Window h_;                         // guarded by mutex_; its sum of squares is not used
  double s1_ = 0, s2_ = 0, s3_ = 0;  // guarded by mutex_
  bool shake_ = false;               // guarded by mutex_
  double referenceHeight_ = 0;       // guarded by mutex_
};
