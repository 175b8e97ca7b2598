// Inertial front end of head tracking.
#include "orvelhmd_6dof/vslam_imu_filter.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace orvel::vslam {

// Turns accelerometer and gyro samples into head attitude, a stillness decision and short-term
// displacement. Each Update checks the sample, feeds the stillness windows, runs the attitude
// filter, turns in part of the pending yaw, then derives linear acceleration and stores a record.
// Visual tracking feeds back through CorrectYaw, which sets the pending yaw, and
// UpdateMotionQuality, which rates how well visual and inertial motion agree. filterMutex_ guards
// the sample histories and yawMutex_ the pending yaw.
Eigen::Vector3d IntegrateDisplacement(const MotionHistory& history, double window) {
  if (history.Size() <= 1 || window <= 0) return Eigen::Vector3d::Zero();
  const double newest = history.Newest().clock;
  const double from = newest - std::min(0.3, window);
  // First entry at or after `from`; the clocks never decrease.
  std::size_t lo = 0, hi = history.Size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (history[mid].clock < from) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == history.Size()) return Eigen::Vector3d::Zero();
  // Starts one entry early so that the interval spanning the window's start is counted, in full.
  std::size_t prev = lo > 0 ? lo - 1 : lo;

  Eigen::Vector3d u = Eigen::Vector3d::Zero();
  Eigen::Vector3d p = Eigen::Vector3d::Zero();
  for (std::size_t i = prev + 1; i < history.Size(); ++i) {
    const double delta = history[i].clock - history[prev].clock;
    // An interval of zero length or over 0.05 s adds nothing, but the velocity gathered so far
    // carries across it.
    if (delta > 0.0 && delta <= 0.05) {
      // Trapezoidal rule, starting from zero velocity: a steady 1 m/s² over 0.01 s adds 0.01 m/s
      // and 0.00005 m.
      const Eigen::Vector3d uNext =
          u + (history[prev].acceleration + history[i].acceleration) / 2.0 * delta;
      p += (u + uNext) / 2.0 * delta;
      u = uNext;
    }
    prev = i;
  }
  return p;
}

}  // namespace orvel::vslam

namespace {

const Eigen::Vector3d kUnitY(0.0, 1.0, 0.0);
// Lever arm from the IMU to the point whose acceleration is estimated, IMU axes, m.
const Eigen::Vector3d kLeverArm(0.035, 0.0, 0.0);

bool AllFinite(const Eigen::Vector3d& a, const Eigen::Vector3d& w) {
  return a.allFinite() && w.allFinite();
}

}  // namespace

VSLAM_ImuFilter::VSLAM_ImuFilter() : VSLAM_ImuFilter(std::cerr) {}

VSLAM_ImuFilter::VSLAM_ImuFilter(std::ostream& err) : err_(err) {
  ekf_.EnableBiasEstimation(kGyroBiasGain, kGyroBiasAccelWindow, kGyroBiasLimit);
  Reset();
  // Reset touches neither this flag nor the attitude filter, so a later Reset keeps the current
  // attitude and does not align again.
  firstSample_ = true;
}

void VSLAM_ImuFilter::Reset() {
  std::lock_guard<std::mutex> lock(filterMutex_);
  lastA_ = Eigen::Vector3d(0.0, 1.0, 0.0);
  lastW_.setZero();
  bias_.setZero();

  accelWindow_.Clear();
  gyroWindow_.Clear();
  accelNorms_.Clear();
  gyroNorms_.Clear();
  accelSum_.setZero();
  gyroSum_.setZero();
  accelNormSum_ = accelNormSumSq_ = gyroNormSum_ = gyroNormSumSq_ = 0;
  attitudes_.Clear();
  records_.Clear();
  motion_.Clear();
  clock_ = 0;

  omegaPrev_.setZero();
  omegaPrevValid_ = false;
  linearAccel_.setZero();
  accelMagnitudeSum_ = 0;
  accelMagnitudeCount_ = 0;
  biasSum_.setZero();
  biasCount_ = 0;
  accelPrev_.setZero();
  highPass_.setZero();
  highPassValid_ = false;
  lowPass_.setZero();
  lowPassValid_ = false;
  bandPassed_.setZero();

  prevPosition_.setZero();
  prevVelocity_.setZero();
  hasPrevious_ = false;
  prevTime_ = -1;
  quality_ = 1.0;

  // Taken while filterMutex_ is still held; code that needs both must keep this order, or two
  // threads could deadlock.
  std::lock_guard<std::mutex> yawLock(yawMutex_);
  pendingYaw_ = 0;
}

