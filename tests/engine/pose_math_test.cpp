// Pose representations and float quaternion helpers against Eigen as the oracle.
#include "core/pose_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using namespace tamo_hand;

// Normalising four independent normal draws gives rotations without a preferred axis, and w comes
// out with either sign. The generator is taken by reference, so successive calls differ while a
// fixed seed repeats the sequence.
Eigen::Quaterniond RandomUnitQuat(std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  return Eigen::Quaterniond(n(rng), n(rng), n(rng), n(rng)).normalized();
}

TEST(PoseMath, PoseVec7SignRuleAndLayout) {
  // w exactly 0: the scalar part is written as -0.0 and the vector part negated.
  const Eigen::Quaterniond halfTurnX(0.0, 1.0, 0.0, 0.0);
  // Starting with 16 elements of 5.0 makes the size check prove that the output vector is resized
  // to 7, not just overwritten at the front.
  std::vector<float> out(16, 5.0f);
  TransformationToPoseVec7(out, QuatTransformation(halfTurnX, Eigen::Vector3d(1, 2, 3)));
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 2.0f);
  EXPECT_EQ(out[2], 3.0f);
  EXPECT_EQ(out[3], 0.0f);
  // -0.0f compares equal to 0.0f, so only the sign bit can show which zero was written.
  EXPECT_TRUE(std::signbit(out[3]));
  EXPECT_EQ(out[4], -1.0f);

  // (x, y, z, w) = (0, 0, 0, -1) is stored as (1, -0, -0, -0).
  TransformationToPoseVec7(
      out, QuatTransformation(Eigen::Quaterniond(-1, 0, 0, 0), Eigen::Vector3d::Zero()));
  EXPECT_EQ(out[3], 1.0f);
  for (int i = 4; i < 7; ++i) {
    EXPECT_EQ(out[i], 0.0f);
    EXPECT_TRUE(std::signbit(out[i])) << i;
  }
}

TEST(PoseMath, PoseVec7RoundTripBothHemispheres) {
  const float s = std::sqrt(0.5f);
  struct Case {
    PoseVec7 in;
    PoseVec7 expected;
  } cases[] = {
      {{0.1f, -0.2f, 0.3f, s, 0.0f, s, 0.0f}, {0.1f, -0.2f, 0.3f, s, 0.0f, s, 0.0f}},
      {{0.1f, -0.2f, 0.3f, -0.5f, 0.5f, -0.5f, 0.5f},
       {0.1f, -0.2f, 0.3f, 0.5f, -0.5f, 0.5f, -0.5f}},
      // Not normalised on input: the stored pose carries the unit quaternion.
      {{0, 0, 0, 2.0f, 0, 0, 0}, {0, 0, 0, 1.0f, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const PoseVec7 out = TransformationToPoseVec7(PoseVec7ToTransformation(c.in));
    ASSERT_EQ(out.size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6) << i;
  }
  // The layouts differ: PoseVec7 is w-first, the transformation's quaternion is Eigen's x, y, z, w.
  const QuatTransformation T = PoseVec7ToTransformation({1, 2, 3, s, s, 0, 0});
  // Read in Eigen's order, the same four numbers would be x = y = s and w = 0, a half turn that
  // sends (0, 1, 0) to (1, 0, 0) and leaves z at 3 instead of 4.
  EXPECT_NEAR(T.Rotation().w(), s, 1e-7);
  EXPECT_NEAR(T.Rotation().x(), s, 1e-7);
  EXPECT_NEAR(T.Transform(Eigen::Vector3d(0, 1, 0)).z(), 1.0 + 3.0, 1e-6);  // 90 deg about x
}

TEST(PoseMath, Matrix4fReadsRowMajorBlocksOnly) {
  // An oblique axis makes R asymmetric, so a transposed read would turn the other way and fail the
  // comparison below.
  const Eigen::Matrix3d R =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix();
  std::vector<float> m(16);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[4 * r + c] = static_cast<float>(R(r, c));
  m[3] = 1.0f;
  m[7] = 2.0f;
  m[11] = 3.0f;
  // A column-major reader would take its translation from elements 12 to 14, and one dividing by
  // the homogeneous coordinate would divide by the 0 in element 15.
  m[12] = 9.0f;  // the last row is not read
  m[13] = -4.0f;
  m[14] = 7.0f;
  m[15] = 0.0f;
  const QuatTransformation T = Matrix4fToTransformation(m);
  EXPECT_TRUE(T.Position().isApprox(Eigen::Vector3d(1, 2, 3)));
  EXPECT_TRUE(T.RotationMatrix().isApprox(R, 1e-6));
  // The inputs are only float-accurate, so a norm this close to 1 requires normalising in double
  // after the conversion.
  EXPECT_NEAR(T.Rotation().squaredNorm(), 1.0, 1e-12);
}

TEST(PoseMath, ZeroOrNonFiniteRotationBecomesIdentity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The counter is cumulative, so only its increase is compared; calls made earlier in the process
  // may already have raised it.
  const uint64_t before = InvalidQuaternionCount();
  const QuatTransformation a = PoseVec7ToTransformation({1, 2, 3, 0, 0, 0, 0});
  const QuatTransformation b = PoseVec7ToTransformation({0, 0, 0, nan, 0, 0, 0});
  const QuatTransformation c = Matrix4fToTransformation(std::vector<float>(16, nan));
  const QuatTransformation d = PoseVec7ToTransformation({1, 2, 3});  // wrong length
  for (const auto* T : {&a, &b, &c, &d})
    EXPECT_TRUE(T->Rotation().coeffs().isApprox(Eigen::Vector4d(0, 0, 0, 1)));
  // An invalid rotation replaces only the rotation; the translation given with it is kept.
  EXPECT_TRUE(a.Position().isApprox(Eigen::Vector3d(1, 2, 3)));
  EXPECT_EQ(InvalidQuaternionCount(), before + 3);  // the wrong length is refused before
}

TEST(PoseMath, CompositionAndInverse) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    // Eigen's Random() draws from std::rand, not from rng, so the seed above fixes the rotations
    // but not the positions.
    const QuatTransformation X(RandomUnitQuat(rng), Eigen::Vector3d::Random());
    const QuatTransformation Y(RandomUnitQuat(rng), Eigen::Vector3d::Random());
    const Eigen::Vector3d p = Eigen::Vector3d::Random();
    // The right-hand factor acts first: X * Y applies Y to the point and then X.
    EXPECT_TRUE((X * Y).Transform(p).isApprox(X.Transform(Y.Transform(p)), 1e-12));
    EXPECT_TRUE((X * X.Inverse()).Matrix().isApprox(Eigen::Matrix4d::Identity(), 1e-12));
    EXPECT_TRUE((X * Y).Matrix().isApprox(X.Matrix() * Y.Matrix(), 1e-12));
  }
}

