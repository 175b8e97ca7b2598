// The head-tracking system: IMU path, image path, relocalisation, keyframes and the pose export.
#include "orvelhmd_6dof/vslam_system.h"

#include <execinfo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <string>

#include "camera/orvelhmd_cam.h"
#include "orvelhmd_6dof/vslam_math.h"
#include "orvelhmd_setting.h"
#include "platform/clock.h"
#include "platform/exception_guard.h"
#include "platform/folders.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall time cannot make a stage time jump or turn
// negative.
double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Eigen::Matrix3d RotX(double a) {
  return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).toRotationMatrix();
}
Eigen::Matrix3d RotZ(double a) {
  return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

}  // namespace

VSLAM_System::VSLAM_System(bool dataset) : VSLAM_System(dataset, std::cout) {}

VSLAM_System::VSLAM_System(bool dataset, std::ostream& out)
    : out_(out),
      tracker_(out),
      // The shipped vocabulary; the database fills with the tracker's keyframes.
      loopCloser_(VSLAM_DefaultVocabularyPath(), 0.04, 3.0),
      dataset_(dataset) {
  poseFilter_.Reset();
  mapping_ = std::make_shared<VSLAM_CameraPoseMapping>();
  mappingEngine_.verbose = dataset;
}

VSLAM_System::~VSLAM_System() {
  mapping_.reset();
  camera_.reset();
  open_.store(false);
}

// Replaces the camera model, then resets so that the tracker, the mapping engine and the loop
// closer are bound to it. The open flag is raised last, so on a first open no upload gets past its
// open check before that binding is done.
void VSLAM_System::BuildCamera(int width, int height, double baseline,
                               const OLHMD::OrvelHMDSetting& s) {
  camera_ = std::make_unique<VSLAM_StereoCamera>(
      width, height, 0.3f, 3.0f, baseline, s.LeftCameraInstric, s.RightCameraInstric,
      s.LeftCameraDistortion, s.RightCameraDistortion, s.R1, s.R2, s.P1, s.P2);
  Reset();
  open_.store(true);
}

void VSLAM_System::OpenCamera(OrvelHMDCam& camera) {
  const OLHMD::OrvelHMDSetting* settings = camera.Settings();
  const OLHMD::OrvelHMDSetting defaults;
  BuildCamera(camera.Width(), camera.Height(), camera.GetStereoBaseline(),
              settings ? *settings : defaults);
}

void VSLAM_System::OpenSettings(const OLHMD::OrvelHMDSetting& s) {
  double baseline = 0.0;
  // The element types are checked because at<double> on a matrix of another type would misread its
  // bytes. When a matrix is missing or too small the baseline stays 0.
  if (s.P1.total() >= 1 && s.P2.rows >= 1 && s.P2.cols >= 4 && s.P1.type() == CV_64F &&
      s.P2.type() == CV_64F) {
    // P2(0, 3) holds the focal length times the baseline, so dividing by the focal length P1(0, 0)
    // leaves millimetres. With 400 and -25600 this gives 64 mm, stored as 0.064 m.
    baseline = std::abs(s.P2.at<double>(0, 3) / s.P1.at<double>(0, 0)) * 0.001;
  }
  BuildCamera(s.PixelSizeW, s.PixelSizeH, baseline, s);
}

// Taking imageMutex_ lets a stereo frame in progress finish before the model it points to is
// freed. Later uploads see the cleared flag and return 0.
void VSLAM_System::CloseCamera() {
  std::lock_guard<std::mutex> image(imageMutex_);
  open_.store(false);
  camera_.reset();
}