void VSLAM_ImuFilter::AlignToFirstSample(const Eigen::Vector3d& a) {
  // A vector this short has no usable direction to align with.
  if (a.norm() < 1e-9) {
    ekf_.SetAttitude(Eigen::Quaterniond::Identity());
    return;
  }
  // The shortest rotation taking the measured direction onto (0, -1, 0); for nearly opposite
  // directions Eigen takes the axis from the null space of the two vectors.
  ekf_.SetAttitude(Eigen::Quaterniond::FromTwoVectors(a, Eigen::Vector3d(0.0, -1.0, 0.0)));
}

int VSLAM_ImuFilter::Update(double dt, const Eigen::Vector3d& a, const Eigen::Vector3d& w) {
  // CheckSample reads these members, so they are set before it and also keep a sample it rejects.
  lastA_ = a;
  lastW_ = w;
  // A sample that is not finite would leave the attitude not finite for good: it does not align,
  // and the next sample tries again.
  if (firstSample_ && AllFinite(a, w)) {
    AlignToFirstSample(a);
    firstSample_ = false;
  }
  if (!CheckSample(dt)) return -1;

  const bool still = DetectStillness(a, w);

  // The stillness windows and limits work in deg/s, the attitude filter in rad/s.
  const Eigen::Vector3d omega = w * kDegToRad;
  ekf_.Predict(omega, dt);
  ekf_.Correct(lastA_);

  {
    std::lock_guard<std::mutex> lock(yawMutex_);
    if (std::abs(pendingYaw_) > 1e-9) {
      // The pending yaw decays exponentially with a time constant of 1 s: at dt = 0.01 about 1 %
      // of it is applied, less if the rate limit cuts in. This spreads a visual correction over
      // many samples instead of making the view jump.
      const double c = pendingYaw_ * (1.0 - std::exp(-dt));
      const double limit = dt * kYawRateLimit;
      const double step = std::max(std::min(c, limit), -limit);
      // Multiplying from the left turns about the world's vertical axis, not the body's, so the
      // tilt stays as it was.
      Eigen::Quaterniond q =
          Eigen::Quaterniond(Eigen::AngleAxisd(step, Eigen::Vector3d::UnitY())) * ekf_.Attitude();
      const double n = q.norm();
      if (n > 0.0) q.coeffs() /= n;
      ekf_.SetAttitude(q);
      // Just the part applied is deducted; the rest waits for later samples.
      pendingYaw_ -= step;
    }
  }

  const Eigen::Matrix3d R = ekf_.Attitude().toRotationMatrix();
  // IMU body into the tracking frame: R(q) into the filter's y-up world, then F.
  const Eigen::Matrix3d R1 = orvel::vslam::FlipF() * R;
  UpdateLinearMotion(R1, still, dt);

  const Eigen::Matrix3d A = orvel::vslam::ConjugateByF(R);
  {
    std::lock_guard<std::mutex> lock(filterMutex_);
    attitudes_.Push(A);
    VSLAM_ImuRecord record;
    record.attitude = A;
    // Until the windows are full, the record keeps its default statistics.
    if (accelNorms_.Size() == kNormWindow && gyroWindow_.Size() == kVectorWindow) {
      const double n = static_cast<double>(kNormWindow);
      const double mean = accelNormSum_ / n;
      record.motionVariance = accelNormSumSq_ / n - mean * mean;
      record.gyroMean = (gyroSum_ / static_cast<double>(gyroWindow_.Size())).norm();
      record.accelMean = (accelSum_ / static_cast<double>(accelWindow_.Size())).norm();
    }
    record.stationary = stillnessCountdown_.load() == 0;
    record.motionQuality = quality_;
    records_.Push(record);
  }
  return 0;
}

