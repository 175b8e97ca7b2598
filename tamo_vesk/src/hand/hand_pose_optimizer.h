// Sliding-window pose optimiser of one tracked hand controller: refines the pose over the last
// camera frames with the reprojection residual and the gyro-measured relative rotations, and
// carries the pose between frames with the controller's IMU samples.
#pragma once

#include <array>
#include <deque>
#include <opencv2/core.hpp>
#include <vector>

#include "core/hand_calib_config.h"
#include "core/pose_math.h"
#include "core/tracking_records.h"
#include "hand/hand_optimizer.h"

namespace tamo_hand {

// The samples of a time-ascending list that cover [startMs, endMs]: the sample at or before the
// start, those inside, and the first at or after the end (the last sample when none is). An end
// sample may appear twice; the integrations skip the zero-length step between the copies.
std::vector<ImuFrame> SelectImuSamples(double startMs, double endMs,
                                       const std::vector<ImuFrame>& samples);

// Angle in degrees between two float quaternions (w, x, y, z), sign-insensitive.
float QuatAngleDeg(const float a[4], const float b[4]);

// One hand's optimiser. The identification driver owns one per hand and calls it from the
// camera-frame path only; no locks, nothing shared between the two instances.
class HandPoseOptimizer : public HandOptimizer {
 public:
  static constexpr int kWindowSize = 5;
  static constexpr int kResultHistorySize = 3;
  static constexpr int kStoredFrames = 5;

  HandPoseOptimizer();
  HandPoseOptimizer(const HandCalibConfig& bundle, const std::vector<cv::Point3d>& ledPoints,
                    const std::vector<cv::Point3d>& ledNormals, const std::vector<float>& gravity);
  HandPoseOptimizer(HandPoseOptimizer&&) = default;
  HandPoseOptimizer& operator=(HandPoseOptimizer&&) = default;

  void Restart(const TrackingFrame& frame) override;
  bool Optimize(TrackingFrame& frame, const std::vector<ImuFrame>& imuWindow) override;
  bool PropagateImu(HandState& out, const HandState& base, const std::vector<ImuFrame>& imuWindow,
                    std::vector<float>& rotation, int& saturation) override;
  int FrameCount() const override { return static_cast<int>(stored_.size()); }
  double LatestFrameTime() const override;
  bool CopyLatestFrame(HandState& out) const override;

  // The velocity seeding step of the first Optimize after a Restart: R's velocity from the
  // pre-integrated samples R holds to the next frame and the positions of R and T. Exposed for
  // tests. Leaves R alone when it holds no samples or T is not later than R.
  void SeedVelocity(HandState& R, const HandState& T);

  // Read-only views for tests and diagnostics.
  int WindowSize() const { return static_cast<int>(times_.size()); }
  const std::deque<double>& WindowTimes() const { return times_; }
  int HandOverCounter() const { return handOverCounter_; }
  int LastResidualBlockCount() const { return lastResidualBlocks_; }
  bool RestartPending() const { return restart_; }
  std::array<float, 4> RunningImuOrientation() const { return running_; }

 private:
  using Quat = std::array<float, 4>;  // w, x, y, z
  using Vec3 = std::array<float, 3>;

  // cameraInHand of a hand state of hand number k: camera 0 in the hand's LED-model frame.
  void UpdateCameraInHand(HandState& state, int k) const;
  Vec3 ImuVelocityGain(const HandState& R, const HandState& T) const;
  void RemoveWindowFrame(size_t index);
  float Gravity(int axis) const {
    return axis < static_cast<int>(gravity_.size()) ? gravity_[axis] : 0.0f;
  }

  Quat running_{1, 0, 0, 0};
  std::deque<Quat> orientationHistory_;
  // The window, oldest first.
  std::deque<Vec3> positions_;
  std::deque<std::vector<cv::KeyPoint>> keyPoints_;
  std::deque<std::vector<int>> ledIds_;
  std::deque<int> cameras_;
  std::deque<QuatTransformation> headsetPoses_;
  std::deque<double> times_;  // seconds
  // Result history, oldest first.
  std::deque<double> resultTimes_;  // seconds
  std::deque<Vec3> resultPositions_;
  std::deque<int> resultCameras_;
  int handOverCounter_ = 0;
  HandCalibConfig calibration_;
  std::vector<QuatTransformation> cameraExtrinsics_;  // T_B_C per camera
  std::vector<QuatTransformation> ledExtrinsics_;     // T_B_GP, left and right
  std::vector<cv::Point3d> ledModel_;
  std::vector<cv::Point3d> ledNormals_;
  std::vector<float> gravity_;
  bool restart_ = true;
  int minStoredFrames_ = 2;
  std::deque<HandState> stored_;
  bool saturationMemory_ = false;
  int lastResidualBlocks_ = 0;
};

}  // namespace tamo_hand
