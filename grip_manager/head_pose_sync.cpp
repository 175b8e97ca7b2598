// Creation of a client's head-pose sync link.
#include "grip_manager/head_pose_sync.h"

namespace tamo {

// The link to the capture peer is not part of this build yet: clients run without one.
std::unique_ptr<HeadPoseSync> CreateHeadPoseSync(const std::string&) { return nullptr; }

}  // namespace tamo
