// Hands relation kept by every identifier.
#include "core/hand_identifier.h"

#include <cmath>

namespace tamo_hand {
namespace {

// Keeps the last close-hands flag and relative pose under one mutex, so a reader on another thread
// gets both from the same moment, even while one hand has dropped out and nothing new is written.
QuatTransformation FromPose7(const Pose7& p) {
  // Pose7 holds the quaternion as x, y, z, w in slots 3 to 6, whereas Eigen's constructor takes w
  // first.
  const Eigen::Quaterniond q(p[6], p[3], p[4], p[5]);
  return QuatTransformation(q.normalized(), Eigen::Vector3d(p[0], p[1], p[2]));
}

}  // namespace

void HandIdentifier::UpdateHandsRelation(const std::vector<HandFrameResult>& results,
                                         const std::vector<int>& statuses) {
  if (results.size() < 2 || statuses.size() < 2) return;
  const auto confirmed = [](int s) { return s == 3 || s == 4; };
  std::lock_guard<std::mutex> lock(relation_mutex_);
  if (confirmed(statuses[0]) && confirmed(statuses[1]) && results[0].score > 0.1f &&
      results[1].score > 0.1f) {
    const Pose7& a = results[0].trackedPose;
    const Pose7& b = results[1].trackedPose;
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    hands_close_ = d < kHandsCloseDistance;
    relation_ = FromPose7(a).Inverse() * FromPose7(b);
  }
  // One tracked and one lost hand, say 3 and 5, match neither test, so the last flag survives the
  // dropout.
  if ((statuses[0] == 5 && statuses[1] == 5) || (statuses[0] <= 2 && statuses[1] <= 2)) {
    hands_close_ = false;
  }
}

bool HandIdentifier::HandsRelation(QuatTransformation* relation) const {
  std::lock_guard<std::mutex> lock(relation_mutex_);
  if (relation) *relation = relation_;
  return hands_close_;
}

}  // namespace tamo_hand
