// The hand skeleton against an independent double-precision reference of the same hand, and
// against figures worked out by hand for the resting and the curled index finger.
#include "sources/hand_skeleton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sources/pose_math.h"

namespace orvel::driver {
namespace {

// Checks the production hand skeleton in two ways: a second implementation in doubles builds the
// same bones from the same role, thumb touches and finger curls, and literal figures pin some
// bones independently of both. The quaternion helpers feed the metacarpal and along-the-bone
// builders, which the reference assembles by bone index; the production result is then compared
// component by component. Bones are relative to their parent, so an error stays in its own bone.
// The last test reuses the same helpers to make rotation matrices for the pose conversion.
constexpr double kTol = 1e-6;
// The shortened pi is off by about 9e-11, far below kTol, so it cannot decide a comparison.
constexpr double kRad = 3.1415926535 / 180.0;

// ---- Reference: every step in double precision, written straight from the hand's definition.
struct Q {
  double w, x, y, z;
};
// Hamilton product, not commutative: swapping the arguments gives a different rotation wherever
// the axes differ.
Q Mul(Q a, Q b) {
  return {
      a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
      a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}
Q Rx(double deg) { return {std::cos(deg * kRad / 2), std::sin(deg * kRad / 2), 0, 0}; }
Q Rz(double deg) { return {std::cos(deg * kRad / 2), 0, 0, std::sin(deg * kRad / 2)}; }
// Twist t about x, then swing by |(a, b)| about (0, b, a).
Q St(double aDeg, double bDeg, double tDeg) {
  // The swing angle is the length of (a, b) in degrees. For a = -10, b = 3 it is 10.4403, so the
  // half angle is 5.2202 and w = 0.995852, y = 0.026144, z = -0.087146, the figures expected for
  // bone 7 at rest.
  const double s = std::hypot(aDeg, bDeg);
  // Without a swing there is no axis, and dividing by s below would give NaN.
  if (s == 0) return Rx(tDeg);
  const Q swing{std::cos(s * kRad / 2), 0, bDeg / s * std::sin(s * kRad / 2),
                aDeg / s * std::sin(s * kRad / 2)};
  return Mul(Rx(tDeg), swing);
}
struct Bone {
  double p[3];
  Q q;
};
Bone Meta(Q q, double len, bool right) {
  // The fixed quaternion turns the finger's frame into the wrist's, so it has to stand on the left
  // of q.
  const Q r = Mul(Q{0.5, 0.5, -0.5, 0.5}, q);
  // Rotates the vector (len, 0, 0) by r, as r * v * conjugate(r); the conjugate serves as the
  // inverse because r has unit length.
  const Q v = Mul(Mul(r, Q{0, len, 0, 0}), Q{r.w, -r.x, -r.y, -r.z});
  // The position is mirrored in x. The orientation is r with a half turn about x put in front,
  // which leaves the right bone's own x axis pointing back towards its parent; that is why Along
  // places right-hand children at -len.
  if (right) return {{-v.x, v.y, v.z}, {r.x, -r.w, r.z, -r.y}};
  return {{v.x, v.y, v.z}, r};
}
Bone Along(double len, Q q, bool right) { return {{right ? -len : len, 0, 0}, q}; }

struct Touch {
  bool primary = false, secondary = false, joystick = false, rest = false;
};

std::vector<Bone> Reference(int role, Touch touch, const double curls[4]) {
  const bool right = role == 2;
  // Starts as identity at the origin, which is what the root and bones 26 to 30 keep. The
  // comparison indexes this vector up to kHandBoneCount, so it must hold at least that many.
  std::vector<Bone> b(31, Bone{{0, 0, 0}, {1, 0, 0, 0}});
  Q q0{-0.055147, -0.078608, -0.920279, 0.379296};
  // Mirroring a rotation across the plane x = 0 keeps w and x and negates y and z; the 40 degree
  // turn about z below changes sign for the same reason.
  if (right) q0 = {q0.w, q0.x, -q0.y, -q0.z};
  b[1] = {{right ? 0.034038 : -0.034038, 0.036503, 0.164722},
          Mul(Mul(q0, Rz(right ? 40 : -40)), Rx(0))};
  // Thumb: metacarpal a, b, twist, proximal a, b, distal bend.
  double th[6] = {10, 40, 20, 0, 0, 10};
  const double poses[4][6] = {{-5, 50, 45, 40, -10, 80},
                              {1, 45, 45, 10, -10, 1},
                              {1, 45, 45, 10, -10, 15},
                              {15, 50, 45, 1, 1, 10}};
  // Same order as the rows of poses. A later touched row overwrites an earlier one, so the thumb
  // rest wins over the joystick, then secondary, then primary.
  const bool touched[4] = {touch.primary, touch.secondary, touch.joystick, touch.rest};
  for (int i = 0; i < 4; ++i)
    if (touched[i]) std::copy(poses[i], poses[i] + 6, th);
  b[2] = Meta(St(th[0], th[1], th[2]), 0.05, right);
  // The proximal bone reuses the metacarpal's twist th[2]; the poses have no separate value for
  // it.
  b[3] = Along(0.05, St(th[3], th[4], th[2]), right);
  b[4] = Along(0.035, Rz(th[5]), right);
  b[5] = Along(0.025, {1, 0, 0, 0}, right);
  const double meta[4][2] = {{10, 13}, {10, 0}, {10, -11}, {10, -20}};
  const double prox[4][2] = {{-10, 3}, {-10, 0}, {-10, -1}, {-10, -2}};
  const double len[4][5] = {{0.03, 0.073, 0.045, 0.025, 0.02},
                            {0.01, 0.091, 0.049, 0.03, 0.02},
                            {0.02, 0.073, 0.045, 0.03, 0.03},
                            {0.03, 0.067, 0.03, 0.025, 0.02}};
  for (int k = 0; k < 4; ++k) {
    const double c = std::clamp(curls[k], 0.0, 1.0);
    // Five bones a finger after the root, wrist and four thumb bones: the fingers start at 6, 11,
    // 16 and 21, and the last tip is 25.
    const int n = 6 + 5 * k;
    b[n] = Meta(St(meta[k][0] + 5 * c, meta[k][1], 0), len[k][0], right);
    // A full curl takes the proximal bend from -10 to 80 degrees, and the two joints after it from
    // 10 to 90.
    b[n + 1] = Along(len[k][1], St(prox[k][0] + 90 * c, prox[k][1], 0), right);
    b[n + 2] = Along(len[k][2], Rz(10 + 80 * c), right);
    b[n + 3] = Along(len[k][3], Rz(10 + 80 * c), right);
    b[n + 4] = Along(len[k][4], {1, 0, 0, 0}, right);
  }
  return b;
}

std::vector<vr::VRBoneTransform_t> Build(int role, Touch touch, const double curls[4]) {
  HandSkeletonInput in;
  in.role = role;
  in.touchedPrimary = touch.primary;
  in.touchedSecondary = touch.secondary;
  in.touchedJoystick = touch.joystick;
  in.touchedThumbRest = touch.rest;
  for (int k = 0; k < 4; ++k) in.curls[k] = float(curls[k]);
  std::vector<vr::VRBoneTransform_t> bones(kHandBoneCount);
  // Garbage first: every bone must be written.
  std::memset(bones.data(), 0xA5, bones.size() * sizeof(bones[0]));
  BuildHandSkeleton(in, bones.data());
  return bones;
}

// Quaternions are compared with their sign: -q is the same rotation but fails here, so the
// production code must keep the reference's sign too.
void ExpectBone(const vr::VRBoneTransform_t& got, const double p[3], Q q, const std::string& what) {
  SCOPED_TRACE(what);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.position.v[i], p[i], kTol) << "position " << i;
  EXPECT_EQ(got.position.v[3], 1.0f);
  EXPECT_NEAR(got.orientation.w, q.w, kTol);
  EXPECT_NEAR(got.orientation.x, q.x, kTol);
  EXPECT_NEAR(got.orientation.y, q.y, kTol);
  EXPECT_NEAR(got.orientation.z, q.z, kTol);
}

// Every bone of both hands against the reference, for resting, curled and clamped fingers and
// each thumb pose (and two thumb controls touched together).
TEST(HandSkeletonTest, MatchesDoublePrecisionReference) {
  struct Case {
    const char* name;
    // Filled by position: primary, secondary, joystick, rest.
    Touch touch;
    double curls[4];
  };
  // Out-of-range curls must act as their nearest limit: -0.5, 1.5, 2.0, -3.0 count as 0, 1, 1, 0.
  const Case cases[] = {
      {"rest", {}, {0, 0, 0, 0}},
      {"index curled", {}, {1, 0, 0, 0}},
      {"mixed curls", {}, {0.25, 0.5, 0.75, 0.999}},
      {"curls out of range", {}, {-0.5, 1.5, 2.0, -3.0}},
      {"primary", {true, false, false, false}, {0, 0, 0, 0}},
      {"secondary", {false, true, false, false}, {0, 0, 0, 0}},
      {"joystick", {false, false, true, false}, {0.3, 0.3, 0.3, 0.3}},
      {"thumb rest", {false, false, false, true}, {0, 0, 0, 0}},
      {"primary and thumb rest", {true, false, false, true}, {0, 0, 0, 0}},
      {"all touched", {true, true, true, true}, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    for (int role : {1, 2}) {
      const auto got = Build(role, c.touch, c.curls);
      const auto want = Reference(role, c.touch, c.curls);
      for (uint32_t i = 0; i < kHandBoneCount; ++i)
        ExpectBone(
            got[i], want[i].p, want[i].q,
            std::string(c.name) + (role == 1 ? " left" : " right") + " bone " + std::to_string(i));
    }
  }
}

// Figures worked out by hand from the hand's definition.
TEST(HandSkeletonTest, HandWorkedFigures) {
  const double rest[4] = {0, 0, 0, 0};
  const auto left = Build(1, {}, rest);
  const auto right = Build(2, {}, rest);
  const double p7[3] = {0.073, 0, 0};
  ExpectBone(left[7], p7, {0.995852, 0, 0.026144, -0.087146}, "bone 7 at rest");
  const double p6[3] = {-0.005165, 0.006714, 0.028779};
  ExpectBone(left[6], p6, {0.507933, 0.394873, -0.481842, 0.594901}, "left bone 6");
  const double p6r[3] = {0.005165, 0.006714, 0.028779};
  // From the left (w, x, y, z) the right metacarpal is (x, -w, z, -y), with only x of the position
  // negated.
  ExpectBone(right[6], p6r, {0.394873, -0.507933, 0.594901, 0.481842}, "right bone 6");
  const double wl[3] = {-0.034038, 0.036503, 0.164722}, wr[3] = {0.034038, 0.036503, 0.164722};
  ExpectBone(left[1], wl, {0.077906, 0.240887, -0.891665, 0.375283}, "left wrist");
  ExpectBone(right[1], wr, {0.077906, 0.240887, 0.891665, -0.375283}, "right wrist");
  const double origin[3] = {0, 0, 0};
  ExpectBone(left[0], origin, {1, 0, 0, 0}, "root");

  const double indexCurled[4] = {1, 0, 0, 0};
  const auto curled = Build(1, {}, indexCurled);
  ExpectBone(curled[7], p7, {0.765729, 0, 0.024102, 0.642712}, "bone 7 curled");
  // Bones 8 and 9 bend 90 degrees about z at full curl, so w and z are both cos 45 = sin 45.
  const double h = std::sqrt(0.5);
  const double p8[3] = {0.045, 0, 0}, p9[3] = {0.025, 0, 0};
  ExpectBone(curled[8], p8, {h, 0, 0, h}, "bone 8 curled");
  ExpectBone(curled[9], p9, {h, 0, 0, h}, "bone 9 curled");
}

// "x" with the thumb rest gives the thumb-rest pose; the right hand's thumb and finger bones
// below the metacarpals differ from the left only in the sign of x; the auxiliary bones are at
// the origin with no rotation.
TEST(HandSkeletonTest, ThumbPrecedenceMirroringAndAuxiliaryBones) {
  const double rest[4] = {0, 0, 0, 0};
  const auto both = Build(1, {true, false, false, true}, rest);
  const auto thumbRest = Build(1, {false, false, false, true}, rest);
  const auto primary = Build(1, {true, false, false, false}, rest);
  // Bone 5 is left out because its offset and rotation are the same in every thumb pose, so the
  // inequality would fail for it.
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(std::memcmp(&both[i], &thumbRest[i], sizeof(both[i])), 0) << i;
    EXPECT_NE(std::memcmp(&both[i], &primary[i], sizeof(both[i])), 0) << i;
  }
  const double curls[4] = {0.4, 0.6, 0.2, 0.9};
  const auto left = Build(1, {false, true, false, false}, curls);
  const auto right = Build(2, {false, true, false, false}, curls);
  // Metacarpals 2 and 6 are absent since their orientation differs between the hands.
  for (int i : {3, 4, 5, 7, 8, 9, 10}) {
    SCOPED_TRACE(i);
    // EXPECT_EQ takes 0 and -0 as equal, while the memcmp on the orientation below does not.
    EXPECT_EQ(right[i].position.v[0], -left[i].position.v[0]);
    EXPECT_EQ(right[i].position.v[1], left[i].position.v[1]);
    EXPECT_EQ(right[i].position.v[2], left[i].position.v[2]);
    EXPECT_EQ(std::memcmp(&right[i].orientation, &left[i].orientation, sizeof(left[i].orientation)),
              0);
  }
  for (uint32_t i = kComputedHandBones; i < kHandBoneCount; ++i) {
    SCOPED_TRACE(i);
    const vr::VRBoneTransform_t& b = left[i];
    EXPECT_EQ(b.position.v[0], 0.0f);
    EXPECT_EQ(b.position.v[1], 0.0f);
    EXPECT_EQ(b.position.v[2], 0.0f);
    EXPECT_EQ(b.position.v[3], 1.0f);
    EXPECT_EQ(b.orientation.w, 1.0f);
    EXPECT_EQ(b.orientation.x, 0.0f);
    EXPECT_EQ(b.orientation.y, 0.0f);
    EXPECT_EQ(b.orientation.z, 0.0f);
  }
}

// The pose matrix to quaternion conversion: each branch on a rotation it must recover (up to
// sign), and the all-zero matrix.
TEST(PoseMathTest, MatrixToQuaternionBranches) {
  // Fills a row-major 3x4 matrix from a unit quaternion. The translation column gets 1, 2, 3, so a
  // conversion that read it by mistake would give a wrong rotation.
  auto matrixOf = [](Q q, float m[12]) {
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                         2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                         2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) m[row * 4 + col] = float(r[row * 3 + col]);
      m[row * 4 + 3] = float(row + 1);
    }
  };
  // The trace is 1 + 2 cos(angle): positive for the first and last case, negative for the three
  // near a half turn (about -0.97 for 170 degrees). In those three the largest diagonal element is
  // x, y and z in turn.
  const Q cases[] = {Mul(Rz(30), Rx(20)),
                     Rx(170),
                     Mul(Q{std::cos(1.5), 0, std::sin(1.5), 0}, Rx(5)),
                     Rz(175),
                     {1, 0, 0, 0}};
  for (const Q& want : cases) {
    float m[12];
    matrixOf(want, m);
    const Quat got = MatrixToQuaternion(m);
    // q and -q are the same rotation, so the result is flipped to the wanted side before
    // comparing.
    const double sign =
        (got.w * want.w + got.x * want.x + got.y * want.y + got.z * want.z) < 0 ? -1 : 1;
    EXPECT_NEAR(got.w * sign, want.w, 1e-6);
    EXPECT_NEAR(got.x * sign, want.x, 1e-6);
    EXPECT_NEAR(got.y * sign, want.y, 1e-6);
    EXPECT_NEAR(got.z * sign, want.z, 1e-6);
  }
  const float zero[12] = {};
  // An all-zero matrix is no rotation; the expected answer is exactly a half turn about z, not the
  // identity and not NaN.
  const Quat q = MatrixToQuaternion(zero);
  EXPECT_EQ(q.w, 0.0);
  EXPECT_EQ(q.x, 0.0);
  EXPECT_EQ(q.y, 0.0);
  EXPECT_EQ(q.z, 1.0);
}

}  // namespace
}  // namespace orvel::driver
