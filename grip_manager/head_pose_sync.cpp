// Creation of a client's head-pose sync link.
#include "grip_manager/head_pose_sync.h"

namespace tamo {

// Today: every client runs without a link to the capture peer.
std::unique_ptr<HeadPoseSync> CreateHeadPoseSync(const std::string&) { return nullptr; }

}  // namespace tamo
