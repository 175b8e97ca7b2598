// The head-tracking system: stereo images and IMU samples in, one head pose out.
#pragma once

#include <Eigen/Core>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "orvelhmd_6dof/vslam_camera_pose_mapping.h"
#include "orvelhmd_6dof/vslam_imu_filter.h"
#include "orvelhmd_6dof/vslam_loop_closer.h"
#include "orvelhmd_6dof/vslam_mapping_engine.h"
#include "orvelhmd_6dof/vslam_pose_filter.h"
#include "orvelhmd_6dof/vslam_stereo_camera.h"
#include "orvelhmd_6dof/vslam_tracker.h"

class OrvelHMDCam;
namespace OLHMD {
class OrvelHMDSetting;
}

// The word of the relocalisation line ("recovered"), written in UTF-8.
inline constexpr const char* kVSLAM_RecoveredWord = "\xE5\xBE\xA9\xE5\xB8\xB0";

// Threads: the IMU thread runs AlignToGravity, UploadIMUData and the pose getters; the
// head-tracking thread runs Open*, UploadStereoImages, Reset and Close. mutex_ (the system lock)
// guards the three poses, the IMU filter's updates, the pose filter's motion state and the
// tracker's IMU prior; it is taken before the IMU filter's, the pose filter's and the
// suppression's own locks. imageMutex_ is held for a whole stereo frame, by Reset and by
// CloseCamera, so that the tracker and the camera model never change under a frame; it is taken
// before mutex_. The flags that cross threads are atomic; R0 sits behind its own leaf lock.
class VSLAM_System {
 public:
  // Figures of the last stereo frame, for the replay tool and benchmarks (image-path thread).
  struct ImageStageTimes {
    double trackMs = 0, keyframeMs = 0, relocalizeMs = 0, fusionMs = 0;
    int32_t trackResult = 0;
    bool tracked = false;              // Track ran (not only timed, not still)
    bool relocalizeAttempted = false;  // a relocalisation attempt was made
  };

  // `out` takes the diagnostic and exception lines (standard output by default).
  explicit VSLAM_System(bool dataset);
  VSLAM_System(bool dataset, std::ostream& out);
  ~VSLAM_System();
  VSLAM_System(const VSLAM_System&) = delete;
  VSLAM_System& operator=(const VSLAM_System&) = delete;

  // Builds the camera model from a camera object (image size, baseline, its settings' matrices).
  void OpenCamera(OrvelHMDCam& camera);
  // Builds the camera model from a data set's settings; baseline |P2(0, 3) / P1(0, 0)| mm.
  void OpenSettings(const OLHMD::OrvelHMDSetting& settings);
  // Frees the camera model and clears the open flag.
  void CloseCamera();
  bool IsOpen() const { return open_.load(); }

  void Reset();
  // R0 from the accelerometer bias (g).
  void AlignToGravity(const Eigen::Vector3d& bias);
  Eigen::Matrix3d InitialRotation() const;
  // 0 when the frame was dropped (not open, or the first after a reset); 1 otherwise: tracked
  // (lost or not), or not tracked because the IMU finds the head still (the pose filter is then
  // told the head is still).
  int UploadStereoImages(double t, uint8_t* left, uint8_t* right);
  int UploadIMUData(double t, const Eigen::Vector3d& accel, const Eigen::Vector3d& gyro);
  void SetDisplayActive(bool active) { displayActive_.store(active); }
  // The published pose as 16 floats, row-major.
  void GetPose(float* out16);
  void GetRotQuaternion(float* out4);
  void GetPosition(float* out3);
  Eigen::Matrix4d PublishedPose();
  double LastImuTime() const { return lastImuTime_.load(); }
  bool TrackingQuality() const { return trackingQuality_.load(); }
  void SetHeuristicSuppressionEnable(bool enable);
  void SetRelocalizationEnable(bool enable) { relocalizationEnabled_.store(enable); }
  int32_t LostCount() const { return lostCounter_; }
  int32_t RelocalizationCount() const { return relocalizations_; }
  const ImageStageTimes& LastImageStages() const { return lastStages_; }
  const VSLAM_LoopCloser& LoopCloser() const { return loopCloser_; }
  VSLAM_MappingEngine& MappingEngine() { return mappingEngine_; }
  VSLAM_Tracker& Tracker() { return tracker_; }
  VSLAM_ImuFilter& ImuFilter() { return imuFilter_; }

  // (R, t) -> (F R F, F t).
  static Eigen::Matrix4d ToOutputFrame(const Eigen::Matrix4d& T);
  // Writes the visual pose and the mapping engine's export points into the camera-pose mapping.
  void ExportPose(const Eigen::Matrix4d& visualPose);

  // Keyframe step of a frame that brought keyframe records: window, bundle adjustment, the
  // tracker's correction (may replace the visual candidate V), the relocalisation database.
  void KeyframeStep(Eigen::Matrix4d& V);

  // Test seam: called inside the IMU path's locked section (lets a test raise an exception there).
  void SetImuPathProbe(void (*probe)(void*), void* context) {
    imuProbe_ = probe;
    imuProbeContext_ = context;
  }

 private:
  void BuildCamera(int width, int height, double baseline, const OLHMD::OrvelHMDSetting& s);
  void ResetLocked();
  int ImuPathLocked(double dt, const Eigen::Vector3d& a, const Eigen::Vector3d& w);
  void Relocalize(double t, uint8_t* left, uint8_t* right);
  void AddRecordToLoopCloser();
  Eigen::Matrix4d VisualCandidate() const;

  std::ostream& out_;
  std::unique_ptr<VSLAM_StereoCamera> camera_;
  VSLAM_ImuFilter imuFilter_;
  VSLAM_Tracker tracker_;
  VSLAM_MappingEngine mappingEngine_;
  VSLAM_LoopCloser loopCloser_;
  Eigen::Matrix4d publishedPose_ = Eigen::Matrix4d::Identity();  // guarded by mutex_
  Eigen::Matrix4d visualPose_ = Eigen::Matrix4d::Identity();     // guarded by mutex_
  Eigen::Matrix4d heldPose_ = Eigen::Matrix4d::Identity();       // guarded by mutex_
  VSLAM_PoseFilter poseFilter_;
  std::mutex mutex_;
  std::mutex imageMutex_;
  std::atomic<double> lastImageTime_{-1.0};
  std::atomic<double> lastImuTime_{-1.0};
  mutable std::mutex r0Mutex_;                        // leaf lock
  Eigen::Matrix3d R0_ = Eigen::Matrix3d::Identity();  // guarded by r0Mutex_
  bool dataset_;
  std::atomic<bool> open_{false};
  std::atomic<bool> displayActive_{true};
  std::atomic<bool> suppressionEnabled_{true};
  std::atomic<bool> relocalizationEnabled_{false};
  std::atomic<bool> trackingQuality_{false};
  int32_t lostCounter_ = 0;      // image path only
  int32_t nextRecordId_ = 0;     // loop-closer record ids, image path only
  int32_t relocalizations_ = 0;  // successful relocalisations, image path only
  std::shared_ptr<VSLAM_CameraPoseMapping> mapping_;
  ImageStageTimes lastStages_;
  void (*imuProbe_)(void*) = nullptr;
  void* imuProbeContext_ = nullptr;
};

// Appends the date line and the current call stack to <documents>/LumoraLink/strace.log; the
// folder is not created, and a file that cannot be opened is skipped silently.
void WriteExceptionTrace();

// The library's instance (null when none), held for as long as the caller keeps the pointer.
std::shared_ptr<VSLAM_System> VSLAM_CurrentSystem();
