// Bridge between the service and the controller tracking engine: start-up with the calibration
// files, camera frames and IMU samples in, fused controller poses out.
#pragma once

#include <cstdint>
#include <mutex>

#include "protocol/service_share.h"

namespace tamo {

// Until the tracking engine is linked into the service, Initialize checks the calibration files
// and then reports that the engine is missing; no pose is ever produced, so the pose shares and
// tracking status stay at zero. OnImu is called from the serial read thread and, during an
// offline test, from the head-pose thread; OnImage from the image thread; PushHeadPose from the
// head-pose thread.
class ControllerPoseProvider {
 public:
  // False on failure, with the reason logged. EngineAvailable() tells a missing engine apart from
  // a missing or broken calibration.
  bool Initialize(const char* headPath);
  bool EngineAvailable() const;

  void OnImage(const uint8_t* pixels, uint64_t exposureStartNs, uint32_t exposureNs, uint32_t width,
               uint32_t height);
  // False when no pose came out of the sample.
  bool OnImu(const TvrHandImuRawData& sample);
  // Newest record of hand 1 (left) or 2 (right); false for any other hand or before the first.
  bool GetPose(int32_t hand, ServiceHandPose* out);
  void PushHeadPose(const float position[3], const float quaternion[4], const float accel[3],
                    const float gyro[3], uint64_t timeNs);

 private:
  bool initialized_ = false;
  std::mutex pose_mutex_;
  bool have_pose_[2] = {false, false};  // guarded by pose_mutex_
  ServiceHandPose poses_[2]{};          // guarded by pose_mutex_
};

}  // namespace tamo
