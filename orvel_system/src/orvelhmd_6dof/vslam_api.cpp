// The head-tracking exports: one library instance behind the olVSLAM_ functions.
//
// The instance is held by a shared pointer. Each export takes its own reference for the length
// of the call, so a reopen or close on the head-tracking thread never frees an instance that the
// IMU thread is still inside; the old instance goes when its last call returns.
#include "orvelhmd_6dof/vslam_api.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "orvelhmd_6dof/vslam_system.h"
#include "orvelhmd_setting.h"
#include "platform/clock.h"

namespace {

std::mutex g_instanceMutex;
std::shared_ptr<VSLAM_System> g_instance;  // guarded by g_instanceMutex

void Publish(std::shared_ptr<VSLAM_System> system) {
  std::shared_ptr<VSLAM_System> old;
  {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    old = std::move(g_instance);
    g_instance = std::move(system);
  }
  // `old` is destroyed here unless another thread still uses it.
}

// Destroys the library's instance (as far as this thread holds it) before a new one is built.
void DropInstance() { Publish(nullptr); }

}  // namespace

std::shared_ptr<VSLAM_System> VSLAM_CurrentSystem() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  return g_instance;
}

int olVSLAM_Open(OrvelHMDCam* camera) {
  DropInstance();
  auto system = std::make_shared<VSLAM_System>(false);
  Publish(system);
  if (camera == nullptr) {
    std::fprintf(stderr, "olVSLAM_Open: no camera object; head tracking stays closed\n");
    return 1;
  }
  try {
    system->OpenCamera(*camera);
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "olVSLAM_Open: unusable camera calibration (%s); head tracking stays closed\n",
                 e.what());
  }
  return 1;
}

int olVSLAM_OpenDataSet(std::string calibrationPath) {
  DropInstance();
  auto system = std::make_shared<VSLAM_System>(true);
  Publish(system);
  OLHMD::OrvelHMDSetting settings;
  if (!settings.ReadConfigFromFile(calibrationPath)) {
    std::fprintf(stderr,
                 "olVSLAM_OpenDataSet: cannot read the calibration \"%s\"; head tracking "
                 "stays closed\n",
                 calibrationPath.c_str());
    return 1;
  }
  try {
    system->OpenSettings(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "olVSLAM_OpenDataSet: unusable calibration \"%s\" (%s); head tracking "
                 "stays closed\n",
                 calibrationPath.c_str(), e.what());
  }
  return 1;
}

int olVSLAM_Close() {
  const auto system = VSLAM_CurrentSystem();
  if (!system) return 0;
  system->CloseCamera();
  return 1;
}

void olVSLAM_UploadStereoImages(double time, const uint8_t* left, const uint8_t* right) {
  const auto system = VSLAM_CurrentSystem();
  if (!system) return;
  // The frame code equalises the images in place, as the camera thread's buffers allow.
  try {
    system->UploadStereoImages(time, const_cast<uint8_t*>(left), const_cast<uint8_t*>(right));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "olVSLAM_UploadStereoImages: frame at %.6f s dropped: %s\n", time,
                 e.what());
  }
}

void olVSLAM_UploadIMUData(double time, const float* accel, const float* gyro, bool displayActive) {
  const auto system = VSLAM_CurrentSystem();
  if (!system) return;
  system->SetDisplayActive(displayActive);
  if (accel == nullptr || gyro == nullptr) return;
  system->UploadIMUData(time, Eigen::Vector3d(accel[0], accel[1], accel[2]),
                        Eigen::Vector3d(gyro[0], gyro[1], gyro[2]));
}

void olVSLAM_UploadIMUAccelBias(const float* accelBias) {
  const auto system = VSLAM_CurrentSystem();
  if (!system || accelBias == nullptr) return;
  system->AlignToGravity(Eigen::Vector3d(accelBias[0], accelBias[1], accelBias[2]));
}

void olVSLAM_ResetPose() {
  if (const auto system = VSLAM_CurrentSystem()) system->Reset();
}

void olVSLAM_GetPose(float* pose) {
  const auto system = VSLAM_CurrentSystem();
  if (system && system->IsOpen() && pose != nullptr) system->GetPose(pose);
}

void olVSLAM_GetRotQuaternion(float* quaternion) {
  const auto system = VSLAM_CurrentSystem();
  if (system && system->IsOpen() && quaternion != nullptr) system->GetRotQuaternion(quaternion);
}

void olVSLAM_GetPosition(float* position) {
  const auto system = VSLAM_CurrentSystem();
  if (system && system->IsOpen() && position != nullptr) system->GetPosition(position);
}

double olVSLAM_GetTimeStamp() {
  const auto system = VSLAM_CurrentSystem();
  return system ? system->LastImuTime() : -1.0;
}

int64_t olVSLAM_GetTimeStamp_ns() {
  if (!VSLAM_CurrentSystem()) return -1;
  return orvel::platform::GetClock().NowNs();
}

bool olVSLAM_ValidateTrackinQuality() {
  const auto system = VSLAM_CurrentSystem();
  return system ? system->TrackingQuality() : false;
}

void olVSLAM_SetHeuristicSuppressionEnable(bool enable) {
  if (const auto system = VSLAM_CurrentSystem()) system->SetHeuristicSuppressionEnable(enable);
}

void olVSLAM_SetRelocalizationEnable(bool enable) {
  if (const auto system = VSLAM_CurrentSystem()) system->SetRelocalizationEnable(enable);
}
