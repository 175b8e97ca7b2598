// The hypothesis-based pose-recovery paths as they stand: built from the calibration, regaining
// nothing.
#include "hand/pose_recovery.h"

#include <utility>

namespace tamo_hand {
namespace {

// Both recovery calls report that nothing was regained: RecoverOneHand returns false and leaves
// its output untouched, while RecoverTwoHands replaces the caller's vector with two fresh results
// numbered 1 and 2. The constructor keeps the refiner, calibration and LED geometry, which neither
// call reads.
std::vector<HandRecoveryResult> TwoInvalid() {
  std::vector<HandRecoveryResult> out(2);
  for (int h = 0; h < 2; ++h) out[size_t(h)].hand = h + 1;
  return out;
}

}  // namespace

PoseRecovery::PoseRecovery(std::shared_ptr<Id2RefineCls> refiner, const HandCalibConfig& bundle,
                           const std::vector<cv::Point3d> ledPoints[2],
                           const std::vector<cv::Point3d> ledNormals[2])
    : refiner_(std::move(refiner)), calibration_(bundle) {
  // The array parameters are really pointers, so the caller must supply two vectors in each; index
  // 0 is hand 1.
  for (int h = 0; h < 2; ++h) {
    points_[h] = ledPoints[h];
    normals_[h] = ledNormals[h];
  }
}

bool PoseRecovery::RecoverOneHand(const TrackingFrame&, HandRecoveryResult&,
                                  const std::vector<int>&) {
  return false;
}

void TwoHandPoseRecovery::RecoverTwoHands(std::vector<HandRecoveryResult>& out,
                                          const TrackingFrame&, const std::vector<int>&) {
  out = TwoInvalid();
}

}  // namespace tamo_hand
