// Pose representations of the engine (rigid transformation, seven-float pose vector) and the
// small float quaternion / vector helpers. All functions are pure and thread-safe.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <vector>

namespace tamo_hand {

// Seven floats: px, py, pz, qw, qx, qy, qz. Identity is (0, 0, 0, 1, 0, 0, 0).
using PoseVec7 = std::vector<float>;

// Rigid transformation T_A_B: maps a point given in frame B into frame A as R(q) p + t.
// Hamilton quaternion, stored x, y, z, w (Eigen's order). The rotation must be a unit quaternion
// (squared norm within 1 +- 0.0001); a rotation outside that band (zero, not finite, far from unit)
// is replaced by the identity, counted and logged instead of aborting.
class QuatTransformation {
 public:
  QuatTransformation() = default;
  QuatTransformation(const Eigen::Quaterniond& q_A_B, const Eigen::Vector3d& t_A_B);
  // From a 4x4 homogeneous matrix; the rotation block goes through a normalised quaternion.
  explicit QuatTransformation(const Eigen::Matrix4d& T_A_B);

  const Eigen::Quaterniond& Rotation() const { return q_; }
  const Eigen::Vector3d& Position() const { return t_; }
  Eigen::Matrix3d RotationMatrix() const { return q_.toRotationMatrix(); }
  Eigen::Matrix4d Matrix() const;

  QuatTransformation Inverse() const;
  // (X * Y)(p) = X(Y(p)).
  QuatTransformation operator*(const QuatTransformation& rhs) const;
  Eigen::Vector3d Transform(const Eigen::Vector3d& p_B) const { return q_ * p_B + t_; }
  Eigen::Vector3d operator*(const Eigen::Vector3d& p_B) const { return Transform(p_B); }

 private:
  Eigen::Quaterniond q_ = Eigen::Quaterniond::Identity();
  Eigen::Vector3d t_ = Eigen::Vector3d::Zero();
};

// Number of rotations that were replaced by the identity because they were not unit quaternions.
uint64_t InvalidQuaternionCount();

// Converters. A 4x4 pose matrix is 16 floats in row-major order (rotation in the upper-left
// 3x3 block, translation in elements 3, 7 and 11; the last row is not read).
QuatTransformation Matrix4fToTransformation(const std::vector<float>& m);
QuatTransformation PoseVec7ToTransformation(const PoseVec7& p);
// out is replaced by exactly 7 floats; the scalar part is made non-negative.
void TransformationToPoseVec7(std::vector<float>& out, const QuatTransformation& T);
PoseVec7 TransformationToPoseVec7(const QuatTransformation& T);
// out = a (x) b, operands and result in the order x, y, z, w.
void QuaternionProduct(double out[4], const double a[4], const double b[4]);
// out is replaced by the quaternion (w, x, y, z) of the rotation vector v (3 floats).
void RotationVectorToQuat(std::vector<float>& out, const std::vector<float>& v);

// Float helpers on raw arrays: 3-vectors (x, y, z), quaternions (w, x, y, z), 3x3 row-major.
float NormalizeVec3(const float v[3], float out[3]);
void DotVec3(const float a[3], const float b[3], float* out);
// Angle in degrees; the cosine is clamped to [-1, 1], so rounding never yields NaN.
// A zero-length vector has no direction and still yields NaN.
void AngleBetweenVec3Deg(const float a[3], const float b[3], float* out);
void QuatToRotationMatrix(const float q[4], float out[9]);
void QuatNormalize(const float q[4], float out[4]);
void MatMulVec3(const float m[9], const float v[3], float out[3]);
void QuatMultiply(const float a[4], const float b[4], float out[4]);
void QuatConjugate(const float q[4], float out[4]);
void QuatRotateVec3(const float q[4], const float v[3], float out[3]);
void RotationMatrixToQuat(const float m[9], float out[4]);
void QuatSlerp(const float q0[4], const float q1[4], float t, float out[4]);
void QuatAlignHemisphere(const float ref[4], float q[4], float* out);

}  // namespace tamo_hand
