// Reprojection residual of the per-hand pose optimiser: one window frame's LED model projected
// through the fisheye camera that saw it, against the frame's blob key points.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "core/pose_math.h"

namespace ceres {
class CostFunction;
}

namespace tamo_hand {

// All members are copied at construction and constant afterwards; evaluation is stateless.
// Residuals are the sums over the frame's LEDs of the squared pixel errors along u and along v.
// Entries whose LED id lies outside the model, entries without a key point, and points at the
// camera centre are left out of the sums.
class CostFunctorV3 {
 public:
  CostFunctorV3(const std::vector<float>& relativeRotation, const PoseVec7& ledModelExtrinsic,
                const PoseVec7& headsetPose, const PoseVec7& cameraFromHeadset,
                const std::vector<float>& intrinsics, const std::vector<float>& distortion,
                const std::vector<int>& ledIds, const std::vector<cv::Point3d>& ledModel,
                const std::vector<cv::KeyPoint>& keyPoints);

  // position: controller body in the world; orientation: w, x, y, z of the newest frame.
  template <typename T>
  bool operator()(const T* position, const T* orientation, T* residuals) const;

 private:
  // Rotation of a quaternion (w, x, y, z) by the unit-quaternion formula, not normalised first.
  template <typename T>
  static Eigen::Matrix<T, 3, 3> UnitQuatMatrix(const T& w, const T& x, const T& y, const T& z);

  std::vector<float> relativeRotation_;  // w, x, y, z
  std::vector<float> intrinsics_;        // fx, fy, cx, cy
  std::vector<float> distortion_;        // k1..k4
  std::vector<int> ledIds_;
  std::vector<cv::Point3d> ledModel_;
  std::vector<cv::KeyPoint> keyPoints_;
  PoseVec7 ledModelExtrinsic_;  // T_B_GP
  PoseVec7 headsetPose_;        // world from headset body
  PoseVec7 cameraFromHeadset_;  // camera from headset body
  // The constant part of the chain, derived from the three poses above.
  Eigen::Matrix3d R_C_W_;
  Eigen::Vector3d t_C_W_;
  Eigen::Matrix3d R_B_GP_;
  Eigen::Vector3d t_B_GP_;
};

// The automatic-differentiation cost function (2 residuals; blocks of 3 and 4) that owns functor.
ceres::CostFunction* NewCostFunctionV3(CostFunctorV3* functor);

template <typename T>
Eigen::Matrix<T, 3, 3> CostFunctorV3::UnitQuatMatrix(const T& w, const T& x, const T& y,
                                                     const T& z) {
  Eigen::Matrix<T, 3, 3> R;
  const T one(1.0), two(2.0);
  R(0, 0) = one - two * (y * y + z * z);
  R(0, 1) = two * (x * y - w * z);
  R(0, 2) = two * (x * z + w * y);
  R(1, 0) = two * (x * y + w * z);
  R(1, 1) = one - two * (x * x + z * z);
  R(1, 2) = two * (y * z - w * x);
  R(2, 0) = two * (x * z - w * y);
  R(2, 1) = two * (y * z + w * x);
  R(2, 2) = one - two * (x * x + y * y);
  return R;
}

template <typename T>
bool CostFunctorV3::operator()(const T* position, const T* orientation, T* residuals) const {
  using std::acos;
  using std::atan2;
  using std::cos;
  using std::sin;
  using std::sqrt;
  residuals[0] = T(0.0);
  residuals[1] = T(0.0);
  // Frame orientation q (x) r.
  const T qw = orientation[0], qx = orientation[1], qy = orientation[2], qz = orientation[3];
  const T rw = T(static_cast<double>(relativeRotation_[0])),
          rx = T(static_cast<double>(relativeRotation_[1])),
          ry = T(static_cast<double>(relativeRotation_[2])),
          rz = T(static_cast<double>(relativeRotation_[3]));
  const T fw = qw * rw - qx * rx - qy * ry - qz * rz;
  const T fx = qw * rx + qx * rw + qy * rz - qz * ry;
  const T fy = qw * ry + qy * rw + qz * rx - qx * rz;
  const T fz = qw * rz + qz * rw + qx * ry - qy * rx;
  const Eigen::Matrix<T, 3, 3> R_W_H = UnitQuatMatrix(fw, fx, fy, fz);
  const Eigen::Matrix<T, 3, 1> p(position[0], position[1], position[2]);
  // LED model in the world, then in the camera.
  const Eigen::Matrix<T, 3, 3> R_W_GP = R_W_H * R_B_GP_.cast<T>();
  const Eigen::Matrix<T, 3, 1> t_W_GP = p + R_W_H * t_B_GP_.cast<T>();
  const Eigen::Matrix<T, 3, 3> R_C_GP = R_C_W_.cast<T>() * R_W_GP;
  const Eigen::Matrix<T, 3, 1> t_C_GP = t_C_W_.cast<T>() + R_C_W_.cast<T>() * t_W_GP;
  Eigen::Quaternion<T> q_C(R_C_GP);
  q_C.normalize();
  const T s = q_C.w();
  const Eigen::Matrix<T, 3, 1> e = q_C.vec();
  const T f_x = T(static_cast<double>(intrinsics_[0])),
          f_y = T(static_cast<double>(intrinsics_[1]));
  const T c_x = T(static_cast<double>(intrinsics_[2])),
          c_y = T(static_cast<double>(intrinsics_[3]));
  const T k1 = T(static_cast<double>(distortion_[0])), k2 = T(static_cast<double>(distortion_[1]));
  const T k3 = T(static_cast<double>(distortion_[2])), k4 = T(static_cast<double>(distortion_[3]));
  const int modelSize = static_cast<int>(ledModel_.size());
  for (size_t i = 0; i < ledIds_.size() && i < keyPoints_.size(); ++i) {
    const int id = ledIds_[i];
    if (id < 1 || id > modelSize) continue;
    const cv::Point3d& m = ledModel_[id - 1];
    const Eigen::Matrix<T, 3, 1> P(T(m.x), T(m.y), T(m.z));
    const Eigen::Matrix<T, 3, 1> tv = T(2.0) * e.cross(P);
    const Eigen::Matrix<T, 3, 1> X = P + s * tv + e.cross(tv) + t_C_GP;
    const T norm2 = X.squaredNorm();
    if (!(norm2 > T(0.0))) continue;  // at the camera centre the ray has no direction
    const T phi = atan2(X.y(), X.x());
    const T theta = acos(X.z() / sqrt(norm2));
    const T theta2 = theta * theta;
    const T theta3 = theta2 * theta, theta5 = theta3 * theta2, theta7 = theta5 * theta2,
            theta9 = theta7 * theta2;
    const T thetaD = theta + k1 * theta3 + k2 * theta5 + k3 * theta7 + k4 * theta9;
    const T u = f_x * thetaD * cos(phi) + c_x;
    const T v = f_y * thetaD * sin(phi) + c_y;
    const T du = u - T(static_cast<double>(keyPoints_[i].pt.x));
    const T dv = v - T(static_cast<double>(keyPoints_[i].pt.y));
    residuals[0] += du * du;
    residuals[1] += dv * dv;
  }
  return true;
}

}  // namespace tamo_hand
