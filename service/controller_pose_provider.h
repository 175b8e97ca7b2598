// Bridge between the service and the controller tracking engine: start-up with the calibration
// files, camera frames and IMU samples in with the headset pose of their time, fused controller
// poses out.
#pragma once

#include <cstdint>
#include <mutex>
#include <opencv2/core.hpp>

#include "protocol/service_share.h"
#include "service/head_pose_history.h"

namespace tamo {

// Threads: OnImu runs on the serial read thread and, during an offline test, on the head-pose
// thread (the service serialises the two with its IMU lock); OnImage on the image thread;
// PushHeadPose on the head-pose thread; GetPose right after OnImu on the same thread.
class ControllerPoseProvider {
 public:
  // False on failure, with the reason logged (missing file, calibration the engine refuses).
  bool Initialize(const char* headPath);
  bool EngineAvailable() const { return true; }

  void OnImage(const uint8_t* pixels, uint64_t exposureStartNs, uint32_t exposureNs, uint32_t width,
               uint32_t height);
  // False when no pose came out of the sample (rejected by the engine, or a position that is not
  // a number: the previous record of the hand stays).
  bool OnImu(const TvrHandImuRawData& sample);
  // Newest record of hand 1 (left) or 2 (right); false for any other hand or before the first.
  bool GetPose(int32_t hand, ServiceHandPose* out);
  void PushHeadPose(const float position[3], const float quaternion[4], const float accel[3],
                    const float gyro[3], uint64_t timeNs);

  HeadPoseHistory& History() { return history_; }

 private:
  bool initialized_ = false;
  HeadPoseHistory history_;
  cv::Mat blank_;  // image thread only: the two placeholder camera images
  uint64_t bad_image_count_ = 0;
  std::mutex pose_mutex_;
  bool have_pose_[2] = {false, false};  // guarded by pose_mutex_
  ServiceHandPose poses_[2]{};          // guarded by pose_mutex_
};

}  // namespace tamo
