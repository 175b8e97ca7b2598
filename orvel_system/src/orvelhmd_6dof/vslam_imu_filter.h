// Inertial front end of head tracking: sample check, stillness, attitude, slow yaw correction,
// linear acceleration with its band-passed part, histories, motion quality.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>

#include "orvelhmd_6dof/vslam_attitude_ekf.h"
#include "orvelhmd_6dof/vslam_math.h"
#include "orvelhmd_6dof/vslam_motion_statistics.h"

// One IMU history record, kept per accepted sample.
struct VSLAM_ImuRecord {
  Eigen::Matrix3d attitude = Eigen::Matrix3d::Identity();  // R_track_cam
  double motionVariance = 0;  // variance of |a| over the last 20 samples, g^2
  double gyroMean = 0;        // |mean w| over the last 10 samples, degrees per second
  double accelMean = 0;       // |mean a| over the last 10 samples, g
  bool stationary = false;    // the stillness countdown had reached zero
  double motionQuality = 0;   // agreement of visual and inertial motion, [0.01, 1]
};

namespace orvel::vslam {

// One entry of the motion history: band-passed acceleration (m/s^2, tracking frame) at a clock
// value (seconds).
struct MotionSample {
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
  double clock = 0;
};
inline constexpr std::size_t kMotionHistoryLength = 256;
using MotionHistory = RingBuffer<MotionSample, kMotionHistoryLength>;

// Displacement (m) over the last min(0.3, window) seconds of `history`: trapezoidal double
// integration from rest; an interval that is not positive or longer than 0.05 s integrates
// nothing (the velocity carries across it).
Eigen::Vector3d IntegrateDisplacement(const MotionHistory& history, double window);

}  // namespace orvel::vslam

// Threads: Update, Reset, GetAttitude, GetDelayedState, CorrectYaw, UpdateMotionQuality and the
// noise factor are used by both tracking paths under the tracking system's lock;
// GetDisplacement is called by the tracker without it; the stillness countdown is read without
// any lock (atomic). filterMutex_ guards the windows, histories, records and the still flag;
// yawMutex_ the pending yaw. The two are nested only in Reset (filter, then yaw); the motion
// statistics take their own lock after filterMutex_ is released.
class VSLAM_ImuFilter {
 public:
  static constexpr std::size_t kVectorWindow = 10;
  static constexpr std::size_t kNormWindow = 20;
  static constexpr std::size_t kHistoryLength = 100;
  static constexpr int32_t kStillnessSamples = 300;
  static constexpr std::size_t kDelayedRecord = 16;
  // pi/180, 3 degrees per second, pi and 2 pi, each rounded to single precision.
  static constexpr double kDegToRad = 0.017453293005625408;
  static constexpr double kYawRateLimit = 0.05235987901687622;
  static constexpr double kPi = 3.1415927410125732;
  static constexpr double kTwoPi = 6.2831854820251465;
  static constexpr double kGravity = 9.802;  // m/s^2, the linear-acceleration estimate's value
  // The attitude filter's gyroscope-bias state: integral gain (rad/s per rad of tilt error and
  // second; with the filter's own gravity gain of about 0.5 per second this learns a bias within
  // about 15 s of slow head motion), the accelerometer norms it learns from (1 g within
  // 0.015 g, which leaves out most of a walk's vertical bounce) and its limit (3 degrees per
  // second, twice the largest constant bias of a consumer part).
  static constexpr double kGyroBiasGain = 0.12;
  static constexpr double kGyroBiasAccelWindow = 0.015;
  static constexpr double kGyroBiasLimit = 0.05235988;

  // Diagnostics go to `err` (standard error by default); the filter keeps a reference.
  VSLAM_ImuFilter();
  explicit VSLAM_ImuFilter(std::ostream& err);
  VSLAM_ImuFilter(const VSLAM_ImuFilter&) = delete;
  VSLAM_ImuFilter& operator=(const VSLAM_ImuFilter&) = delete;

  void Reset();
  // One sample: dt seconds since the previous one, a the negated accelerometer (g), w the
  // gyroscope (degrees per second). 0, or -1 when the sample check refuses it.
  int Update(double dt, const Eigen::Vector3d& a, const Eigen::Vector3d& w);
  // Checks dt and the stored last sample; a refusal writes one line to the diagnostic stream.
  bool CheckSample(double dt);