TEST(PoseMath, QuaternionProductsMatchEigen) {
  std::mt19937 rng(11);
  for (int i = 0; i < 20; ++i) {
    const Eigen::Quaterniond a = RandomUnitQuat(rng), b = RandomUnitQuat(rng);
    const Eigen::Quaterniond ab = a * b;
    // QuaternionProduct works on doubles in x, y, z, w order and takes its output first, which
    // matches the order of Eigen's coeffs().
    const double da[4] = {a.x(), a.y(), a.z(), a.w()}, db[4] = {b.x(), b.y(), b.z(), b.w()};
    double d[4];
    QuaternionProduct(d, da, db);
    EXPECT_TRUE(Eigen::Vector4d(d[0], d[1], d[2], d[3]).isApprox(ab.coeffs(), 1e-12));

    // QuatMultiply and QuatRotateVec3 use floats in w, x, y, z order with the output last, so
    // these arrays cannot be swapped with da and db.
    const float fa[4] = {float(a.w()), float(a.x()), float(a.y()), float(a.z())};
    const float fb[4] = {float(b.w()), float(b.x()), float(b.y()), float(b.z())};
    float f[4];
    QuatMultiply(fa, fb, f);
    EXPECT_NEAR(f[0], ab.w(), 1e-6);
    EXPECT_NEAR(f[1], ab.x(), 1e-6);
    EXPECT_NEAR(f[2], ab.y(), 1e-6);
    EXPECT_NEAR(f[3], ab.z(), 1e-6);

    const float v[3] = {0.3f, -1.2f, 0.5f};
    float r[3];
    QuatRotateVec3(fa, v, r);
    const Eigen::Vector3d er = a * Eigen::Vector3d(v[0], v[1], v[2]);
    EXPECT_NEAR(r[0], er.x(), 1e-5);
    EXPECT_NEAR(r[1], er.y(), 1e-5);
    EXPECT_NEAR(r[2], er.z(), 1e-5);
  }
}

