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
  float position[3] = {0, 0, 0};        // metres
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
  double time = 0.0;  // ms
  // The IMU body frame in the world: metres, then quaternion qx, qy, qz, qw.
  float bodyPose[7] = {0, 0, 0, 0, 0, 0, 1};  // x, y, z, qx, qy, qz, qw
  float gripPose[7] = {0, 0, 0, 0, 0, 0, 1};  // the body pose with the hand's grip extrinsic
  std::vector<float> velocity = std::vector<float>(3, 0.0f);         // m/s, world frame
  std::vector<float> angularVelocity = std::vector<float>(3, 0.0f);  // rad/s, world frame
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

// Units across this boundary: times enter as host-clock nanoseconds (OriImageData::time,
// OriIMUData::time) and leave as milliseconds (Vesk_Pose::time); positions in metres,
// orientations as unit quaternions x, y, z, w, angular rates in rad/s, specific force and
// accelerations in m/s^2, velocities in m/s. Poses are in the head-tracking world frame (x up).
// Hand numbers: 1 left, 2 right, 0 none.

// Stores the printf-style callback for the engine's log lines; null silences them. Any time.
void SetLogFunction(void (*log)(const char* format, ...));
// Builds the engine from the camera-rig file and the two hand files when none exists and returns
// 0. A calibration that cannot be read raises the YAML library's exception (no engine is
// published then); LED models the identification cannot use give -1 with a log line. When an
// engine exists already, it is kept with its calibration, a log line says so, and 0 is returned.
int vesk_Init(const std::string& head, const std::string& left, const std::string& right);
// Fills imu.gyro (rad/s) and imu.accel (m/s^2) from the raw counts with the hand's intrinsics.
void calib_Imu(tamo_hand::OriIMUData& imu);
// Runs the IMU road for one sample of hand imu.hand and returns:
//   0  imu.hand is 0, or no engine exists: nothing done, out untouched;
//   1  more than 100 ms since the hand's previous sample: the hand is reset to TrackSearching;
//      out gets hand, time and status only;
//   2  the hand's IMU history holds fewer than 75 samples; out gets hand, time and status only;
//   3  the hand is TrackLost: IMU propagation; out is filled completely;
//   4  the hand is TrackNoImu, TrackImuOnly or TrackSearching: no filtering; out gets hand, time
//      and status only;
//   5  the hand is TrackTracking or TrackCoasting: filter step; out is filled completely.
// The poses, velocity and angular velocity of out are valid only for codes 3 and 5.
int OnIMUFrame_Update(tamo_hand::Vesk_Pose& out, const tamo_hand::Pose6DOF& head,
                      const tamo_hand::OriIMUData& imu);
// The hand's status word; TrackNoImu for a hand other than 1 or 2 or without an engine.
tamo_hand::Vesk_TrackStatus getStatus(int hand);
// Runs the camera road for one frame (four 640 x 480 grey images, the head pose at mid-exposure).
void OnCameraFrame_Update(const tamo_hand::Pose6DOF& head, const tamo_hand::OriImageData& image);
// Reloads both hand files into the engine's calibration.
void OnHandCalibFile_Update(const std::string& left, const std::string& right);
// Destroys the engine when one exists; returns 0.
int vesk_UnInit();
// Stores the debug mask (no output depends on it); returns 0.
int SetDebugMask(int mask);
// Prints the stage-timing table; returns 0.
int ReportTimeConsumed();