void VSLAM_System::Reset() {
  std::lock_guard<std::mutex> image(imageMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  ResetLocked();
}

// Expects the caller to hold imageMutex_ and mutex_, since it rewrites state of both the image
// path and the IMU path. It also runs without a camera, in which case the tracker and the loop
// closer get a null pointer.
void VSLAM_System::ResetLocked() {
  publishedPose_ = Eigen::Matrix4d::Identity();
  visualPose_ = Eigen::Matrix4d::Identity();
  imuFilter_.Reset();
  mappingEngine_.camera.reset();
  if (camera_) mappingEngine_.camera = VSLAM_RectifiedIntrinsics::FromProjection(camera_->P1);
  mappingEngine_.latestPose = Eigen::Matrix4d::Identity();
  mappingEngine_.verbose = false;
  mappingEngine_.window.clear();
  mappingEngine_.landmarkAges.clear();
  // The tracker borrows this pointer and the IMU filter's address; ownership stays here, so both
  // must be set again whenever camera_ is replaced.
  tracker_.camera = camera_.get();
  tracker_.imuFilter = &imuFilter_;
  if (!tracker_.depthEstimator) {
    tracker_.depthEstimator =
        std::make_unique<VSLAM_DepthEstimator>(camera_.get(), 5, 10, 0.03, 0.5, 1.0);
  }
  tracker_.Reset();
  trackingQuality_.store(false);
  poseFilter_.Initialize(Eigen::Vector3d::Zero());
  poseFilter_.Reset();
  // The relocalisation database holds this run's keyframes only.
  loopCloser_.Reset();
  loopCloser_.SetCamera(camera_.get());
  // A negative time means that no sample has arrived yet. The next image and the next IMU sample
  // then only set their time base and return 0, so no interval spans the reset.
  lastImageTime_.store(-1.0);
  lastImuTime_.store(-1.0);
  heldPose_ = publishedPose_;
}

// Adds one g along y to the bias and takes the tilt of the sum as two angles, about x from z
// against y and about z from x against the rest. A bias of (0.1, 0, 0) gives (0.1, 1, 0), hence
// roll 0 and pitch about 5.7 degrees; a zero bias gives the identity.
void VSLAM_System::AlignToGravity(const Eigen::Vector3d& b) {
  const Eigen::Vector3d v(b.x(), b.y() + 1.0, b.z());
  Eigen::Matrix3d R0 = Eigen::Matrix3d::Identity();
  const double norm = v.norm();
  // A bias near (0, -1, 0) cancels the added g and leaves no direction to measure, so R0 becomes
  // the identity.
  if (norm >= 1e-8) {
    const Eigen::Vector3d u = v / norm;
    const double roll = std::atan2(u.z(), u.y());
    const double pitch =
        std::atan(u.x() / std::max(1e-8, std::sqrt(u.y() * u.y() + u.z() * u.z())));
    R0 = RotZ(pitch) * RotX(roll);
  }
  std::lock_guard<std::mutex> lock(r0Mutex_);
  R0_ = R0;
}

Eigen::Matrix3d VSLAM_System::InitialRotation() const {
  std::lock_guard<std::mutex> lock(r0Mutex_);
  return R0_;
}

Eigen::Matrix4d VSLAM_System::ToOutputFrame(const Eigen::Matrix4d& T) {
  Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
  out.topLeftCorner<3, 3>() = orvel::vslam::ConjugateByF(T.topLeftCorner<3, 3>());
  out.topRightCorner<3, 1>() = orvel::vslam::FlipByF(T.topRightCorner<3, 1>());
  return out;
}

int VSLAM_System::UploadIMUData(double t, const Eigen::Vector3d& accel,
                                const Eigen::Vector3d& gyro) {
  if (!open_.load()) return 0;
  // The exchange stores the new time and yields the old one in a single atomic step, even for the
  // sample that is dropped as the first.
  const double prev = lastImuTime_.exchange(t);
  if (prev < 0) return 0;
  const double dt = t - prev;
  const Eigen::Vector3d a = -accel;
  int result = 1;  // also after an exception
  // The lock lives inside the guarded function, so an exception that leaves it releases mutex_ on
  // the way out and cannot block the next sample or the image path.
  orvel::platform::RunGuarded(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        result = ImuPathLocked(dt, a, gyro);
      },
      [&](const std::string& line) {
        out_ << line << std::endl;
        WriteExceptionTrace();
      });
  return result;
}

