// Pose representations and float quaternion helpers of the engine.
#include "core/pose_math.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "core/engine_log.h"

namespace tamo_hand {
namespace {

// Converts rigid poses between matrices, seven-float vectors and a quaternion-plus-translation
// class, and supplies small vector and quaternion routines on raw arrays. Conversions into the
// class rescale the rotation and then go through its checking constructor, which swaps an unusable
// rotation for the identity and raises a shared atomic counter. Inverse and composition rely on
// that check, since they treat the stored quaternion as unit length. The raw-array routines bypass
// it, so their callers must supply nonzero lengths wherever a division by length occurs.
constexpr char kTag[] = "pose_math";
std::atomic<uint64_t> g_invalidQuaternions{0};

bool InUnitBand(const Eigen::Quaterniond& q) {
  const double sq = q.squaredNorm();
  return sq >= 0.9999 && sq <= 1.0001;  // false for NaN as well
}

// Counts a rejected rotation and logs the first one and every 1000th after it.
void ReportInvalidQuaternion(const Eigen::Quaterniond& q) {
  // fetch_add returns the old value, so each caller gets its own number and no two threads log the
  // same count.
  const uint64_t n = g_invalidQuaternions.fetch_add(1) + 1;
  if (n == 1 || n % 1000 == 0) {
    EngineLog(
        "%s warn:rotation (%g, %g, %g, %g) is not a unit quaternion, identity used (%llu so far)\n",
        kTag, q.x(), q.y(), q.z(), q.w(), static_cast<unsigned long long>(n));
  }
}

// A zero quaternion passes through unscaled, and one holding NaN stays NaN; the constructor's band
// test then rejects both.
Eigen::Quaterniond NormalizedOrUnchanged(Eigen::Quaterniond q) {
  const double n = q.norm();
  if (n != 0.0) q.coeffs() /= n;
  return q;
}

}  // namespace

uint64_t InvalidQuaternionCount() { return g_invalidQuaternions.load(); }

QuatTransformation::QuatTransformation(const Eigen::Quaterniond& q_A_B,
                                       const Eigen::Vector3d& t_A_B)
    : q_(q_A_B), t_(t_A_B) {
  // Only the rotation is replaced; the translation is kept as given.
  if (!InUnitBand(q_)) {
    ReportInvalidQuaternion(q_);
    q_ = Eigen::Quaterniond::Identity();
  }
}

QuatTransformation::QuatTransformation(const Eigen::Matrix4d& T_A_B)
    : QuatTransformation(
          NormalizedOrUnchanged(Eigen::Quaterniond(Eigen::Matrix3d(T_A_B.topLeftCorner<3, 3>()))),
          T_A_B.topRightCorner<3, 1>()) {}

Eigen::Matrix4d QuatTransformation::Matrix() const {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = RotationMatrix();
  m.topRightCorner<3, 1>() = t_;
  return m;
}

// The conjugate equals the inverse only for a unit quaternion, which the constructor ensures. For
// a quarter turn about z with t = (1, 0, 0), the inverse translation is (0, 1, 0).
QuatTransformation QuatTransformation::Inverse() const {
  const Eigen::Quaterniond qi = q_.conjugate();
  return QuatTransformation(qi, -(qi * t_));
}

// The right-hand transformation acts first, so its translation is rotated by this one before the
// two are added.
QuatTransformation QuatTransformation::operator*(const QuatTransformation& rhs) const {
  // Renormalise so long chains of compositions stay inside the unit band.
  return QuatTransformation((q_ * rhs.q_).normalized(), q_ * rhs.t_ + t_);
}

QuatTransformation Matrix4fToTransformation(const std::vector<float>& m) {
  // Twelve values are enough because element 11 is the highest one read.
  if (m.size() < 12) {
    EngineLog("%s error:pose matrix holds %zu values, 16 expected; identity used\n", kTag,
              m.size());
    return QuatTransformation();
  }
  Eigen::Matrix3d R;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R(r, c) = static_cast<double>(m[4 * r + c]);
  const Eigen::Vector3d t(m[3], m[7], m[11]);
  return QuatTransformation(NormalizedOrUnchanged(Eigen::Quaterniond(R)), t);
}

QuatTransformation PoseVec7ToTransformation(const PoseVec7& p) {
  if (p.size() != 7) {
    EngineLog("%s error:pose vector holds %zu values, 7 expected; identity used\n", kTag, p.size());
    return QuatTransformation();
  }
  const Eigen::Quaterniond q(p[3], p[4], p[5], p[6]);  // Eigen's constructor takes w first
  return QuatTransformation(NormalizedOrUnchanged(q), Eigen::Vector3d(p[0], p[1], p[2]));
}

void TransformationToPoseVec7(std::vector<float>& out, const QuatTransformation& T) {
  const Eigen::Quaterniond q = NormalizedOrUnchanged(T.Rotation());
  const Eigen::Vector3d& t = T.Position();
  const float px = static_cast<float>(t.x()), py = static_cast<float>(t.y()),
              pz = static_cast<float>(t.z());
  const float w = static_cast<float>(q.w()), x = static_cast<float>(q.x()),
              y = static_cast<float>(q.y()), z = static_cast<float>(q.z());
  // A caller that passes the same vector again reuses its storage.
  if (out.capacity() < 7) out.reserve(7);
  // q and -q describe the same rotation, so the sign is chosen by w: (-0.6, 0.8, 0, 0) is written
  // as (0.6, -0.8, 0, 0). A w of zero also takes the negating branch.
  if (w > 0.0f) {
    out.assign({px, py, pz, w, x, y, z});
  } else {
    out.assign({px, py, pz, -w, -x, -y, -z});
  }
}

PoseVec7 TransformationToPoseVec7(const QuatTransformation& T) {
  PoseVec7 out;
  TransformationToPoseVec7(out, T);
  return out;
}

// The product is finished in locals before anything is written, so out may be a or b. The scalar
// comes last here, unlike in QuatMultiply.
void QuaternionProduct(double out[4], const double a[4], const double b[4]) {
  const double x1 = a[0], y1 = a[1], z1 = a[2], w1 = a[3];
  const double x2 = b[0], y2 = b[1], z2 = b[2], w2 = b[3];
  const double x = w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2;
  const double y = w1 * y2 + y1 * w2 + z1 * x2 - x1 * z2;
  const double z = w1 * z2 + z1 * w2 + x1 * y2 - y1 * x2;
  const double w = w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2;
  out[0] = x;
  out[1] = y;
  out[2] = z;
  out[3] = w;
}

// Missing components count as zero. The vector's length is the angle in radians and its direction
// the axis: (0, 0, pi/2) gives about (0.707, 0, 0, 0.707).
void RotationVectorToQuat(std::vector<float>& out, const std::vector<float>& v) {
  const float vx = v.size() > 0 ? v[0] : 0.0f, vy = v.size() > 1 ? v[1] : 0.0f,
              vz = v.size() > 2 ? v[2] : 0.0f;
  const float angle = std::sqrt(vx * vx + vy * vy + vz * vz);
  out.assign({1.0f, 0.0f, 0.0f, 0.0f});
  // The identity set above stands for a vanishing angle, where dividing by it would give no axis.
  if (static_cast<double>(angle) < 1e-19) return;
  const float ax = vx / angle, ay = vy / angle, az = vz / angle;
  const float w = std::cos(angle / 2.0f);
  const float s = std::sin(angle / 2.0f);
  const float x = s * ax, y = s * ay, z = s * az;
  const float n = std::sqrt(w * w + x * x + y * y + z * z);
  out.assign({w / n, x / n, y / n, z / n});
}

// Returns the length before scaling. A zero vector returns 0 and fills out with NaN, so the return
// value tells the caller whether out is usable.
float NormalizeVec3(const float v[3], float out[3]) {
  const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  out[0] = v[0] / n;
  out[1] = v[1] / n;
  out[2] = v[2] / n;
  return n;
}

void DotVec3(const float a[3], const float b[3], float* out) {
  *out = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void AngleBetweenVec3Deg(const float a[3], const float b[3], float* out) {
  const float na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  const float nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  // Dividing by both lengths means the inputs need not be unit vectors: (1, 0, 0) and (1, 1, 0)
  // give 45 degrees.
  float c = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (na * nb);
  if (c > 1.0f) c = 1.0f;  // NaN passes both tests unchanged
  if (c < -1.0f) c = -1.0f;
  const float angle = std::acos(c);
  *out = static_cast<float>(static_cast<double>(angle) / 3.1415926 * 180.0);
}

void QuatToRotationMatrix(const float q[4], float out[9]) {
  const float w = q[0], x = q[1], y = q[2], z = q[3];
  const float ww = w * w, xx = x * x, yy = y * y, zz = z * z;
  const float xy = x * y, xz = x * z, yz = y * z, wx = w * x, wy = w * y, wz = w * z;
  // Dividing by the squared length makes any nonzero scale of q give the same matrix: for (2, 0,
  // 0, 0), s is 0.25 and the diagonal is 4 * 0.25 = 1.
  const double s = 1.0 / (static_cast<double>(ww) + xx + yy + zz);
  out[0] = static_cast<float>((static_cast<double>(ww) + xx - yy - zz) * s);
  out[1] = static_cast<float>(2.0 * (static_cast<double>(xy) - wz) * s);
  out[2] = static_cast<float>(2.0 * (static_cast<double>(xz) + wy) * s);
  out[3] = static_cast<float>(2.0 * (static_cast<double>(xy) + wz) * s);
  out[4] = static_cast<float>((static_cast<double>(ww) - xx + yy - zz) * s);
  out[5] = static_cast<float>(2.0 * (static_cast<double>(yz) - wx) * s);
  out[6] = static_cast<float>(2.0 * (static_cast<double>(xz) - wy) * s);
  out[7] = static_cast<float>(2.0 * (static_cast<double>(yz) + wx) * s);
  out[8] = static_cast<float>((static_cast<double>(ww) - xx - yy + zz) * s);
}

void QuatNormalize(const float q[4], float out[4]) {
  const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // The message does not stop the division, so a zero input still leaves NaN in out.
  if (n == 0.0f) std::printf("q_in = 0 0 0 0, this should be not happen... \n");
  out[0] = q[0] / n;
  out[1] = q[1] / n;
  out[2] = q[2] / n;
  out[3] = q[3] / n;
}

// Locals hold the result until the end, so out may be v.
void MatMulVec3(const float m[9], const float v[3], float out[3]) {
  const float x = m[0] * v[0] + m[1] * v[1] + m[2] * v[2];
  const float y = m[3] * v[0] + m[4] * v[1] + m[5] * v[2];
  const float z = m[6] * v[0] + m[7] * v[1] + m[8] * v[2];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

void QuatMultiply(const float a[4], const float b[4], float out[4]) {
  const float w1 = a[0], x1 = a[1], y1 = a[2], z1 = a[3];
  const float w2 = b[0], x2 = b[1], y2 = b[2], z2 = b[3];
  const float w = w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2;
  const float x = w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2;
  const float y = w1 * y2 + y1 * w2 + z1 * x2 - x1 * z2;
  const float z = w1 * z2 + z1 * w2 + x1 * y2 - y1 * x2;
  out[0] = w;
  out[1] = x;
  out[2] = y;
  out[3] = z;
}

// This is the inverse rotation only for a unit q, which is why QuatRotateVec3 normalises first.
void QuatConjugate(const float q[4], float out[4]) {
  out[0] = q[0];
  out[1] = -q[1];
  out[2] = -q[2];
  out[3] = -q[3];
}

// Computes q (0, v) q*. Without the normalisation, v would also be scaled by the squared length of
// q.
void QuatRotateVec3(const float q[4], const float v[3], float out[3]) {
  float n[4], nc[4], t[4], r[4];
  QuatNormalize(q, n);
  const float pv[4] = {0.0f, v[0], v[1], v[2]};
  QuatMultiply(n, pv, t);
  QuatConjugate(n, nc);
  QuatMultiply(t, nc, r);
  out[0] = r[1];
  out[1] = r[2];
  out[2] = r[3];
}

void RotationMatrixToQuat(const float m[9], float out[4]) {
  const float m00 = m[0], m01 = m[1], m02 = m[2], m10 = m[3], m11 = m[4], m12 = m[5], m20 = m[6],
              m21 = m[7], m22 = m[8];
  const float trace = m00 + m11 + m22;
  float w, x, y, z;
  // The branch picks a component that is not near zero, and S is four times it, so the divisions
  // stay well conditioned. The identity has trace 3, S = 4 and w = 1; a half turn about x has
  // trace -1 and takes the next branch with x = 1. The matrix must be a proper rotation, as the
  // result is not rescaled.
  if (trace > 0.0f) {
    const float S = static_cast<float>(2.0 * std::sqrt(static_cast<double>(trace) + 1.0));
    w = S / 4.0f;
    x = (m21 - m12) / S;
    y = (m02 - m20) / S;
    z = (m10 - m01) / S;
  } else if (m00 > m11 && m00 > m22) {
    const float S = static_cast<float>(2.0 * std::sqrt(1.0 + m00 - m11 - m22));
    w = (m21 - m12) / S;
    x = S / 4.0f;
    y = (m01 + m10) / S;
    z = (m02 + m20) / S;
  } else if (m11 > m22) {
    const float S = static_cast<float>(2.0 * std::sqrt(1.0 + m11 - m00 - m22));
    w = (m02 - m20) / S;
    x = (m01 + m10) / S;
    y = S / 4.0f;
    z = (m12 + m21) / S;
  } else {
    const float S = static_cast<float>(2.0 * std::sqrt(1.0 + m22 - m00 - m11));
    w = (m10 - m01) / S;
    x = (m02 + m20) / S;
    y = (m12 + m21) / S;
    z = S / 4.0f;
  }
  out[0] = w;
  out[1] = x;
  out[2] = y;
  out[3] = z;
}

void QuatSlerp(const float q0[4], const float q1[4], float t, float out[4]) {
  const float dotf = q0[0] * q1[0] + q0[1] * q1[1] + q0[2] * q1[2] + q0[3] * q1[3];
  double d = dotf;
  double s = 1.0;
  // A negative dot means the endpoints lie in opposite hemispheres; flipping q1's sign through s
  // takes the shorter arc.
  if (d < 0.0) {
    d = -d;
    s = -1.0;
  }
  // Rounding can push the dot above 1, where acos is undefined; the endpoints then coincide and q0
  // is returned.
  if (d >= 1.0) {
    std::copy(q0, q0 + 4, out);
    return;
  }
  const double theta = std::acos(d);
  const double m = std::sqrt(1.0 - d * d);
  const float oneMinusT = 1.0f - t;
  float res[4];
  // m is the sine of theta. Near zero the division would magnify rounding, so a linear blend is
  // used, without renormalising.
  if (std::fabs(m) < 0.001) {
    const float sf = static_cast<float>(s);
    for (int i = 0; i < 4; ++i) res[i] = oneMinusT * q0[i] + sf * t * q1[i];
  } else {
    // From the identity to a quarter turn about z at t = 0.5, both weights are about 0.541 and w
    // becomes 0.924, a turn of 45 degrees.
    const double a = std::sin(oneMinusT * theta) / m;
    const double b = s * std::sin(t * theta) / m;
    for (int i = 0; i < 4; ++i) res[i] = static_cast<float>(q0[i] * a + q1[i] * b);
  }
  std::copy(res, res + 4, out);
}

// Changes q in place and reports the absolute dot product. With ref (1, 0, 0, 0), q = (-0.8, 0.6,
// 0, 0) becomes (0.8, -0.6, 0, 0) and out is 0.8; a dot of zero leaves q alone.
void QuatAlignHemisphere(const float ref[4], float q[4], float* out) {
  const float dotf = ref[0] * q[0] + ref[1] * q[1] + ref[2] * q[2] + ref[3] * q[3];
  const double d = dotf;
  if (d < 0.0) {
    for (int i = 0; i < 4; ++i) q[i] = -q[i];
    *out = static_cast<float>(-d);
  } else {
    *out = static_cast<float>(d);
  }
}

}  // namespace tamo_hand