  // Newest attitude (R_track_cam); identity while the history is empty.
  Eigen::Matrix3d GetAttitude() const;
  // The 16th newest history record; with fewer records a neutral one (identity, zero statistics,
  // the current still flag, quality 0). The argument is not used.
  VSLAM_ImuRecord GetDelayedState(double delay = 0) const;
  // Replaces the pending yaw with the yaw about the vertical between M * attitude and the
  // filter's attitude.
  void CorrectYaw(const Eigen::Matrix3d& M);
  // Displacement (m, tracking frame) over the last min(0.3, window) seconds.
  Eigen::Vector3d GetDisplacement(double window) const;
  // Scores the agreement of the visual position p (m, tracking frame) at time t (s) with the
  // inertial acceleration since the previous call.
  void UpdateMotionQuality(const Eigen::Vector3d& p, double t);

  void SetNoiseFactor(double k) { noiseFactor_ = k; }
  double NoiseFactor() const { return noiseFactor_; }
  // Samples still to go until the head counts as still; 0 while it is still.
  int32_t StillnessCountdown() const { return stillnessCountdown_.load(); }
  const VSLAM_MotionStatistics& Statistics() const { return statistics_; }

  // Inspection, for the system's diagnostics and for tests (same threading as Update).
  const VSLAM_AttitudeEKF& AttitudeFilter() const { return ekf_; }
  // The attitude filter's gyroscope-bias estimate, degrees per second in the sample's axes.
  Eigen::Vector3d GyroBiasEstimate() const { return ekf_.GyroBias() / kDegToRad; }
  Eigen::Vector3d LastLinearAcceleration() const { return linearAccel_; }
  Eigen::Vector3d BandPassedAcceleration() const { return bandPassed_; }
  Eigen::Vector3d AccelBias() const { return bias_; }
  double MotionQuality() const { return quality_; }
  double PendingYaw() const;
  std::size_t RecordCount() const;

 private:
  bool DetectStillness(const Eigen::Vector3d& a, const Eigen::Vector3d& w);
  void UpdateLinearMotion(const Eigen::Matrix3d& R1, bool still, double dt);
  void AlignToFirstSample(const Eigen::Vector3d& a);

  std::ostream& err_;

  Eigen::Vector3d lastA_ = Eigen::Vector3d(0, 1, 0);
  Eigen::Vector3d lastW_ = Eigen::Vector3d::Zero();
  double noiseFactor_ = 1.0;
  std::atomic<int32_t> stillnessCountdown_{kStillnessSamples};  // written under filterMutex_
  bool still_ = false;                                          // guarded by filterMutex_
  Eigen::Vector3d bias_ = Eigen::Vector3d::Zero();
  VSLAM_AttitudeEKF ekf_;
  bool firstSample_ = true;

  mutable std::mutex filterMutex_;
  mutable std::mutex yawMutex_;
  double pendingYaw_ = 0;  // guarded by yawMutex_

  // Stillness windows, guarded by filterMutex_.
  orvel::vslam::RingBuffer<Eigen::Vector3d, kVectorWindow> accelWindow_, gyroWindow_;
  Eigen::Vector3d accelSum_ = Eigen::Vector3d::Zero(), gyroSum_ = Eigen::Vector3d::Zero();
  orvel::vslam::RingBuffer<double, kNormWindow> accelNorms_, gyroNorms_;
  double accelNormSum_ = 0, accelNormSumSq_ = 0, gyroNormSum_ = 0, gyroNormSumSq_ = 0;

  // Histories, guarded by filterMutex_.
  orvel::vslam::RingBuffer<Eigen::Matrix3d, kHistoryLength> attitudes_;
  orvel::vslam::RingBuffer<VSLAM_ImuRecord, kHistoryLength> records_;
  orvel::vslam::MotionHistory motion_;
  double clock_ = 0;

  // Linear-motion state (IMU path only).
  Eigen::Vector3d omegaPrev_ = Eigen::Vector3d::Zero();
  bool omegaPrevValid_ = false;
  Eigen::Vector3d linearAccel_ = Eigen::Vector3d::Zero();
  double accelMagnitudeSum_ = 0;
  int64_t accelMagnitudeCount_ = 0;
  Eigen::Vector3d biasSum_ = Eigen::Vector3d::Zero();
  int64_t biasCount_ = 0;
  Eigen::Vector3d accelPrev_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d highPass_ = Eigen::Vector3d::Zero();
  bool highPassValid_ = false;
  Eigen::Vector3d lowPass_ = Eigen::Vector3d::Zero();
  bool lowPassValid_ = false;
  Eigen::Vector3d bandPassed_ = Eigen::Vector3d::Zero();

  // Motion-quality state.
  Eigen::Vector3d prevPosition_ = Eigen::Vector3d::Zero();
  double prevTime_ = -1;
  Eigen::Vector3d prevVelocity_ = Eigen::Vector3d::Zero();
  bool hasPrevious_ = false;
  double quality_ = 1.0;

  VSLAM_MotionStatistics statistics_;
};
