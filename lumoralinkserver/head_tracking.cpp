// The runtime library's head-tracking exports behind the server's HeadTracking.
#include "lumoralinkserver/head_tracking.h"

#include <atomic>

#include "orvelhmd_6dof/vslam_api.h"

namespace orvel::server {
namespace {

// Forwards each HeadTracking call to the matching olVSLAM export and lets a caller swap the whole
// implementation at run time. The forwarding object has no fields, so tracking state sits behind
// the exports. Callers reach either implementation through GetHeadTracking, which reads the
// installed pointer on each call.
class RuntimeHeadTracking final : public HeadTracking {
 public:
  int Open(OrvelHMDCam* camera) override { return olVSLAM_Open(camera); }
  int Close() override { return olVSLAM_Close(); }
  void ResetPose() override { olVSLAM_ResetPose(); }
  void UploadStereoImages(double time, const uint8_t* left, const uint8_t* right) override {
    olVSLAM_UploadStereoImages(time, left, right);
  }
  void UploadIMUAccelBias(const float* accelBias) override {
    olVSLAM_UploadIMUAccelBias(accelBias);
  }
  void UploadIMUData(double time, const float* accel, const float* gyro,
                     bool displayActive) override {
    olVSLAM_UploadIMUData(time, accel, gyro, displayActive);
  }
  void GetPose(float* pose) override { olVSLAM_GetPose(pose); }
  void GetRotQuaternion(float* quaternion) override { olVSLAM_GetRotQuaternion(quaternion); }
  void GetPosition(float* position) override { olVSLAM_GetPosition(position); }
  int64_t GetTimeStamp_ns() override { return olVSLAM_GetTimeStamp_ns(); }
  bool ValidateTrackinQuality() override { return olVSLAM_ValidateTrackinQuality(); }
  void SetHeuristicSuppressionEnable(bool enable) override {
    olVSLAM_SetHeuristicSuppressionEnable(enable);
  }
  void SetRelocalizationEnable(bool enable) override { olVSLAM_SetRelocalizationEnable(enable); }
};

RuntimeHeadTracking gRuntime;
// Not owned: an installed object must outlive the references GetHeadTracking hands out.
std::atomic<HeadTracking*> gInstalled{nullptr};

}  // namespace

// The choice is made per call, so a thread that keeps the reference, as VSLAMComputeThread does
// for its whole run, stays with the old object after a later SetHeadTracking.
HeadTracking& GetHeadTracking() {
  HeadTracking* t = gInstalled.load();
  return t ? *t : gRuntime;
}

void SetHeadTracking(HeadTracking* tracking) { gInstalled.store(tracking); }

}  // namespace orvel::server
