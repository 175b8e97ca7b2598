// Heuristic suppression of vertical motion while the head shakes.
#include "orvelhmd_6dof/vslam_heuristic_suppression.h"

#include <algorithm>
#include <cmath>

// Stores one shake level under a mutex and maps it, while enabled, to a noise factor and a
// correction weight for the vertical axis.
void VSLAM_HeuristicSuppression::SetLevel(double s) {
  std::lock_guard<std::mutex> lock(mutex_);
  level_ = std::isnan(s) ? 1.0 : std::clamp(s, 0.0, 1.0);
}

double VSLAM_HeuristicSuppression::Level() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return level_;
}

double VSLAM_HeuristicSuppression::GetNoiseFactor() const {
  if (!enabled_.load()) return 1.0;
  std::lock_guard<std::mutex> lock(mutex_);
  // Level 0.5 gives 13.5.
  return 1.0 + 50.0 * level_ * level_;
}

double VSLAM_HeuristicSuppression::GetUpdateWeight() const {
  if (!enabled_.load()) return 1.0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (level_ <= 0.3) return 1.0;
  // Level 0.65 keeps half: 1 - 0.35 / 0.7.
  return std::clamp(1.0 - (level_ - 0.3) / 0.7, 0.0, 1.0);
}
