// Quaternion helpers of the driver's devices: Hamilton product, axis rotations, and the pose
// matrix to quaternion conversion that the headset and the controllers share.
#pragma once

namespace orvel::driver {

// Components (w, x, y, z).
struct Quat {
  double w, x, y, z;
};

// Hamilton product a ⊗ b.
Quat QuatMultiply(const Quat& a, const Quat& b);
// Rotations by `radians` about x and about z.
Quat QuatRx(double radians);
Quat QuatRz(double radians);
// The vector v rotated by q: the vector part of q ⊗ (0, v) ⊗ conj(q).
void QuatRotate(const Quat& q, const double v[3], double out[3]);

// The rotation part (elements 0-2, 4-6, 8-10) of a row-major 3x4 pose matrix as a unit
// quaternion. An all-zero matrix gives (0, 0, 0, 1).
Quat MatrixToQuaternion(const float m[12]);

}  // namespace orvel::driver