// Runs with mutex_ held. The attitude comes from the IMU filter at every sample, while the
// position comes from the pose filter, which the image path corrects in UploadStereoImages.
int VSLAM_System::ImuPathLocked(double dt, const Eigen::Vector3d& a, const Eigen::Vector3d& w) {
  if (imuProbe_) imuProbe_(imuProbeContext_);
  imuFilter_.SetNoiseFactor(displayActive_.load() ? 1.0 : 3.0);
  imuFilter_.Update(dt, a, w);
  const bool initialised = poseFilter_.IsInitialized();
  // A repeated or backward timestamp gives dt <= 0; the position is then not propagated, but a
  // pose is still published from the present filter state.
  if (initialised && dt > 0) {
    const bool stationary = imuFilter_.StillnessCountdown() == 0;
    poseFilter_.SetMotionState(0, stationary);
    poseFilter_.Suppression().SetLevel(imuFilter_.Statistics().GetLevel());
    if (!stationary) poseFilter_.Propagate(dt);
  }
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = InitialRotation() * imuFilter_.GetAttitude();
  // Before the pose filter is initialised, the position of the last fused stereo frame stands in
  // for it.
  pose.topRightCorner<3, 1>() =
      initialised ? poseFilter_.GetPosition() : Eigen::Vector3d(visualPose_.topRightCorner<3, 1>());
  publishedPose_ = ToOutputFrame(pose);
  // The filters have already been updated above, so they keep following the sensor during a
  // freeze. Once the countdown leaves 0, the published pose is again the present estimate and
  // becomes the next one to hold.
  if (imuFilter_.StillnessCountdown() == 0) {
    publishedPose_ = heldPose_;  // frozen while the head is still
  } else {
    heldPose_ = publishedPose_;
  }
  return 1;
}

// Takes the translation from the tracker's pose with the pending offset applied, which counts
// small motion not yet folded into the pose. The rotation is the IMU attitude handed over for this
// frame, not a visual one.
Eigen::Matrix4d VSLAM_System::VisualCandidate() const {
  Eigen::Matrix4d V = Eigen::Matrix4d::Identity();
  V.topRightCorner<3, 1>() = (tracker_.pose * tracker_.pendingOffset).topRightCorner<3, 1>();
  V.topLeftCorner<3, 3>() = tracker_.imuPrior.attitude;
  return V;
}

int VSLAM_System::UploadStereoImages(double t, uint8_t* left, uint8_t* right) {
  std::lock_guard<std::mutex> image(imageMutex_);
  lastStages_ = ImageStageTimes{};
  if (!open_.load()) return 0;
  const double prev = lastImageTime_.exchange(t);
  if (prev < 0) return 0;
  const double dt = t - prev;
  {
    // The prior is copied under the lock and tracking then runs without it, so the IMU thread can
    // go on publishing during the long image work.
    std::lock_guard<std::mutex> lock(mutex_);
    tracker_.imuPrior = imuFilter_.GetDelayedState();
  }
  if (imuFilter_.StillnessCountdown() == 0) {
    if (poseFilter_.IsInitialized()) poseFilter_.SetMotionState(0, true);
    return 1;
  }

  auto start = Clock::now();
  const int32_t r = tracker_.Track(t, left, right);
  trackingQuality_.store(tracker_.referenceFrame.valid);
  lastStages_.trackMs = MsSince(start);
  lastStages_.trackResult = r;
  lastStages_.tracked = true;
  Eigen::Matrix4d V = VisualCandidate();

  // The tracker signals a lost frame with a negative result. Relocalisation starts at the 15th
  // lost frame in a row and is retried on each further one until it succeeds or tracking returns.
  if (r < 0) {
    poseFilter_.Reset();
    ++lostCounter_;
    if (relocalizationEnabled_.load() && lostCounter_ >= 15) {
      start = Clock::now();
      lastStages_.relocalizeAttempted = true;
      Relocalize(t, left, right);
      lastStages_.relocalizeMs = MsSince(start);
    }
    return 1;
  }
  lostCounter_ = 0;
  // A positive result is the number of keyframe records waiting in the tracker. This step must
  // come before the fusion below because it may replace V with a corrected candidate.
  if (r > 0) {
    start = Clock::now();
    KeyframeStep(V);
    lastStages_.keyframeMs = MsSince(start);
  }

  start = Clock::now();
  Eigen::Vector3d d = Eigen::Vector3d::Zero();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const VSLAM_ImuRecord D = imuFilter_.GetDelayedState();
    poseFilter_.SetMotionState(D.motionVariance, D.stationary);
    poseFilter_.SetVisualWeight(D.motionQuality);
    poseFilter_.Suppression().SetLevel(imuFilter_.Statistics().GetLevel());
    // For a stationary head the displacement stays zero, so tracking jitter does not enter the
    // velocity.
    if (!D.stationary) d = tracker_.frameDisplacement.topRightCorner<3, 1>();
  }
  poseFilter_.BlendVelocity(d, dt);
  // The filtered position replaces the raw one in V; the rotation passes through unchanged.
  const Eigen::Vector3d p = poseFilter_.Update(V.topRightCorner<3, 1>());
  V.topRightCorner<3, 1>() = p;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    visualPose_ = V;
    imuFilter_.UpdateMotionQuality(p, t);
  }
  ExportPose(V);
  lastStages_.fusionMs = MsSince(start);
  return 1;
}

