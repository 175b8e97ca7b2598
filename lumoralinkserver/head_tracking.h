// Head tracking as the server's threads call it: the IMU thread feeds samples and reads the pose
// back, the head-tracking thread opens it and feeds stereo pairs, the head-data thread reads its
// clock. The runtime library's exports by default; tests install a double.
#pragma once

#include <cstdint>

class OrvelHMDCam;

namespace orvel::server {

// Thread contract as the exports': open, close, reset and stereo upload on the head-tracking
// thread; bias, IMU upload, pose getters, quality and the enables on the IMU thread; the clock
// from any thread.
class HeadTracking {
 public:
  virtual ~HeadTracking() = default;
  virtual int Open(OrvelHMDCam* camera) = 0;
  virtual int Close() = 0;
  virtual void ResetPose() = 0;
  virtual void UploadStereoImages(double time, const uint8_t* left, const uint8_t* right) = 0;
  virtual void UploadIMUAccelBias(const float* accelBias) = 0;
  virtual void UploadIMUData(double time, const float* accel, const float* gyro,
                             bool displayActive) = 0;
  // 16 floats (4 x 4 row-major); left untouched while tracking is not open.
  virtual void GetPose(float* pose) = 0;
  virtual void GetRotQuaternion(float* quaternion) = 0;  // x, y, z, w
  virtual void GetPosition(float* position) = 0;
  virtual int64_t GetTimeStamp_ns() = 0;
  virtual bool ValidateTrackinQuality() = 0;
  virtual void SetHeuristicSuppressionEnable(bool enable) = 0;
  virtual void SetRelocalizationEnable(bool enable) = 0;
};

HeadTracking& GetHeadTracking();
// Tests install their own; nullptr restores the runtime library's.
void SetHeadTracking(HeadTracking* tracking);

}  // namespace orvel::server
