// Shake detector of the IMU filter.
#include "orvelhmd_6dof/vslam_motion_statistics.h"

#include <algorithm>
#include <cmath>

// Scores vertical head motion from three sliding windows: band-passed acceleration, vertical
// angular rate and the running integral of that acceleration. Update pushes a sample into all
// three, then moves the steadiness, shake and drift scores, which GetLevel combines under the same
// mutex. The windows keep running sums, so values and sums must change together.
void VSLAM_MotionStatistics::Window::Push(double x) {
  double dropped = 0;
  if (values.Push(x, &dropped)) {
    sum -= dropped;
    sumSq -= dropped * dropped;
  }
  sum += x;
  sumSq += x * x;
}

void VSLAM_MotionStatistics::Window::Clear() {
  values.Clear();
  sum = 0;
  sumSq = 0;
}

// Mean of squares minus squared mean; the window must not be empty, or this divides zero by zero.
// Samples 1 and 3 give 10 / 2 - 4 = 1.
double VSLAM_MotionStatistics::Window::Variance() const {
  const double n = static_cast<double>(values.Size());
  const double mean = sum / n;
  return sumSq / n - mean * mean;
}

void VSLAM_MotionStatistics::Update(double v, double g, double dt, bool still) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (still) {
    v_.Clear();
    g_.Clear();
    h_.Clear();
  }
  const double lastH = h_.values.Empty() ? 0.0 : h_.values.Newest();
  v_.Push(v);
  g_.Push(g);
  h_.Push(lastH + v * dt);

  // Steadiness.
  const double varV = v_.Variance();
  if (still) {
    s1_ = 0.9 * s1_;
  } else if (v_.values.Size() >= 50) {
    double largest = v_.values[0];
    for (std::size_t i = 1; i < v_.values.Size(); ++i) largest = std::max(largest, v_.values[i]);
    if (varV < 0.005 && largest * largest < 0.1) {
      s1_ += 2.0 * dt;
    } else {
      s1_ -= 40.0 * dt;
    }
    s1_ = std::clamp(s1_, 0.0, 1.0);
  }

  // Shake, and drift of the integrated vertical acceleration while shaking.
  if (still) {
    s2_ = 0.9 * s2_;
    s3_ = 0.9 * s3_;
    shake_ = false;
    referenceHeight_ = 0;
    return;
  }
  if (g_.values.Size() < 50) return;
  const double varG = g_.Variance();
  if (varG > 6000.0 && varV < 2.0) {
    s2_ += 4.0 * dt;
  } else {
    s2_ -= dt;
  }
  s2_ = std::clamp(s2_, 0.0, 1.0);
  if (!shake_) {
    if (!(s2_ > 0.9)) return;
    shake_ = true;
    referenceHeight_ = h_.values.Newest();
    s3_ = 0;
  }
  // Hysteresis: shaking starts above 0.9 but ends below 0.5, so a score wavering between them
  // keeps its reference height. Falling from 0.9 to 0.5 takes about 0.4 s.
  if (s2_ < 0.5) {
    shake_ = false;
    referenceHeight_ = 0;
    s3_ = 0;
    return;
  }
  if (std::abs(h_.Mean() - referenceHeight_) > 0.4) {
    s3_ += 4.0 * dt;
  } else {
    s3_ -= 1.5 * dt;
  }
  s3_ = std::clamp(s3_, 0.0, 1.0);
}

double VSLAM_MotionStatistics::GetLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::max(std::max(s2_ - s3_, 0.0), s1_);
}

VSLAM_MotionStatistics::Scores VSLAM_MotionStatistics::GetScores() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Scores{s1_, s2_, s3_, shake_, referenceHeight_};
}
