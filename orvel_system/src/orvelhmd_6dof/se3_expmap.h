// SE(3) exponential and logarithm on 7-double pose blocks, templated so that automatic
// differentiation (Jets) runs through them.
//
// Pose block layout, used by the bundle adjustment's pose vertices:
//   x[0..3] = unit quaternion (qx, qy, qz, qw), Eigen's coefficient order;
//   x[4..6] = translation (tx, ty, tz).
// The block maps point coordinates p to R(q)·p + t. Tangent vectors are 6-vectors
// xi = (omega, upsilon), rotation first, and Exp(xi) = [exp(omega^), V(omega)·upsilon], which is
// the convention of the expmap pose vertex this optimiser replaces: updates are applied on the
// left, x ⊞ xi = Exp(xi)·x, and Log is its inverse, x ⊟ y = Log(x·y⁻¹).
//
// Small angles take series expansions (to fourth order in theta) so that values and first
// derivatives stay exact at the identity, where the closed forms divide by zero.
#pragma once

#include <cmath>

namespace orvel::vslam::se3 {

// Below this theta² the closed forms lose precision and the series are used instead.
inline constexpr double kSeriesThetaSq = 1e-4;
// Below this |v|² the quaternion logarithm uses its first-order form.
inline constexpr double kTinyVectorSq = 1e-20;

template <typename T>
inline void QuatMul(const T* a, const T* b, T* out) {
  // (x, y, z, w) order; out may not alias a or b.
  out[0] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
  out[1] = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
  out[2] = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
  out[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
}

// Rotates p by the unit quaternion q; out may alias p.
template <typename T>
inline void QuatRotate(const T* q, const T* p, T* out) {
  // t = 2 v × p; out = p + w t + v × t
  const T tx = T(2) * (q[1] * p[2] - q[2] * p[1]);
  const T ty = T(2) * (q[2] * p[0] - q[0] * p[2]);
  const T tz = T(2) * (q[0] * p[1] - q[1] * p[0]);
  const T ox = p[0] + q[3] * tx + (q[1] * tz - q[2] * ty);
  const T oy = p[1] + q[3] * ty + (q[2] * tx - q[0] * tz);
  const T oz = p[2] + q[3] * tz + (q[0] * ty - q[1] * tx);
  out[0] = ox;
  out[1] = oy;
  out[2] = oz;
}

template <typename T>
inline void Cross(const T* a, const T* b, T* out) {
  const T x = a[1] * b[2] - a[2] * b[1];
  const T y = a[2] * b[0] - a[0] * b[2];
  const T z = a[0] * b[1] - a[1] * b[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

// out = (I + a·W + b·W²)·u with W = omega^; out may alias u.
template <typename T>
inline void ApplySo3Polynomial(const T* omega, const T& a, const T& b, const T* u, T* out) {
  T wu[3], wwu[3];
  Cross(omega, u, wu);
  Cross(omega, wu, wwu);
  for (int i = 0; i < 3; ++i) out[i] = u[i] + a * wu[i] + b * wwu[i];
}

// Transforms a point by a pose block: R·p + t.
template <typename T>
inline void Transform(const T* x, const T* p, T* out) {
  QuatRotate(x, p, out);
  out[0] += x[4];
  out[1] += x[5];
  out[2] += x[6];
}

// out = a·b; out may not alias a or b.
template <typename T>
inline void Compose(const T* a, const T* b, T* out) {
  QuatMul(a, b, out);
  QuatRotate(a, b + 4, out + 4);
  out[4] += a[4];
  out[5] += a[5];
  out[6] += a[6];
}

// out = a⁻¹; out may not alias a.
template <typename T>
inline void Inverse(const T* a, T* out) {
  out[0] = -a[0];
  out[1] = -a[1];
  out[2] = -a[2];
  out[3] = a[3];
  QuatRotate(out, a + 4, out + 4);
  out[4] = -out[4];
  out[5] = -out[5];
  out[6] = -out[6];
}

// Camera centre of a pose block that maps tracking-frame points into the camera: −Rᵀt.
template <typename T>
inline void Centre(const T* x, T* c) {
  const T qInv[4] = {-x[0], -x[1], -x[2], x[3]};
  QuatRotate(qInv, x + 4, c);
  c[0] = -c[0];
  c[1] = -c[1];
  c[2] = -c[2];
}

// Exp of xi = (omega, upsilon) into a pose block.
template <typename T>
inline void Exp(const T* xi, T* x) {
  using std::cos;
  using std::sin;
  using std::sqrt;
  const T* omega = xi;
  const T thetaSq = omega[0] * omega[0] + omega[1] * omega[1] + omega[2] * omega[2];
  T halfSinOverTheta, halfCos, b, c;  // V = I + b·W + c·W²
  if (thetaSq < T(kSeriesThetaSq)) {
    const T t2 = thetaSq;
    const T t4 = t2 * t2;
    halfSinOverTheta = T(0.5) - t2 / T(48) + t4 / T(3840);
    halfCos = T(1) - t2 / T(8) + t4 / T(384);
    b = T(0.5) - t2 / T(24) + t4 / T(720);
    c = T(1.0 / 6.0) - t2 / T(120) + t4 / T(5040);
  } else {
    const T theta = sqrt(thetaSq);
    halfSinOverTheta = sin(theta / T(2)) / theta;
    halfCos = cos(theta / T(2));
    b = (T(1) - cos(theta)) / thetaSq;
    c = (theta - sin(theta)) / (thetaSq * theta);
  }
  x[0] = halfSinOverTheta * omega[0];
  x[1] = halfSinOverTheta * omega[1];
  x[2] = halfSinOverTheta * omega[2];
  x[3] = halfCos;
  ApplySo3Polynomial(omega, b, c, xi + 3, x + 4);
}

// Log of a pose block into xi = (omega, upsilon), taking the shorter of the two rotations that
// the quaternion's sign allows (|omega| <= pi). The quaternion need not be exactly unit.
template <typename T>
inline void Log(const T* x, T* xi) {
  using std::atan2;
  using std::sqrt;
  T q[4] = {x[0], x[1], x[2], x[3]};
  if (q[3] < T(0)) {
    for (T& v : q) v = -v;
  }
  const T vSq = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
  T scale;  // omega = scale · v
  if (vSq < T(kTinyVectorSq)) {
    scale = T(2) / q[3];
  } else {
    const T vNorm = sqrt(vSq);
    scale = T(2) * atan2(vNorm, q[3]) / vNorm;
  }
  T* omega = xi;
  omega[0] = scale * q[0];
  omega[1] = scale * q[1];
  omega[2] = scale * q[2];
  const T thetaSq = omega[0] * omega[0] + omega[1] * omega[1] + omega[2] * omega[2];
  T d;  // V⁻¹ = I − ½W + d·W²
  if (thetaSq < T(kSeriesThetaSq)) {
    d = T(1.0 / 12.0) + thetaSq / T(720) + thetaSq * thetaSq / T(30240);
  } else {
    using std::tan;
    const T theta = sqrt(thetaSq);
    d = (T(1) - theta / (T(2) * tan(theta / T(2)))) / thetaSq;
  }
  ApplySo3Polynomial(omega, T(-0.5), d, x + 4, xi + 3);
}

// The manifold of pose blocks for ceres::AutoDiffManifold<Se3ExpmapManifold, 7, 6>:
// Plus(x, xi) = Exp(xi)·x, Minus(y, x) = Log(y·x⁻¹). Plus renormalises nothing: Exp gives a unit
// quaternion and the product of unit quaternions stays unit to rounding.
struct Se3ExpmapManifold {
  template <typename T>
  bool Plus(const T* x, const T* delta, T* xPlusDelta) const {
    T e[7];
    Exp(delta, e);
    Compose(e, x, xPlusDelta);
    return true;
  }
  template <typename T>
  bool Minus(const T* y, const T* x, T* yMinusX) const {
    T xInv[7], d[7];
    Inverse(x, xInv);
    Compose(y, xInv, d);
    Log(d, yMinusX);
    return true;
  }
};

}  // namespace orvel::vslam::se3