bool VSLAM_ImuFilter::CheckSample(double dt) {
  if (dt <= 0.0 || dt > 1.0) {
    err_ << "Invalid deltatime: " << dt << std::endl;
    return false;
  }
  // This has to precede the limits below, because a comparison with NaN is false and a NaN norm
  // would pass them.
  if (!AllFinite(lastA_, lastW_)) {
    err_ << "NaN detected in IMU data" << std::endl;
    return false;
  }
  if (lastA_.norm() > 10.0) {
    err_ << "Acceleration exceeds 10g" << std::endl;
    return false;
  }
  if (lastW_.norm() > 2000.0) {
    err_ << "Gyro rate exceeds 2000 deg/s" << std::endl;
    return false;
  }
  return true;
}

bool VSLAM_ImuFilter::DetectStillness(const Eigen::Vector3d& a, const Eigen::Vector3d& w) {
  std::lock_guard<std::mutex> lock(filterMutex_);
  Eigen::Vector3d droppedVec;
  // Push reports the value it displaces from a full window, so the sums follow the window without
  // being added up anew for each sample.
  if (accelWindow_.Push(a, &droppedVec)) accelSum_ -= droppedVec;
  accelSum_ += a;
  if (gyroWindow_.Push(w, &droppedVec)) gyroSum_ -= droppedVec;
  gyroSum_ += w;
  const double an = a.norm(), wn = w.norm();
  double dropped = 0;
  if (accelNorms_.Push(an, &dropped)) {
    accelNormSum_ -= dropped;
    accelNormSumSq_ -= dropped * dropped;
  }
  accelNormSum_ += an;
  accelNormSumSq_ += an * an;
  if (gyroNorms_.Push(wn, &dropped)) {
    gyroNormSum_ -= dropped;
    gyroNormSumSq_ -= dropped * dropped;
  }
  gyroNormSum_ += wn;
  gyroNormSumSq_ += wn * wn;

  // Too few samples for the statistics: the previous decision stands.
  if (accelWindow_.Size() < kVectorWindow || gyroWindow_.Size() < kVectorWindow ||
      accelNorms_.Size() < kNormWindow || gyroNorms_.Size() < kNormWindow) {
    return still_;
  }
  const double ma = (accelSum_ / static_cast<double>(accelWindow_.Size())).norm();
  const double mw = (gyroSum_ / static_cast<double>(gyroWindow_.Size())).norm();
  const double n = static_cast<double>(kNormWindow);
  const double va = accelNormSumSq_ / n - (accelNormSum_ / n) * (accelNormSum_ / n);
  const double vw = gyroNormSumSq_ / n - (gyroNormSum_ / n) * (gyroNormSum_ / n);
  const double k = noiseFactor_;
  // Quiet needs steady magnitudes, little mean rotation and a mean acceleration near 1 g. The
  // variance limits scale with the square of the noise factor: a factor of 2 raises 4e-4 to 1.6e-3
  // but 0.8 deg/s just to 1.6.
  const bool quiet =
      va < 4e-4 * k * k && vw < 0.7 * k * k && mw < 0.8 * k && std::abs(ma - 1.0) < 0.02 * k;
  if (quiet) {
    // Stillness needs an unbroken run of quiet samples: from a countdown of 3, the third one
    // reports still, while a single noisy sample restarts the count.
    int32_t countdown = stillnessCountdown_.load();
    if (countdown > 0) stillnessCountdown_.store(--countdown);
    still_ = countdown == 0;
  } else {
    stillnessCountdown_.store(kStillnessSamples);
    still_ = false;
  }
  return still_;
}

