// The engine's boundary: the five exchange records and the ten free functions through which the
// service reaches the one engine object of the process.
//
// Threads: calib_Imu, OnIMUFrame_Update and the getStatus after it run on the service's serial
// read thread; OnCameraFrame_Update and its getStatus calls on the image thread, at the same
// time. SetLogFunction, vesk_Init and vesk_UnInit are called while neither road runs (the engine
// pointer itself is not guarded).
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace tamo_hand {

// Headset pose at the time of a sample or frame.
struct Pose6DOF {
  float position[3] = {0, 0, 0};
  float orientation[4] = {0, 0, 0, 1};  // x, y, z, w
};

// One camera frame: images 0 left, 1 right tracking camera, 2 and 3 blank placeholders.
struct OriImageData {
  uint64_t time = 0;  // mid-exposure, host ns
  uint64_t reserved = 0;
  std::vector<cv::Mat> images;
};

// One controller IMU sample.
struct OriIMUData {
  uint64_t time = 0;      // host ns
  uint64_t timeCopy = 0;  // not read
  int32_t hand = 0;       // 1 or 2
  uint8_t calibrated = 0;
  int16_t gyroRaw[3] = {0, 0, 0};
  int16_t accelRaw[3] = {0, 0, 0};
  double gyro[3] = {0, 0, 0};   // rad/s, written by calib_Imu
  double accel[3] = {0, 0, 0};  // m/s^2 specific force, written by calib_Imu
};

// Fused pose of one hand, filled by OnIMUFrame_Update.
struct Vesk_Pose {
  int32_t hand = 0;
  double time = 0.0;                          // ms
  float bodyPose[7] = {0, 0, 0, 0, 0, 0, 1};  // x, y, z, qx, qy, qz, qw
  float gripPose[7] = {0, 0, 0, 0, 0, 0, 1};
  std::vector<float> velocity = std::vector<float>(3, 0.0f);
  std::vector<float> angularVelocity = std::vector<float>(3, 0.0f);
  int32_t status = 2;
};

enum Vesk_TrackStatus : int32_t {
  TrackNoImu = 0,
  TrackImuOnly = 1,
  TrackSearching = 2,
  TrackTracking = 3,
  TrackCoasting = 4,
  TrackLost = 5,
};

}  // namespace tamo_hand

void SetLogFunction(void (*log)(const char* format, ...));
// 0 in every case; a calibration that cannot be read raises the YAML library's exception.
int vesk_Init(const std::string& head, const std::string& left, const std::string& right);
void calib_Imu(tamo_hand::OriIMUData& imu);
int OnIMUFrame_Update(tamo_hand::Vesk_Pose& out, const tamo_hand::Pose6DOF& head,
                      const tamo_hand::OriIMUData& imu);
tamo_hand::Vesk_TrackStatus getStatus(int hand);
void OnCameraFrame_Update(const tamo_hand::Pose6DOF& head, const tamo_hand::OriImageData& image);
void OnHandCalibFile_Update(const std::string& left, const std::string& right);
int vesk_UnInit();
int SetDebugMask(int mask);
int ReportTimeConsumed();