TEST(PoseMath, RotationVectorToQuat) {
  std::vector<float> q;
  RotationVectorToQuat(q, {0, 0, 0});
  EXPECT_EQ(q, (std::vector<float>{1, 0, 0, 0}));
  // The squared length, 1e-40, is below the smallest normal float, so dividing by the length would
  // be unreliable. The exact comparison requires x to be 0 rather than half the input.
  RotationVectorToQuat(q, {1e-20f, 0, 0});
  EXPECT_EQ(q, (std::vector<float>{1, 0, 0, 0}));
  RotationVectorToQuat(q, {0, 0, float(M_PI)});
  EXPECT_NEAR(q[0], 0.0f, 1e-6);
  EXPECT_NEAR(q[3], 1.0f, 1e-6);
  const Eigen::Vector3d v(0.3, -0.4, 1.1);
  RotationVectorToQuat(q, {float(v.x()), float(v.y()), float(v.z())});
  const Eigen::Quaterniond e(Eigen::AngleAxisd(v.norm(), v.normalized()));
  EXPECT_NEAR(q[0], e.w(), 1e-6);
  EXPECT_NEAR(q[1], e.x(), 1e-6);
  EXPECT_NEAR(q[2], e.y(), 1e-6);
  EXPECT_NEAR(q[3], e.z(), 1e-6);
}

// Every branch of the trace method: positive trace and each largest diagonal element.
TEST(PoseMath, RotationMatrixToQuatAllBranches) {
  struct Case {
    Eigen::AngleAxisd rotation;
    // NaN can mark the round-trip-only cases because 0 is a valid expected w: the half turns have
    // it.
    float expected[4];  // w, x, y, z; empty (NaN) when only the round trip is checked
  } cases[] = {
      {Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 1, 0).normalized()), {NAN, 0, 0, 0}},
      {Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX()), {0, 1, 0, 0}},
      {Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()), {0, 0, 1, 0}},
      {Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ()), {0, 0, 0, 1}},
      {Eigen::AngleAxisd(2.9, Eigen::Vector3d(1, 0.2, 0.1).normalized()), {NAN, 0, 0, 0}},
      {Eigen::AngleAxisd(2.9, Eigen::Vector3d(0.1, 1, 0.2).normalized()), {NAN, 0, 0, 0}},
      {Eigen::AngleAxisd(2.9, Eigen::Vector3d(0.2, 0.1, 1).normalized()), {NAN, 0, 0, 0}},
  };
  // The trace is 1 + 2 cos(angle): about 2.84 at 0.4 rad, -1 at a half turn and about -0.94 at 2.9
  // rad. Only the first case is therefore positive; in the others the dominant axis component
  // decides which diagonal element is largest.
  for (const auto& c : cases) {
    const Eigen::Matrix3d R = c.rotation.toRotationMatrix();
    float m[9];
    for (int i = 0; i < 9; ++i) m[i] = static_cast<float>(R(i / 3, i % 3));
    float q[4];
    RotationMatrixToQuat(m, q);
    if (!std::isnan(c.expected[0])) {
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], c.expected[i], 1e-6);
    }
    float back[9];
    QuatToRotationMatrix(q, back);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], m[i], 1e-5) << c.rotation.angle();
    const Eigen::Quaterniond e(c.rotation);
    // q and -q are the same rotation, so the absolute dot product is compared with 1 instead of
    // the components.
    const float dot = q[0] * e.w() + q[1] * e.x() + q[2] * e.y() + q[3] * e.z();
    EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-5);
  }
  // A non-unit quaternion still gives a rotation matrix.
  const float two[4] = {2, 0, 0, 0};
  float I[9];
  QuatToRotationMatrix(two, I);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(I[i], (i % 4 == 0) ? 1.0f : 0.0f);
}