void VSLAM_ImuFilter::UpdateLinearMotion(const Eigen::Matrix3d& R1, bool still, double dt) {
  // The head's acceleration in the tracking frame: zero at rest at any attitude, upwards is -y.
  const Eigen::Vector3d unbiased = lastA_ - bias_;
  // Samples are in g. A rotated reading of (0, 0.9, 0) leaves 0.1 kGravity along +y.
  Eigen::Vector3d g = (kUnitY - R1 * unbiased) * kGravity;
  if (dt > 0.0) {
    const Eigen::Vector3d omega = lastW_ * kDegToRad;
    Eigen::Vector3d alpha = Eigen::Vector3d::Zero();
    // Differencing over a short dt magnifies gyro noise, so each component is capped: a jump of 1
    // rad/s in 1 ms would be 1000 rad/s² and becomes 200.
    if (omegaPrevValid_) alpha = ((omega - omegaPrev_) / dt).cwiseMax(-200.0).cwiseMin(200.0);
    omegaPrev_ = omega;
    omegaPrevValid_ = true;
    // Adds the tangential and centripetal terms of the lever arm. A steady 5 rad/s about z
    // contributes -25 * 0.035 = -0.875 m/s² along the IMU's x axis.
    g += R1 * (alpha.cross(kLeverArm) + omega.cross(omega.cross(kLeverArm)));
  }
  linearAccel_ = g;
  accelMagnitudeSum_ += g.norm();
  accelMagnitudeCount_ += 1;

  if (still) {
    // The residual is turned back into IMU axes, the ones in which bias_ is subtracted.
    biasSum_ += R1.transpose() * (R1 * unbiased - kUnitY);
    biasCount_ += 1;
    // A batch is 50 still samples in a row, since movement clears the sum. Each batch has a weight
    // of 0.001, and the estimate stays within 0.05 g per axis.
    if (biasCount_ > 49) {
      const Eigen::Vector3d mean = biasSum_ / static_cast<double>(biasCount_);
      bias_ = (0.999 * bias_ + 0.001 * mean).cwiseMax(-0.05).cwiseMin(0.05);
      biasSum_.setZero();
      biasCount_ = 0;
    }
  } else {
    biasSum_.setZero();
    biasCount_ = 0;
  }

  if (highPassValid_) {
    // The high-pass removes constant offsets: what remains of a step falls to about 37 % after 200
    // samples. The first sample yields zero, so an initial offset does not enter as a step.
    highPass_ = 0.995 * (highPass_ + g - accelPrev_);
  } else {
    highPass_.setZero();
    highPassValid_ = true;
  }
  accelPrev_ = g;
  if (lowPassValid_) {
    lowPass_ = 0.85 * lowPass_ + 0.15 * highPass_;
  } else {
    lowPass_ = highPass_;
    lowPassValid_ = true;
  }
  // At rest zero is stored, so leftover noise does not integrate into displacement; the filters
  // themselves keep running.
  bandPassed_ = still ? Eigen::Vector3d::Zero() : lowPass_;

  {
    std::lock_guard<std::mutex> lock(filterMutex_);
    // Summing non-negative steps keeps the clock from decreasing, which the binary search in
    // IntegrateDisplacement relies on.
    clock_ += std::max(dt, 0.0);
    motion_.Push(orvel::vslam::MotionSample{bandPassed_, clock_});
  }
  statistics_.Update(bandPassed_.y(), lastW_.y(), dt, still);
}

Eigen::Matrix3d VSLAM_ImuFilter::GetAttitude() const {
  std::lock_guard<std::mutex> lock(filterMutex_);
  return attitudes_.Empty() ? Eigen::Matrix3d::Identity() : attitudes_.Newest();
}