void VSLAM_System::Relocalize(double t, uint8_t* left, uint8_t* right) {
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  if (tracker_.camera == nullptr || left == nullptr || right == nullptr) return;
  {
    // Detection runs on the whole equalised image with the tracker's detector, without the grid
    // limit. The block ends the frame's life as soon as the features are out.
    VSLAM_StereoFrame frame(t, camera_.get(), left, right, tracker_.imuPrior.attitude);
    tracker_.config.detector->detectAndCompute(frame.left, cv::noArray(), keypoints, descriptors);
  }
  if (descriptors.empty()) return;
  if (dataset_ && lostCounter_ % 30 == 0) {
    out_ << "[Relocalization] trying... (lost=" << lostCounter_
         << " frames, features=" << keypoints.size() << ")" << std::endl;
  }
  cv::Mat P;
  if (!loopCloser_.Relocalize(keypoints, descriptors, P)) return;
  Eigen::Matrix4d pose;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) pose(r, c) = P.at<double>(r, c);
  }
  const Eigen::Vector3d translation = pose.topRightCorner<3, 1>();
  out_ << "[Relocalization] " << kVSLAM_RecoveredWord << " (lost=" << lostCounter_ << " frames, t=("
       << translation << "))" << std::endl;
  // The three poses are set together so that the next displacement does not span the jump. The
  // reference frame is still invalid after the loss, so the next good frame goes through
  // Initialise, which keeps this translation and takes its rotation from the IMU.
  tracker_.pose = pose;
  tracker_.referenceFrame.pose = pose;
  tracker_.lastFrame.pose = pose;
  // Offsets and motion from before the loss belong to the old position; left in place, they would
  // be added to or extrapolated from the recovered one.
  tracker_.pendingOffset = Eigen::Matrix4d::Identity();
  tracker_.frameDisplacement = Eigen::Matrix4d::Identity();
  tracker_.extrapolationCount = 0;
  tracker_.haveLastMotion = false;
  lostCounter_ = 0;
  ++relocalizations_;
}

void VSLAM_System::KeyframeStep(Eigen::Matrix4d& V) {
  if (tracker_.keyframes.empty()) return;
  mappingEngine_.window.push_back(tracker_.keyframes.back());
  if (mappingEngine_.window.size() > VSLAM_MappingEngine::kMaxWindow) {
    mappingEngine_.window.pop_front();
  }
  tracker_.keyframes.pop_front();
  // Adjustment waits for three keyframes in the window; until then they are just collected and the
  // tracker's pose stands.
  if (mappingEngine_.window.size() >= 3) {
    mappingEngine_.OptimizeWithIMU();
    const double d =
        (mappingEngine_.latestPose.topRightCorner<3, 1>() - tracker_.pose.topRightCorner<3, 1>())
            .norm();
    // An adjusted pose is taken when it lies within one permitted step of the tracker's. A larger
    // or non-finite distance drops the window and the landmark ages, and three new keyframes are
    // needed before the next adjustment.
    if (d < tracker_.config.maxStepTranslation) {
      tracker_.pose = mappingEngine_.latestPose;
      tracker_.referenceFrame.pose = mappingEngine_.latestPose;
      tracker_.lastFrame.pose = mappingEngine_.latestPose;
      const std::vector<Eigen::Vector3d> points = mappingEngine_.trackerPoints;
      const std::vector<uint64_t> ids = mappingEngine_.trackerPointIds;
      if (!points.empty()) tracker_.UpdateTrackPoints3D(points, ids);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The turn that takes the inertial attitude of the keyframe's time onto the adjusted one:
        // the filter turns its attitude A towards M * A. (Its inverse, A_prior * R_BA^T, would
        // turn the yaw away from the map's, and the error would feed itself at the filter's
        // 3 deg/s.)
        const Eigen::Matrix3d M = mappingEngine_.latestPose.topLeftCorner<3, 3>() *
                                  tracker_.imuPrior.attitude.transpose();
        imuFilter_.CorrectYaw(M);
      }
      // The candidate passed in was built from the old pose. Its translation moves with the
      // correction, while its rotation stays the IMU prior.
      V = VisualCandidate();
    } else {
      mappingEngine_.window.clear();
      mappingEngine_.landmarkAges.clear();
    }
  }
  // Called last so that the stored reference carries the corrected pose if there was one; it also
  // runs when the adjustment was rejected or not yet possible.
  AddRecordToLoopCloser();
}

