// Engine bridge of the service: calibration file checks and the engine hand-over points.
#include "service/controller_pose_provider.h"

#include "service_common/async_logger.h"
#include "service_common/service_utils.h"

namespace tamo {

bool ControllerPoseProvider::EngineAvailable() const { return false; }

bool ControllerPoseProvider::Initialize(const char* headPath) {
  if (initialized_) return true;
  LogPrintf("%s debug:ControllerPoseProvider::Initialize called,version=%s-%s\n\n", "ctrl_pro",
            __DATE__, __TIME__);
  if (headPath == nullptr || !FileExists(headPath)) {
    LogPrintf("%s error:File access exception\n", "ctrl_pro");
    return false;
  }
  for (const char* name : {"/template_left_hand.yaml", "/template_right_hand.yaml"}) {
    const std::string path = CurrentDirectory() + name;
    if (!FileExists(path)) {
      LogPrintf("%s error:File access exception, path = %s\n", "ctrl_pro", path.c_str());
      return false;
    }
  }
  LogPrintf("%s error:tracking engine is not part of this build\n", "ctrl_pro");
  return false;
}

void ControllerPoseProvider::OnImage(const uint8_t*, uint64_t, uint32_t, uint32_t, uint32_t) {}

bool ControllerPoseProvider::OnImu(const TvrHandImuRawData&) { return false; }

bool ControllerPoseProvider::GetPose(int32_t hand, ServiceHandPose* out) {
  if (hand != 1 && hand != 2) return false;
  std::lock_guard<std::mutex> lock(pose_mutex_);
  if (!have_pose_[hand - 1]) return false;
  *out = poses_[hand - 1];
  return true;
}

void ControllerPoseProvider::PushHeadPose(const float*, const float*, const float*, const float*,
                                          uint64_t) {}

}  // namespace tamo
