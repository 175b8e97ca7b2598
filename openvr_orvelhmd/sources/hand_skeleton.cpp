// The synthesised hand skeleton.
#include "sources/hand_skeleton.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "sources/pose_math.h"

namespace orvel::driver {
namespace {

constexpr double kPi = 3.1415926535;
constexpr double kDegToRad = kPi / 180.0;

// Angles of one digit, in degrees.
struct Digit {
  double metacarpalA, metacarpalB, metacarpalTwist;
  double proximalA, proximalB, proximalTwist;
  double middleBend, distalBend;
};

struct FingerLengths {
  double l[5];
};

constexpr Digit kThumbDefault{10, 40, 20, 0, 0, 20, 0, 10};
constexpr Digit kFingerDefaults[4] = {
    {10, 13, 0, -10, 3, 0, 10, 10},    // index
    {10, 0, 0, -10, 0, 0, 10, 10},     // middle
    {10, -11, 0, -10, -1, 0, 10, 10},  // ring
    {10, -20, 0, -10, -2, 0, 10, 10},  // pinky
};
constexpr FingerLengths kFingerLengths[4] = {
    {{0.03, 0.073, 0.045, 0.025, 0.02}},
    {{0.01, 0.091, 0.049, 0.03, 0.02}},
    {{0.02, 0.073, 0.045, 0.03, 0.03}},
    {{0.03, 0.067, 0.03, 0.025, 0.02}},
};
constexpr double kThumbMetacarpalLength = 0.05;
constexpr double kThumbOffsets[3] = {0.05, 0.035, 0.025};

constexpr double kWristPosition[3] = {-0.034038, 0.036503, 0.164722};
constexpr Quat kWristBase{-0.055147, -0.078608, -0.920279, 0.379296};
constexpr Quat kMetacarpalBase{0.5, 0.5, -0.5, 0.5};

// Thumb poses by touched control: metacarpal swing a, b, twist, proximal swing a, b, distal bend.
struct ThumbPose {
  double metacarpalA, metacarpalB, twist, proximalA, proximalB, distalBend;
};
constexpr ThumbPose kThumbPrimary{-5, 50, 45, 40, -10, 80};
constexpr ThumbPose kThumbSecondary{1, 45, 45, 10, -10, 1};
constexpr ThumbPose kThumbJoystick{1, 45, 45, 10, -10, 15};
constexpr ThumbPose kThumbRest{15, 50, 45, 1, 1, 10};

// Swing (a, b) about the axis (0, b, a)/|(a, b)| after a twist t about x, in single precision.
Quat SwingTwist(double aRad, double bRad, double tRad) {
  const float a = float(aRad), b = float(bRad), t = float(tRad);
  const float s = std::sqrt(a * a + b * b);
  const float ct = std::cos(t / 2.0f), st = std::sin(t / 2.0f);
  if (s > 0.0f) {
    const float cs = std::cos(s / 2.0f), k = std::sin(s / 2.0f) / s;
    return {cs * ct, cs * st, (b * ct - a * st) * k, (a * ct + b * st) * k};
  }
  return {ct, st, 0.0, 0.0};
}

void Store(vr::VRBoneTransform_t& bone, double x, double y, double z, const Quat& q) {
  bone.position = {{float(x), float(y), float(z), 1.0f}};
  bone.orientation = {float(q.w), float(q.x), float(q.y), float(q.z)};
}

// A metacarpal: orientation B ⊗ q, placed at (L, 0, 0) turned by it; mirrored for the right hand.
void Metacarpal(vr::VRBoneTransform_t& bone, const Quat& q, double length, bool right) {
  const Quat r = QuatMultiply(kMetacarpalBase, q);
  const double v[3] = {length, 0.0, 0.0};
  double p[3];
  QuatRotate(r, v, p);
  if (right)
    Store(bone, -p[0], p[1], p[2], Quat{r.x, -r.w, r.z, -r.y});
  else
    Store(bone, p[0], p[1], p[2], r);
}

// A bone along its parent's x axis; the right hand negates x only.
void Along(vr::VRBoneTransform_t& bone, double offset, const Quat& q, bool right) {
  Store(bone, right ? -offset : offset, 0.0, 0.0, q);
}

constexpr Quat kIdentity{1.0, 0.0, 0.0, 0.0};

}  // namespace

void BuildHandSkeleton(const HandSkeletonInput& input,
                       vr::VRBoneTransform_t bones[kHandBoneCount]) {
  const bool right = input.role == 2;
  for (uint32_t i = 0; i < kHandBoneCount; ++i) Store(bones[i], 0.0, 0.0, 0.0, kIdentity);

  // Wrist.
  Quat q0 = kWristBase;
  if (right) {
    q0.y = -q0.y;
    q0.z = -q0.z;
  }
  const double twist = input.role == 1 ? input.wristTwistLeft : input.wristTwistRight;
  const Quat wrist = QuatMultiply(QuatMultiply(q0, QuatRz(twist * kDegToRad)),
                                  QuatRx(input.wristTiltX * kDegToRad));
  Store(bones[1], right ? -kWristPosition[0] : kWristPosition[0], kWristPosition[1],
        kWristPosition[2], wrist);

  // Shape, with the thumb placed by touch: the last touched in this order wins.
  Digit thumb = kThumbDefault;
  const std::pair<bool, const ThumbPose*> thumbPoses[] = {
      {input.touchedPrimary, &kThumbPrimary},
      {input.touchedSecondary, &kThumbSecondary},
      {input.touchedJoystick, &kThumbJoystick},
      {input.touchedThumbRest, &kThumbRest}};
  for (const auto& [touched, pose] : thumbPoses) {
    if (!touched) continue;
    thumb.metacarpalA = pose->metacarpalA;
    thumb.metacarpalB = pose->metacarpalB;
    thumb.metacarpalTwist = pose->twist;
    thumb.proximalA = pose->proximalA;
    thumb.proximalB = pose->proximalB;
    thumb.proximalTwist = pose->twist;
    thumb.distalBend = pose->distalBend;
  }
  Digit fingers[4];
  std::copy(std::begin(kFingerDefaults), std::end(kFingerDefaults), fingers);

  // Curls and splays. The controller gives no thumb curl and no splay at all, so those stay 0
  // (a full curl would clear a finger's splay anyway); the finger curls are clamped to [0, 1].
  constexpr double thumbCurl = 0.0, thumbSplay = 0.0, splay = 0.0;
  thumb.metacarpalA += thumbCurl * 5.0;
  thumb.metacarpalB += thumbSplay * 5.0;
  thumb.proximalA += thumbCurl * 90.0;
  thumb.proximalB += thumbSplay * 20.0;
  thumb.distalBend += thumbCurl * 90.0;
  for (int k = 0; k < 4; ++k) {
    // (A NaN curl compares false both ways and is taken as 0.)
    const double raw = double(input.curls[k]);
    const double curl = raw > 0.0 ? std::min(raw, 1.0) : 0.0;
    fingers[k].metacarpalA += curl * 5.0;
    fingers[k].proximalA += curl * 90.0;
    fingers[k].proximalB += splay * 15.0;
    fingers[k].middleBend += curl * 80.0;
    fingers[k].distalBend += curl * 80.0;
  }

  // Thumb: bones 2 to 5.
  Metacarpal(bones[2],
             SwingTwist(thumb.metacarpalA * kDegToRad, thumb.metacarpalB * kDegToRad,
                        thumb.metacarpalTwist * kDegToRad),
             kThumbMetacarpalLength, right);
  Along(bones[3], kThumbOffsets[0],
        SwingTwist(thumb.proximalA * kDegToRad, thumb.proximalB * kDegToRad,
                   thumb.metacarpalTwist * kDegToRad),
        right);
  Along(bones[4], kThumbOffsets[1], QuatRz(thumb.distalBend * kDegToRad), right);
  Along(bones[5], kThumbOffsets[2], kIdentity, right);

  // Fingers: five bones each from bone 6.
  for (int k = 0; k < 4; ++k) {
    const Digit& f = fingers[k];
    const double* l = kFingerLengths[k].l;
    const uint32_t n = 6 + 5 * uint32_t(k);
    Metacarpal(bones[n],
               SwingTwist(f.metacarpalA * kDegToRad, f.metacarpalB * kDegToRad,
                          f.metacarpalTwist * kDegToRad),
               l[0], right);
    Along(bones[n + 1], l[1],
          SwingTwist(f.proximalA * kDegToRad, f.proximalB * kDegToRad, f.proximalTwist * kDegToRad),
          right);
    Along(bones[n + 2], l[2], QuatRz(f.middleBend * kDegToRad), right);
    Along(bones[n + 3], l[3], QuatRz(f.distalBend * kDegToRad), right);
    Along(bones[n + 4], l[4], kIdentity, right);
  }
}

}  // namespace orvel::driver
