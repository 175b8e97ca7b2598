// Pose fusion filter with heuristic suppression of the vertical axis.
#include "orvelhmd_6dof/vslam_pose_filter.h"

#include <Eigen/LU>
#include <algorithm>
#include <cmath>

namespace {

// Tracks position and velocity with a joint 6x6 covariance. Propagate moves the position by dead
// reckoning, BlendVelocity smooths a velocity out of visual displacements, and Update corrects
// both from a visual position. Until Initialize has run, directly or through the first Update, the
// first two do nothing. Index 1, the vertical axis, gets extra treatment from the suppression
// object in BlendVelocity and Update.
constexpr int kVertical = 1;

void Symmetrize(VSLAM_PoseFilter::Matrix6d& P) {
  const VSLAM_PoseFilter::Matrix6d transposed = P.transpose();
  P = 0.5 * (P + transposed);
}

// Damping share of the vertical velocity for a suppression level s above 0.5.
double SuppressionShare(double s) { return std::min(2.0 * (s - 0.5), 1.0); }

}  // namespace

VSLAM_PoseFilter::VSLAM_PoseFilter() {
  suppression_.SetLevel(0.0);
  suppression_.SetEnabled(true);
  Reset();
}

void VSLAM_PoseFilter::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  v_.setZero();
  P_.setIdentity();
  Q_.setZero();
  Q_.diagonal() << 0.01, 0.01, 0.01, 0.1, 0.1, 0.1;
  R_ = 10.0 * Eigen::Matrix3d::Identity();
}

void VSLAM_PoseFilter::Initialize(const Eigen::Vector3d& position) {
  std::lock_guard<std::mutex> lock(mutex_);
  p_ = position;
  v_.setZero();
  P_.setZero();
  P_.diagonal() << 0.001, 0.001, 0.001, 0.01, 0.01, 0.01;
  initialized_.store(true);
}

void VSLAM_PoseFilter::SetMotionState(double motionVariance, bool stationary) {
  std::lock_guard<std::mutex> lock(mutex_);
  motionVariance_ = motionVariance;
  stationary_ = stationary;
}

void VSLAM_PoseFilter::SetVisualWeight(double w) {
  std::lock_guard<std::mutex> lock(mutex_);
  visualWeight_ = std::isnan(w) ? 1.0 : std::clamp(w, 0.01, 1.0);
}

void VSLAM_PoseFilter::Propagate(double dt) {
  if (!initialized_.load() || !(dt > 0.0)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  p_ += v_ * dt;
  Matrix6d F = Matrix6d::Identity();
  // The dt block carries velocity uncertainty into position and builds the cross terms through
  // which Update can correct velocity from a position alone.
  F.topRightCorner<3, 3>() = dt * Eigen::Matrix3d::Identity();
  P_ = F * P_ * F.transpose();
  // Only the position block receives process noise here; BlendVelocity adds the velocity block's
  // share.
  P_.topLeftCorner<3, 3>() += dt * Q_.topLeftCorner<3, 3>();
  Symmetrize(P_);
}

Eigen::Vector3d VSLAM_PoseFilter::GetPosition() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return p_;
}

Eigen::Vector3d VSLAM_PoseFilter::GetVelocity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return v_;
}

VSLAM_PoseFilter::Matrix6d VSLAM_PoseFilter::GetCovariance() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return P_;
}

void VSLAM_PoseFilter::BlendVelocity(const Eigen::Vector3d& d, double dt) {
  if (!initialized_.load() || !(dt > 0.0)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The enabled flag is read before the suppression lock, the level under it.
  const bool enabled = suppression_.IsEnabled();
  const double level = enabled ? suppression_.Level() : 0.0;
  const bool suppress = enabled && level > 0.5;
  const double share = suppress ? SuppressionShare(level) : 0.0;
  if (d.norm() > 1e-6) {
    Eigen::Vector3d measured = d / dt;
    // A level of 0.75 gives a share of 0.5: the measured vertical velocity is halved here, and the
    // blended one then decays by exp(-0.5 * dt / 0.3).
    if (suppress) measured(kVertical) *= 1.0 - share;
    // Limits the blend to 0.1 to 0.8, so even full visual weight keeps a fifth of the old
    // velocity.
    const double f = std::max(std::min(visualWeight_, 0.8), 0.1);
    v_ = (1.0 - f) * v_ + f * measured;
  } else {
    v_ *= stationary_ ? 0.3 : 0.9;
  }
  if (suppress) v_(kVertical) *= std::exp(-share * dt / 0.3);
  P_.bottomRightCorner<3, 3>() += (stationary_ ? 0.1 * dt : dt) * Q_.bottomRightCorner<3, 3>();
  Symmetrize(P_);
}

Eigen::Vector3d VSLAM_PoseFilter::Update(const Eigen::Vector3d& z) {
  if (!initialized_.load()) {
    // Initialize takes mutex_ itself, and the mutex is not recursive, so this call has to come
    // before the lock below.
    Initialize(z);
    return Eigen::Vector3d::Zero();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const double py0 = p_(kVertical), vy0 = v_(kVertical);
  const Eigen::Vector3d y = z - p_;
  const double c = y.norm();

  Eigen::Matrix3d Re = R_;
  if (visualWeight_ < 0.99) Re *= 1.0 / visualWeight_;
  if (stationary_) {
    // A jump while stationary is trusted less the larger it is: 0.05 m multiplies the noise by 26,
    // and the factor stops at 100 from about 0.2 m.
    if (c > 0.005) Re *= std::min(1.0 + 500.0 * c, 100.0);
  } else if (motionVariance_ < 0.05 && c > 0.04) {
    Re *= std::min(1.0 + 300.0 * c, 50.0);
  }
  Re(kVertical, kVertical) *= suppression_.GetNoiseFactor();
  if (c > 1.0) Re *= 1.0 + 10.0 * c;

  // H = [I 0]: S is the position block plus the noise, K = P H^T S^-1.
  const Eigen::Matrix3d S = P_.topLeftCorner<3, 3>() + Re;
  const Eigen::Matrix<double, 6, 3> K = P_.leftCols<3>() * S.inverse();
  const Eigen::Vector3d Kp = K.topRows<3>() * y;
  const Eigen::Vector3d Kv = K.bottomRows<3>() * y;
  if (c > 1.0) {
    p_ += 0.5 * Kp;
    v_ += 0.3 * Kv;
  } else {
    p_ += Kp;
    v_ += Kv;
  }

  Matrix6d IKH = Matrix6d::Identity();
  IKH.leftCols<3>() -= K;
  // The Joseph form keeps the covariance symmetric and positive semidefinite, up to rounding, for
  // any gain K.
  P_ = IKH * P_ * IKH.transpose() + K * Re * K.transpose();

  // Scales the vertical correction after the fact: 0 restores the position and velocity from
  // before the update, 1 keeps the correction whole.
  const double g = suppression_.GetUpdateWeight();
  p_(kVertical) = py0 + g * (p_(kVertical) - py0);
  v_(kVertical) = vy0 + g * (v_(kVertical) - vy0);

  Symmetrize(P_);
  for (int i = 0; i < 6; ++i) P_(i, i) = std::max(P_(i, i), 1e-9);
  return p_;
}
