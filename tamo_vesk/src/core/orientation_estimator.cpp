// Gyro orientation estimator.
#include "core/orientation_estimator.h"

#include <cmath>

#include "core/engine_log.h"

namespace tamo_hand {
namespace {

// Turns a stream of gyro samples into an attitude, correcting each sample with a bias learned
// while the controller is still. Update first rejects times that do not advance, then lets
// UpdateStillDetection refresh the bias, and only then integrates the corrected rate over the
// elapsed time. The two steps keep separate windows: smoothed raw rates for the bias, corrected
// rates for the integration. Samples must therefore arrive in time order.
constexpr double kMovingRate = static_cast<double>(0.05f);       // rad/s
constexpr double kMovingDeviation = static_cast<double>(0.03f);  // rad/s
constexpr size_t kStillWindow = 10;
constexpr size_t kIntegrationWindow = 3;

// Adds raw coefficients, so the result is generally not a unit quaternion; Update uses it for the
// intermediate Runge-Kutta states.
Eigen::Quaterniond QuatAdd(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b, double s) {
  Eigen::Quaterniond r;
  r.coeffs() = a.coeffs() + s * b.coeffs();
  return r;
}

// q_dot = 1/2 q (x) (0, w)
Eigen::Quaterniond Derivative(const Eigen::Quaterniond& q, const Eigen::Vector3d& w) {
  Eigen::Quaterniond r = q * Eigen::Quaterniond(0.0, w.x(), w.y(), w.z());
  r.coeffs() *= 0.5;
  return r;
}

}  // namespace

OrientationEstimator::OrientationEstimator() { Reset(); }

// The skipped-sample count survives a reset, so it covers the object's whole life.
void OrientationEstimator::Reset() {
  attitude_ = Eigen::Quaterniond::Identity();
  biasValid_ = false;
  bias_.setZero();
  firstSample_ = true;
  lastTime_ = -1;
  stillWindow_.clear();
  integrationWindow_.clear();
}

void OrientationEstimator::UpdateStillDetection(const Eigen::Vector3d& gyro) {
  // Each stored rate is half the new reading and half the previous smoothed one. After stillness
  // at 0.01 rad/s, a reading of 0.2 gives 0.105, which counts as moving.
  const Eigen::Vector3d ws =
      stillWindow_.empty() ? gyro : Eigen::Vector3d(0.5 * gyro + 0.5 * stillWindow_.back());
  bool moving = ws.norm() >= kMovingRate;
  if (!moving) {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    if (!stillWindow_.empty()) {
      for (const auto& w : stillWindow_) mean += w;
      mean /= static_cast<double>(stillWindow_.size());
    }
    moving = (ws - mean).norm() >= kMovingDeviation;
  }
  if (moving) {
    stillWindow_.clear();
    // Only the flag drops; bias_ keeps its last value and is still subtracted during motion.
    biasValid_ = false;
  }
  stillWindow_.push_back(ws);
  if (stillWindow_.size() > kStillWindow) stillWindow_.pop_front();
  // Six still samples in a row are needed before the mean replaces the bias.
  if (stillWindow_.size() > 5) {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const auto& w : stillWindow_) mean += w;
    bias_ = mean / static_cast<double>(stillWindow_.size());
    biasValid_ = true;
  }
}

void OrientationEstimator::Update(const Eigen::Vector3d& /*accel*/, const Eigen::Vector3d& gyro,
                                  uint64_t t) {
  const bool first = firstSample_ || lastTime_ == -1;
  if (!first && t <= static_cast<uint64_t>(lastTime_)) {
    // An older or repeated time would make a negative (or, unsigned, enormous) step.
    ++skipped_;
    if (skipped_ == 1 || skipped_ % 1000 == 0) {
      EngineLog("%s warn:IMU time %llu ns not after %lld ns, sample skipped (%llu so far)\n",
                "orientation", static_cast<unsigned long long>(t),
                static_cast<long long>(lastTime_), static_cast<unsigned long long>(skipped_));
    }
    return;
  }
  UpdateStillDetection(gyro);
  const Eigen::Vector3d wc = gyro - bias_;
  if (first) {
    firstSample_ = false;
    lastTime_ = static_cast<int64_t>(t);
    integrationWindow_.push_back(wc);
    attitude_ = Eigen::Quaterniond::Identity();
    return;
  }
  // Subtracting as integers first keeps full nanosecond precision; 5000000 ns becomes 0.005 s.
  const double dt = static_cast<double>(t - static_cast<uint64_t>(lastTime_)) * 1e-9;
  integrationWindow_.push_back(wc);
  if (integrationWindow_.size() > kIntegrationWindow)
    integrationWindow_.erase(integrationWindow_.begin());

  // This is reached only for the second sample after a reset: the rate is taken as constant and
  // applied as an exact rotation by n * dt, hence the half angle.
  if (integrationWindow_.size() < kIntegrationWindow) {
    const double n = wc.norm();
    Eigen::Quaterniond dq = Eigen::Quaterniond::Identity();
    if (n > 0.0) {
      const double h = n * dt / 2.0;
      const Eigen::Vector3d axis = wc / n;
      dq = Eigen::Quaterniond(std::cos(h), std::sin(h) * axis.x(), std::sin(h) * axis.y(),
                              std::sin(h) * axis.z());
    }
    attitude_ = attitude_ * dq;
  } else {
    const Eigen::Vector3d& w0 = integrationWindow_[integrationWindow_.size() - 2];
    const Eigen::Vector3d& w1 = integrationWindow_.back();
    // Fourth-order Runge-Kutta needs the rate at mid-step, taken here as the mean of the previous
    // and current samples.
    const Eigen::Vector3d wm = 0.5 * (w0 + w1);
    const Eigen::Quaterniond& q = attitude_;
    const Eigen::Quaterniond k1 = Derivative(q, w0);
    const Eigen::Quaterniond k2 = Derivative(QuatAdd(q, k1, dt / 2.0), wm);
    const Eigen::Quaterniond k3 = Derivative(QuatAdd(q, k2, dt / 2.0), wm);
    const Eigen::Quaterniond k4 = Derivative(QuatAdd(q, k3, dt), w1);
    Eigen::Quaterniond next;
    next.coeffs() =
        q.coeffs() + dt / 6.0 * (k1.coeffs() + 2.0 * k2.coeffs() + 2.0 * k3.coeffs() + k4.coeffs());
    attitude_ = next;
  }
  lastTime_ = static_cast<int64_t>(t);
  // The Runge-Kutta sum does not preserve length, so the attitude is rescaled to keep it a
  // rotation.
  const double n = attitude_.norm();
  if (n != 0.0) attitude_.coeffs() /= n;
}

}  // namespace tamo_hand