VSLAM_ImuRecord VSLAM_ImuFilter::GetDelayedState(double /*delay*/) const {
  std::lock_guard<std::mutex> lock(filterMutex_);
  if (records_.Size() < kDelayedRecord) {
    VSLAM_ImuRecord neutral;
    neutral.stationary = still_;
    neutral.motionQuality = 0;
    return neutral;
  }
  // kDelayedRecord counts back from the end, 1 being the newest record.
  return records_[records_.Size() - kDelayedRecord];
}

void VSLAM_ImuFilter::CorrectYaw(const Eigen::Matrix3d& M) {
  const Eigen::Matrix3d A = GetAttitude();
  // M * A is the attitude as vision corrects it; the conjugation brings it into the attitude
  // filter's world so that the two can be compared.
  const Eigen::Quaterniond visual =
      orvel::vslam::RotationToQuaternion(orvel::vslam::ConjugateByF(M * A));
  Eigen::Quaterniond inertial = ekf_.Attitude();
  const double n = inertial.norm();
  if (n > 0.0) inertial.coeffs() /= n;
  const Eigen::Quaterniond d = visual * inertial.conjugate();
  // q and -q are the same rotation; choosing w >= 0 gives the short way round. For w = -0.995, y =
  // 0.0998 the yaw is -0.2 rad, not nearly a full turn.
  const double s = d.w() < 0.0 ? -1.0 : 1.0;
  double yaw = 2.0 * std::atan2(s * d.y(), s * d.w());
  if (yaw > kPi) yaw -= kTwoPi;
  std::lock_guard<std::mutex> lock(yawMutex_);
  // Replaces the old value instead of adding to it, because the difference was measured against an
  // attitude that already contains the steps applied.
  pendingYaw_ = yaw < -kPi ? yaw + kTwoPi : yaw;
}

Eigen::Vector3d VSLAM_ImuFilter::GetDisplacement(double window) const {
  std::lock_guard<std::mutex> lock(filterMutex_);
  return orvel::vslam::IntegrateDisplacement(motion_, window);
}

void VSLAM_ImuFilter::UpdateMotionQuality(const Eigen::Vector3d& p, double t) {
  if (!hasPrevious_) {
    prevPosition_ = p;
    hasPrevious_ = true;
  } else {
    const double delta = t - prevTime_;
    // After too short or too long a gap just the position restarts; the last velocity and quality
    // are kept.
    if (delta < 0.001 || delta > 0.5) {
      prevPosition_ = p;
    } else {
      const Eigen::Vector3d v = (p - prevPosition_) / delta;
      // This is a change of velocity over time, so it is in m/s² and comparable with the inertial
      // mean below.
      const double jerk = std::min(((v - prevVelocity_) / delta).norm(), 15.0);
      const double inertial = accelMagnitudeCount_ > 0
                                  ? accelMagnitudeSum_ / static_cast<double>(accelMagnitudeCount_)
                                  : 0.0;
      // Visual acceleration beyond the inertial mean plus 0.5 lowers the score: 2.5 against 1.0
      // leaves an excess of 1 and a score of about 0.05.
      const double s = std::clamp(std::exp(-3.0 * std::max(jerk - inertial - 0.5, 0.0)), 0.01, 1.0);
      // Quality falls fast and recovers slowly: a score of 0.05 takes it from 1 to 0.335, and a
      // following score of 1 lifts it just to about 0.40.
      quality_ = quality_ > s ? 0.3 * quality_ + 0.7 * s : 0.9 * quality_ + 0.1 * s;
      prevPosition_ = p;
      prevVelocity_ = v;
    }
  }
  // Cleared on each call, so that the mean covers the samples between two visual positions.
  accelMagnitudeSum_ = 0;
  accelMagnitudeCount_ = 0;
  prevTime_ = t;
}

double VSLAM_ImuFilter::PendingYaw() const {
  std::lock_guard<std::mutex> lock(yawMutex_);
  return pendingYaw_;
}

std::size_t VSLAM_ImuFilter::RecordCount() const {
  std::lock_guard<std::mutex> lock(filterMutex_);
  return records_.Size();
}
