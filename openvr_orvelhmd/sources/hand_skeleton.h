// The synthesised 31-bone hand skeleton of a controller: a fixed hand shape bent by the four
// finger curls, the thumb placed by the thumb control it touches.
#pragma once

#include <cstdint>

#include "api/vr_types.h"

namespace orvel::driver {

constexpr uint32_t kHandBoneCount = 31;
// Bones 0 to 25 are computed; the auxiliary bones 26 to 30 stay at the origin with no rotation.
constexpr uint32_t kComputedHandBones = 26;

// What the skeleton reads of its controller. Angles in degrees.
struct HandSkeletonInput {
  int32_t role = 1;  // 1 left; 2 right (mirrored)
  // Touched thumb controls: "x"/"a", "y"/"b", joystick, thumb rest.
  bool touchedPrimary = false;
  bool touchedSecondary = false;
  bool touchedJoystick = false;
  bool touchedThumbRest = false;
  // Index, middle, ring, pinky curls, 0 to 1 (clamped).
  float curls[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float wristTiltX = 0.0f;
  float wristTwistLeft = -40.0f;
  float wristTwistRight = 40.0f;
};

// Fills all 31 bones: positions (x, y, z, 1) in metres relative to the parent bone, orientations
// (w, x, y, z).
void BuildHandSkeleton(const HandSkeletonInput& input, vr::VRBoneTransform_t bones[kHandBoneCount]);

}  // namespace orvel::driver
