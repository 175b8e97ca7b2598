// Rotation-vector logarithm and exponential of 3x3 rotations (Eigen only), as the LED
// identification uses them. Pure functions, thread-safe.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>

namespace tamo_hand::so3 {

// Rotation vector of a proper rotation matrix (angle in [0, pi]); exact for proper rotations
// and zero for the identity. Goes through the unit quaternion, so it stays stable near pi.
inline Eigen::Vector3d Log(const Eigen::Matrix3d& R) {
  Eigen::Quaterniond q(R);
  q.normalize();
  const Eigen::Vector3d v = q.vec();
  const double w = q.w();
  const double squaredN = v.squaredNorm();
  constexpr double kEps = 1e-10;
  double twoAtanNbyWbyN;
  if (squaredN < kEps * kEps) {
    twoAtanNbyWbyN = 2.0 / w - 2.0 / 3.0 * squaredN / (w * w * w);
  } else {
    const double n = std::sqrt(squaredN);
    if (std::abs(w) < kEps) {
      twoAtanNbyWbyN = (w > 0 ? M_PI : -M_PI) / n;
    } else {
      // atan of n / w with w < 0 turns the vector round, so the angle never exceeds pi.
      twoAtanNbyWbyN = 2.0 * std::atan(n / w) / n;
    }
  }
  return twoAtanNbyWbyN * v;
}

// Rotation matrix of a rotation vector (Rodrigues; first order for tiny angles).
inline Eigen::Matrix3d Exp(const Eigen::Vector3d& omega) {
  const double theta = omega.norm();
  if (theta < 1e-12) {
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    R(0, 1) = -omega.z();
    R(1, 0) = omega.z();
    R(0, 2) = omega.y();
    R(2, 0) = -omega.y();
    R(1, 2) = -omega.x();
    R(2, 1) = omega.x();
    return R;
  }
  return Eigen::AngleAxisd(theta, omega / theta).toRotationMatrix();
}

// Inverse of a rigid 4x4 transform: (R^T, -R^T t).
inline Eigen::Matrix4d RigidInverse(const Eigen::Matrix4d& T) {
  Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d Rt = T.topLeftCorner<3, 3>().transpose();
  out.topLeftCorner<3, 3>() = Rt;
  out.topRightCorner<3, 1>() = -Rt * T.topRightCorner<3, 1>();
  return out;
}

}  // namespace tamo_hand::so3