TEST(PoseMath, SlerpAndHemisphere) {
  const float q0[4] = {1, 0, 0, 0};
  const float neg[4] = {-1, 0, 0, 0};
  float out[4];
  for (float t : {0.0f, 0.3f, 1.0f}) {
    // Equal inputs have a zero angle between them, where the sine quotient of slerp would be 0 /
    // 0; the result must still equal the input exactly.
    QuatSlerp(q0, q0, t, out);
    EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>(q0, q0 + 4));
    // Without flipping the second input, t = 0.3 would blend w to 0.7 - 0.3 = 0.4 instead of 1.
    QuatSlerp(q0, neg, t, out);
    EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>(q0, q0 + 4));
  }
  // 90 degrees about z, half way: 45 degrees.
  const float qz[4] = {std::cos(float(M_PI) / 4), 0, 0, std::sin(float(M_PI) / 4)};
  QuatSlerp(q0, qz, 0.5f, out);
  EXPECT_NEAR(out[0], std::cos(M_PI / 8), 1e-6);
  EXPECT_NEAR(out[3], std::sin(M_PI / 8), 1e-6);
  // The other hemisphere's copy of the same rotation gives the same result.
  const float qzNeg[4] = {-qz[0], 0, 0, -qz[3]};
  float out2[4];
  QuatSlerp(q0, qzNeg, 0.5f, out2);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out2[i], out[i], 1e-6);
  // Nearly equal: the plain linear blend, not renormalised.
  const float qs[4] = {0.9999995f, 0.0f, 0.0f, 0.001f};
  QuatSlerp(q0, qs, 0.5f, out);
  EXPECT_FLOAT_EQ(out[0], 0.5f * 1.0f + 0.5f * qs[0]);
  EXPECT_FLOAT_EQ(out[3], 0.5f * qs[3]);

  float q[4] = {-0.5f, -0.5f, 0.5f, -0.5f};
  const float ref[4] = {0.5f, 0.5f, -0.5f, 0.5f};
  float d;
  // q starts as -ref with a dot product of -1. It is negated in place, and d reports the dot
  // product after the flip.
  QuatAlignHemisphere(ref, q, &d);
  EXPECT_FLOAT_EQ(d, 1.0f);
  EXPECT_EQ(std::vector<float>(q, q + 4), std::vector<float>(ref, ref + 4));
}

TEST(PoseMath, AngleBetweenNeverNaNForParallelVectors) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  for (int i = 0; i < 2000; ++i) {
    const float a[3] = {u(rng), u(rng), u(rng)};
    // The offset keeps the scale at 0.01 or more, so b does not collapse to zero length, which has
    // no direction.
    const float k = std::fabs(u(rng)) + 0.01f;
    const float b[3] = {a[0] * k, a[1] * k, a[2] * k};
    const float c[3] = {-b[0], -b[1], -b[2]};
    float deg;
    // Rounding in the products can push the cosine of parallel vectors just past 1, where acos
    // returns NaN; the many random draws look for such cases.
    AngleBetweenVec3Deg(a, b, &deg);
    ASSERT_TRUE(std::isfinite(deg)) << i;
    // acos is steep near 1: a cosine error of 6e-8 already gives about 0.00035 rad, or 0.02
    // degrees, hence the wide tolerance.
    EXPECT_NEAR(deg, 0.0f, 0.1f);
    AngleBetweenVec3Deg(a, c, &deg);
    ASSERT_TRUE(std::isfinite(deg)) << i;
    EXPECT_NEAR(deg, 180.0f, 0.1f);
  }
  const float x[3] = {1, 0, 0}, y[3] = {0, 2, 0};
  float deg;
  AngleBetweenVec3Deg(x, y, &deg);
  EXPECT_NEAR(deg, 90.0f, 1e-4);
}

TEST(PoseMath, SmallVectorHelpers) {
  const float v[3] = {3, 0, 4};
  float n[3];
  // The return value is the length before normalising, here sqrt(9 + 16) = 5, while n receives
  // (0.6, 0, 0.8).
  EXPECT_FLOAT_EQ(NormalizeVec3(v, n), 5.0f);
  EXPECT_FLOAT_EQ(n[2], 0.8f);
  float d;
  DotVec3(v, n, &d);
  EXPECT_FLOAT_EQ(d, 5.0f);
  // Row by row this is a quarter turn about z, taking (3, 0, 4) to (0, 3, 4); a column-major
  // reading would give (0, -3, 4).
  const float m[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  float r[3];
  MatMulVec3(m, v, r);
  EXPECT_EQ(std::vector<float>(r, r + 3), (std::vector<float>{0, 3, 4}));

  const float zero[4] = {0, 0, 0, 0};
  float q[4];
  // Capturing must start before the call and ends when the text is fetched. The comparison is
  // exact, including the space before the newline, and q itself is not checked.
  testing::internal::CaptureStdout();
  QuatNormalize(zero, q);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "q_in = 0 0 0 0, this should be not happen... \n");
}

}  // namespace
