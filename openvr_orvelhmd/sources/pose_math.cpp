// Quaternion helpers of the driver's devices.
#include "sources/pose_math.h"

#include <cmath>

namespace orvel::driver {

// Builds and applies rotations as quaternions and turns pose matrices into them. QuatMultiply is
// the base: QuatRotate runs it twice, and the order of its arguments matters, since in the product
// of a and b the rotation b acts first. The functions share no state.
Quat QuatMultiply(const Quat& a, const Quat& b) {
  return {
      a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
      a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quat QuatRx(double radians) { return {std::cos(radians / 2), std::sin(radians / 2), 0.0, 0.0}; }

Quat QuatRz(double radians) { return {std::cos(radians / 2), 0.0, 0.0, std::sin(radians / 2)}; }

void QuatRotate(const Quat& q, const double v[3], double out[3]) {
  const Quat p{0.0, v[0], v[1], v[2]};
  const Quat r = QuatMultiply(QuatMultiply(q, p), Quat{q.w, -q.x, -q.y, -q.z});
  out[0] = r.x;
  out[1] = r.y;
  out[2] = r.z;
}

Quat MatrixToQuaternion(const float m[12]) {
  const double r00 = m[0], r01 = m[1], r02 = m[2];
  const double r10 = m[4], r11 = m[5], r12 = m[6];
  const double r20 = m[8], r21 = m[9], r22 = m[10];
  const double t = r00 + r11 + r22;
  Quat q;
  // Each branch solves first for a component that a rotation keeps well away from zero, so
  // dividing by s is stable; s is twice that component. A half turn about x, diag(1, -1, -1), has
  // t = -1 and takes the second branch with s = 2, giving x = 1.
  if (t > 0.0) {
    const double s = std::sqrt(t + 1.0), k = 0.5 / s;
    q = {s / 2, (r21 - r12) * k, (r02 - r20) * k, (r10 - r01) * k};
  } else if (r00 > r11 && r00 > r22) {
    const double s = std::sqrt(r00 - r11 - r22 + 1.0), k = 0.5 / s;
    q = {(r21 - r12) * k, s / 2, (r10 + r01) * k, (r20 + r02) * k};
  } else if (r11 > r22) {
    const double s = std::sqrt(r11 - r00 - r22 + 1.0), k = 0.5 / s;
    q = {(r02 - r20) * k, (r10 + r01) * k, s / 2, (r21 + r12) * k};
  } else {
    const double s = std::sqrt(r22 - r00 - r11 + 1.0), k = 0.5 / s;
    q = {(r10 - r01) * k, (r20 + r02) * k, (r21 + r12) * k, s / 2};
  }
  const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  return {q.w / n, q.x / n, q.y / n, q.z / n};
}

}  // namespace orvel::driver
