// Heuristic suppression: turns the IMU's shake level into damping of the vertical axis of the pose
// filter.
#pragma once

#include <atomic>
#include <mutex>

// The level is set by both tracking paths and read by the pose filter under its own lock (pose
// filter lock first, then this one). The enabled flag is written without a lock by the settings
// export and read before the lock is taken, so it is atomic.
class VSLAM_HeuristicSuppression {
 public:
  // Stores s clamped to [0, 1]; a value that is not a number stores 1.
  void SetLevel(double s);
  void SetEnabled(bool enabled) { enabled_.store(enabled); }
  bool IsEnabled() const { return enabled_.load(); }
  double Level() const;
  // Factor on the vertical measurement noise: 1 + 50 s^2 (1 when disabled).
  double GetNoiseFactor() const;
  // Share of the vertical correction kept: 1 up to s = 0.3, then falling to 0 at s = 1 (1 when
  // disabled).
  double GetUpdateWeight() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> enabled_{true};
  double level_ = 0;  // guarded by mutex_
};