void VSLAM_System::AddRecordToLoopCloser() {
  const VSLAM_StereoFrame& ref = tracker_.referenceFrame;
  if (!ref.valid || ref.descriptors.empty()) return;
  // The id counter is not cleared by a reset, so ids do not repeat within the life of this object.
  loopCloser_.AddKeyframe(nextRecordId_++, ref.keypoints, ref.descriptors, ref.points, ref.hasDepth,
                          ref.pose);
}

// Does nothing while the mapping is not mapped. The pose is the visual one in output axes, without
// R0, which the published pose includes. The quaternion is written in the order x, y, z, w.
void VSLAM_System::ExportPose(const Eigen::Matrix4d& visualPose) {
  if (!mapping_ || !mapping_->IsMapped()) return;
  const Eigen::Matrix4d T = ToOutputFrame(visualPose);
  const Eigen::Quaterniond q = orvel::vslam::RotationToQuaternion(T.topLeftCorner<3, 3>());
  mapping_->WritePose(T.topRightCorner<3, 1>(), Eigen::Vector4d(q.x(), q.y(), q.z(), q.w()));
  mapping_->WritePoints(mappingEngine_.exportPoints, mappingEngine_.exportFlags);
}

Eigen::Matrix4d VSLAM_System::PublishedPose() {
  std::lock_guard<std::mutex> lock(mutex_);
  return publishedPose_;
}

void VSLAM_System::GetPose(float* out16) {
  const Eigen::Matrix4d T = PublishedPose();
  for (int r = 0; r < 4; ++r) {
    // Row-major order puts the translation at indices 3, 7 and 11.
    for (int c = 0; c < 4; ++c) out16[4 * r + c] = static_cast<float>(T(r, c));
  }
}

// Each getter locks and copies the pose by itself, so a rotation and a position from two calls can
// belong to different IMU samples. GetPose yields both from one.
void VSLAM_System::GetRotQuaternion(float* out4) {
  const Eigen::Quaterniond q =
      orvel::vslam::RotationToQuaternion(PublishedPose().topLeftCorner<3, 3>());
  out4[0] = static_cast<float>(q.x());
  out4[1] = static_cast<float>(q.y());
  out4[2] = static_cast<float>(q.z());
  out4[3] = static_cast<float>(q.w());
}

void VSLAM_System::GetPosition(float* out3) {
  const Eigen::Matrix4d T = PublishedPose();
  for (int i = 0; i < 3; ++i) out3[i] = static_cast<float>(T(i, 3));
}

void VSLAM_System::SetHeuristicSuppressionEnable(bool enable) {
  suppressionEnabled_.store(enable);
  poseFilter_.Suppression().SetEnabled(enable);
}

void WriteExceptionTrace() {
  const std::string path = orvel::platform::DocumentsDir() + "/LumoraLink/strace.log";
  FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  const std::time_t now =
      static_cast<std::time_t>(orvel::platform::GetClock().WallNowNs() / 1000000000);
  std::tm local{};
  localtime_r(&now, &local);
  std::fprintf(file, "Exception, at %d.%d.%d-%d:%d:%d\n", local.tm_year + 1900, local.tm_mon + 1,
               local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  void* frames[64];
  const int count = backtrace(frames, 64);
  // The symbols come as one allocated block, released by a single free, or as null on failure; the
  // loop then writes a question mark for each frame.
  char** symbols = backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    std::fprintf(file, "%d# %s\n", i, symbols ? symbols[i] : "?");
  }
  std::free(symbols);
  std::fputc('\n', file);
  std::fclose(file);
}
