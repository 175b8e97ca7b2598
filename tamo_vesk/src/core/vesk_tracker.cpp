// The engine object: construction, IMU intrinsic correction, the IMU road and the camera road.
#include "core/vesk_tracker.h"

#include <cmath>
#include <cstdio>

#include "core/engine_log.h"
#include "core/id_rec.h"
#include "core/tictoc.h"
#include "platform/time_units.h"

namespace tamo_hand {
namespace {

constexpr const char* kTag = "vesk";
constexpr int kCameraWidth = 640;
constexpr int kCameraHeight = 480;

// Log the first occurrence and then one in `every`.
bool Throttle(uint64_t& counter, uint64_t every = 1000) { return counter++ % every == 0; }

float Norm3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Position first, then the quaternion as x, y, z, w. Arrays in this order hold w at index 6,
// unlike PoseVec7, which holds it at index 3.
Pose7 HeadPose7(const Pose6DOF& head) {
  return {head.position[0],    head.position[1],    head.position[2],   head.orientation[0],
          head.orientation[1], head.orientation[2], head.orientation[3]};
}

// Moves w from index 6 to index 3, the order PoseVec7 expects. Passing the array on unshuffled
// would still compile but give a wrong rotation.
QuatTransformation Pose7ToTransformation(const float p[7]) {
  return PoseVec7ToTransformation(PoseVec7{p[0], p[1], p[2], p[6], p[3], p[4], p[5]});
}

}  // namespace

// The atomics are given values before anything can read them, and the calibration is loaded before
// CreateComponents, which takes the extrinsics, LED models and IMU scales from it. An exception
// from either step leaves no engine object behind.
VeskTracker::VeskTracker(const std::string& head, const std::string& left, const std::string& right,
                         HandIdentifierFactory identifierFactory) {
  for (int h = 0; h < 2; ++h) {
    status_[h].store(TrackNoImu);
    imu_miss_[h].store(0);
    coasting_miss_[h].store(0);
    saturated_[h].store(false);
    near_saturation_times_[h].store(0.0);
  }
  calibration_ = HandCalibConfig(head, left, right);
  CreateComponents(identifierFactory);
}

VeskTracker::~VeskTracker() = default;

// The order matters: the filters take the grip extrinsics, and the identifier is built only after
// the LED lists have passed their check.
void VeskTracker::CreateComponents(HandIdentifierFactory factory) {
  for (int h = 0; h < 2; ++h)
    grip_extrinsics_.push_back(Matrix4fToTransformation(calibration_.T_B_GP[h]));
  for (int h = 0; h < 2; ++h) {
    const auto& models = calibration_.ledModels[h];
    const auto& normals = calibration_.ledNormals[h];
    // A hand lacking either list keeps both of its lists empty, and they reach CheckLedModels that
    // way.
    if (models.empty() || normals.empty()) continue;
    // The lists are flat x, y, z triples, and k + 2 < size drops an incomplete one at the end. Ids
    // count from 1: the triple starting at k = 6 gets id 6 / 3 + 1 = 3.
    for (size_t k = 0; k + 2 < models.size(); k += 3) {
      led_points_[h].push_back({int32_t(k / 3 + 1), models[k], models[k + 1], models[k + 2]});
    }
    for (size_t k = 0; k + 2 < normals.size(); k += 3) {
      led_normals_[h].push_back({int32_t(k / 3 + 1), normals[k], normals[k + 1], normals[k + 2]});
    }
  }
  for (int h = 0; h < 2; ++h) {
    filters_[h] = std::make_shared<kalman::EsekfDriver>(gravity_, grip_extrinsics_[h],
                                                        kSampleHistoryLength, kResultQueueLength);
  }
  for (int h = 0; h < 2; ++h) estimators_[h] = std::make_shared<OrientationEstimator>();
  std::vector<cv::Point3d> points[2], normals[2];
  for (int h = 0; h < 2; ++h) {
    for (const auto& p : led_points_[h]) points[h].emplace_back(p.x, p.y, p.z);
    for (const auto& p : led_normals_[h]) normals[h].emplace_back(p.x, p.y, p.z);
  }
  // An empty string means the models are accepted. Otherwise the throw ends construction, and
  // vesk_Init turns it into a log line and -1.
  const std::string ledError = IDRec::CheckLedModels(points, normals);
  if (!ledError.empty()) throw LedModelError("LED model refused: " + ledError);
  identification_ = (factory ? factory : &IDRec::Create)(calibration_, points, normals, gravity_);
  for (int h = 0; h < 2; ++h) {
    // The raw count limits are converted with the same bias and scale as a sample, so the checks
    // can compare calibrated values directly. With a bias of 100 and a scale of 0.001, 32700
    // counts become 32.6. Gyro limits fill indices 0 to 5 and accelerometer limits 6 to 11, so
    // axis 2 of hand 2's accelerometer is at 6 + 3 + 2 = 11.
    for (int i = 0; i < 3; ++i) {
      const double gB = calibration_.GyroB(h)[i], gK = calibration_.GyroK(h)[i];
      const double aB = calibration_.AccelB(h)[i], aK = calibration_.AccelK(h)[i];
      saturation_limits_[3 * h + i] = (saturation_raw_limit_ - gB) * gK;
      saturation_limits_[6 + 3 * h + i] = (saturation_raw_limit_ - aB) * aK;
      near_saturation_limits_[3 * h + i] = (near_saturation_raw_limit_ - gB) * gK;
      near_saturation_limits_[6 + 3 * h + i] = (near_saturation_raw_limit_ - aB) * aK;
    }
  }
}

Vesk_TrackStatus VeskTracker::Status(int hand) const {
  if (hand != 1 && hand != 2) return TrackNoImu;
  return Vesk_TrackStatus(status_[hand - 1].load());
}

// Works in place and sets the calibrated flag, so a second call on the same sample changes
// nothing. A sample with any other hand number is left as it came, flag included.
void VeskTracker::CalibrateImu(OriIMUData& imu) const {
  if (imu.calibrated != 0 || (imu.hand != 1 && imu.hand != 2)) return;
  const int h = imu.hand - 1;
  double g[3], a[3];
  for (int i = 0; i < 3; ++i) {
    // The bias is in raw counts, so it has to come off before the scale is applied.
    g[i] = (double(imu.gyroRaw[i]) - calibration_.GyroB(h)[i]) * calibration_.GyroK(h)[i];
    a[i] = (double(imu.accelRaw[i]) - calibration_.AccelB(h)[i]) * calibration_.AccelK(h)[i];
  }
  const float* gT = calibration_.GyroT(h);
  const float* aT = calibration_.AccelT(h);
  // The scaled values go through a row-major 3 x 3 matrix. They are held in g and a because each
  // output axis needs all three inputs.
  for (int r = 0; r < 3; ++r) {
    imu.gyro[r] = gT[3 * r] * g[0] + gT[3 * r + 1] * g[1] + gT[3 * r + 2] * g[2];
    imu.accel[r] = aT[3 * r] * a[0] + aT[3 * r + 1] * a[1] + aT[3 * r + 2] * a[2];
  }
  imu.calibrated = 1;
}

// A limit is a magnitude: with a negative scale (an axis mounted the other way round) the
// product (32700 - B) K is negative.
bool VeskTracker::IsSaturated(const OriIMUData& imu, int hand) const {
  const int h = hand - 1;
  // One axis of either sensor over its limit is enough.
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(imu.gyro[i]) > std::fabs(saturation_limits_[3 * h + i])) return true;
    if (std::fabs(imu.accel[i]) > std::fabs(saturation_limits_[6 + 3 * h + i])) return true;
  }
  return false;
}

// Same test with the lower raw limit of 23000 counts. Its time stamp lets the camera road accept
// identification poses shortly after violent motion.
bool VeskTracker::IsNearSaturated(const OriIMUData& imu, int hand) const {
  const int h = hand - 1;
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(imu.gyro[i]) > std::fabs(near_saturation_limits_[3 * h + i])) return true;
    if (std::fabs(imu.accel[i]) > std::fabs(near_saturation_limits_[6 + 3 * h + i])) return true;
  }
  return false;
}

// The extrinsic is multiplied on the right because it is given in the body frame. The result comes
// back with w at index 3 and is reordered to the x, y, z, w layout of Vesk_Pose.
void VeskTracker::GripPose(float out[7], const float pose[7], int hand) const {
  const QuatTransformation T = Pose7ToTransformation(pose) * grip_extrinsics_[hand - 1];
  const PoseVec7 v = TransformationToPoseVec7(T);
  out[0] = v[0];
  out[1] = v[1];
  out[2] = v[2];
  out[3] = v[4];
  out[4] = v[5];
  out[5] = v[6];
  out[6] = v[3];
}

// Call this after out.bodyPose, out.time and out.hand are filled: it stores a copy for the other
// hand to use and takes the rotation for the angular velocity from bodyPose.
void VeskTracker::UpdatePoseHistory(Vesk_Pose& out, const ImuSample& sample) {
  std::deque<Vesk_Pose>& history = pose_histories_[out.hand - 1];
  // A gap of more than 100 ms makes the stored poses too old to place the other hand from.
  if (!history.empty() && out.time - history.back().time > kPoseHistoryGapMs) history.clear();
  history.push_back(out);
  while (history.size() > 2) history.pop_front();
  // Eigen's constructor takes w first. The rotation turns the bias-corrected gyro rates from the
  // body frame into the world frame.
  const Eigen::Quaterniond q(out.bodyPose[6], out.bodyPose[3], out.bodyPose[4], out.bodyPose[5]);
  const Eigen::Vector3d w =
      q.normalized() * Eigen::Vector3d(sample.gyro[0], sample.gyro[1], sample.gyro[2]);
  out.angularVelocity.assign({float(w.x()), float(w.y()), float(w.z())});
}

// Places a hand from the other hand's latest body pose and the relation between the two. Only the
// position in pose is replaced, the orientation stays, and on false pose is untouched.
bool VeskTracker::TwoHandPosition(int hand, float pose[7]) {
  QuatTransformation relation;
  if (!identification_->HandsRelation(&relation)) return false;
  const int other = hand == 1 ? 2 : 1;
  const int32_t s = status_[other - 1].load();
  if ((s != TrackTracking && s != TrackCoasting) || pose_histories_[other - 1].empty())
    return false;
  // The relation is the pose of hand 2 seen from hand 1, so hand 2 uses it as it is and hand 1
  // needs the inverse.
  const QuatTransformation R = hand == 1 ? relation.Inverse() : relation;
  const QuatTransformation T = Pose7ToTransformation(pose_histories_[other - 1].back().bodyPose);
  const Eigen::Vector3d p = (T * R).Position();
  pose[0] = float(p.x());
  pose[1] = float(p.y());
  pose[2] = float(p.z());
  return true;
}

// Expects a sample that calib_Imu has already filled. Each accepted sample feeds the pose filter;
// after that the gap check, the history length and the status word decide how far it goes. The
// held pose carries the last output from one call to the next.
int VeskTracker::OnImuFrame(Vesk_Pose& out, const Pose6DOF& head, const OriIMUData& imu) {
  TICTOC::tictoc::GetInstance().tic(TICTOC::kStageOnImuFrameUpdate);
  const auto stop = TICTOC::TocOnExit(TICTOC::kStageOnImuFrameUpdate);
  if (imu.hand == 0) return 0;
  if (imu.hand != 1 && imu.hand != 2) {
    if (Throttle(rejected_samples_)) {
      EngineLog("%s warn:IMU sample of hand %d dropped (%llu so far)\n", kTag, int(imu.hand),
                (unsigned long long)rejected_samples_);
    }
    return 0;
  }
  const int h = imu.hand - 1;
  bool finite = true;
  for (int i = 0; i < 3; ++i)
    finite = finite && std::isfinite(imu.gyro[i]) && std::isfinite(imu.accel[i]);
  // Times must strictly increase per hand, so duplicates are dropped, as is a first sample at time
  // 0. Values that are not finite must stop here, before they enter the filter and the orientation
  // estimator.
  if (imu.time <= last_sample_time_[h] || !finite) {
    if (Throttle(rejected_samples_)) {
      EngineLog("%s warn:IMU sample of hand %d at %llu ns dropped: %s (%llu so far)\n", kTag,
                int(imu.hand), (unsigned long long)imu.time,
                finite ? "time not after the previous sample" : "value not finite",
                (unsigned long long)rejected_samples_);
    }
    return 0;
  }
  last_sample_time_[h] = imu.time;

  const double t = orvel::platform::EngineMsFromNs(imu.time);
  // Pushed before the early returns, so the filter also gets the samples that end in codes 1, 2
  // and 4. These values do not have the estimator's bias removed.
  filters_[h]->PushImu(imu);

  const float gyroIn[3] = {float(imu.gyro[0]), float(imu.gyro[1]), float(imu.gyro[2])};
  const float n = Norm3(gyroIn);
  // Stillness has hysteresis. It takes 250 samples in a row at or below 0.025 rad/s to set it, and
  // five at 0.04 or more, with none at or below 0.025 among them, to clear it. A rate of 0.03
  // restarts the still count but leaves the moving count alone.
  if (n <= 0.025f) {
    moving_counters_[h] = 0;
    if (++still_counters_[h] > 249) still_[h] = true;
  } else {
    still_counters_[h] = 0;
    if (n >= 0.04f && ++moving_counters_[h] > 4) still_[h] = false;
  }
  // Stillness counts only from TrackTracking upwards. The still counter keeps running, so a hand
  // at rest can become still on its first tracked sample.
  if (status_[h].load() <= TrackSearching) still_[h] = false;

  out.time = t;
  out.hand = imu.hand;

  ImuSample newest;
  // The history is empty at the start and whenever either road has cleared it; the hand then has
  // to collect a full history again.
  if (!samples_[h].Newest(&newest)) {
    status_[h].store(TrackImuOnly);
  } else if (t - newest.time > kSampleGapLimitMs) {
    estimators_[h]->Reset();
    status_[h].store(TrackSearching);
    samples_[h].Clear();
    out.status = status_[h].load();
    still_[h] = false;
    still_counters_[h] = moving_counters_[h] = 0;
    return 1;
  }
  // The camera road adds one to this counter per frame, so it holds the number of frames since the
  // last sample that got this far.
  imu_miss_[h].store(0);

  float accel[3] = {float(imu.accel[0]), float(imu.accel[1]), float(imu.accel[2])};
  float gyro[3] = {gyroIn[0], gyroIn[1], gyroIn[2]};
  estimators_[h]->Update(Eigen::Vector3d(accel[0], accel[1], accel[2]),
                         Eigen::Vector3d(gyro[0], gyro[1], gyro[2]), imu.time);
  // Only the local gyro copy is corrected. The stored frames and samples use it, while the
  // saturation checks below still look at the uncorrected imu.
  if (estimators_[h]->BiasValid()) {
    const Eigen::Vector3d& b = estimators_[h]->Bias();
    for (int i = 0; i < 3; ++i) gyro[i] = float(double(gyro[i]) - b[i]);
  }

  ImuFrame frame;
  frame.hand = imu.hand;
  frame.time = t;
  frame.referenceTime = -1.0;
  for (int i = 0; i < 3; ++i) {
    frame.accel[i] = accel[i];
    frame.gyro[i] = gyro[i];
  }
  const Eigen::Quaterniond& att = estimators_[h]->Attitude();
  // The estimator supplies orientation only, so the position stays zero.
  frame.poseB = {0, 0, 0, float(att.x()), float(att.y()), float(att.z()), float(att.w())};
  frame.poseC = HeadPose7(head);
  frames_[h].PushBounded(frame, kFrameHistoryLength);

  ImuSample sample;
  sample.time = sample.timeAgain = t;
  for (int i = 0; i < 3; ++i) {
    sample.accel[i] = accel[i];
    sample.gyro[i] = gyro[i];
  }
  // The returned size includes this sample: the first 74 give code 2 and the 75th goes on.
  const size_t count = samples_[h].PushBounded(sample, kSampleHistoryLength);
  if (count < size_t(kSampleHistoryLength)) {
    out.status = status_[h].load();
    return 2;
  }

  if (IsSaturated(imu, imu.hand)) {
    saturation_times_[h] = t;
    saturated_[h].store(true);
  }
  if (IsNearSaturated(imu, imu.hand)) near_saturation_times_[h].store(t);
  HandFrameResult newestResult;
  // The flag is cleared only by a camera result newer than the last saturated sample. After
  // saturation at 2000 ms, a result from 1990 ms keeps it and one from 2010 ms clears it.
  if (results_[h].Newest(&newestResult) && newestResult.time > saturation_times_[h]) {
    saturated_[h].store(false);
  }

  // The camera road can change the word at any moment, so one reading is used for the rest of this
  // call.
  int32_t status = status_[h].load();
  if (status == TrackImuOnly && count == size_t(kSampleHistoryLength)) {
    status_[h].store(TrackSearching);
    status = TrackSearching;
  }
  if (status <= TrackSearching) {
    out.status = status;
    return 4;
  }

  float* held = held_pose_[h];
  float* heldVelocity = held_velocity_[h];
  const bool still = still_[h];
  // The caller owns out and may hand in a vector of another length; the code below writes three
  // elements by index.
  out.velocity.resize(3);

  if (status == TrackLost) {
    TICTOC::tictoc::GetInstance().tic(TICTOC::kStageImuPredict);
    kalman::FilterPose p;
    std::copy(held, held + 3, p.position);
    std::copy(held + 3, held + 7, p.orientation);
    filters_[h]->Update(head, p, saturated_[h].load(), still);
    TICTOC::tictoc::GetInstance().toc(TICTOC::kStageImuPredict);
    float pose[7] = {p.position[0],    p.position[1],    p.position[2],   p.orientation[0],
                     p.orientation[1], p.orientation[2], p.orientation[3]};
    bool fromOther = false;
    // The other hand is used only when the filter's own state allows it and the hand is moving; a
    // still hand keeps its held pose.
    if (!filters_[h]->NearHead() && !still && filters_[h]->FallbackMode() != 3) {
      fromOther = TwoHandPosition(imu.hand, pose);
    }
    // Velocity is the step from the held pose over a fixed 4 ms: 2 mm gives 0.5 m/s. It has to be
    // computed before held is overwritten below.
    for (int i = 0; i < 3; ++i) out.velocity[i] = (pose[i] - held[i]) / 0.004f;
    if (still) std::fill(out.velocity.begin(), out.velocity.end(), 0.0f);
    if (still && !fromOther) {
      std::copy(held, held + 7, pose);
      std::fill(heldVelocity, heldVelocity + 3, 0.0f);
    } else {
      std::copy(pose, pose + 7, held);
      std::copy(out.velocity.begin(), out.velocity.end(), heldVelocity);
    }
    GripPose(out.gripPose, pose, imu.hand);
    std::copy(pose, pose + 7, out.bodyPose);
    out.status = status;
    UpdatePoseHistory(out, sample);
    return 3;
  }

  // Tracked or coasting: filter step.
  kalman::FilterPose p;
  // Only a tracked hand uses camera results. A coasting one gets an empty list and takes the IMU
  // branch.
  const std::vector<HandFrameResult> queued =
      status == TrackTracking ? results_[h].Snapshot() : std::vector<HandFrameResult>{};
  if (!queued.empty()) {
    // Predict receives the previous position as a copy, and reads and writes the velocity through
    // a local array, so held is not changed until the final pose is known.
    const float previous[3] = {held[0], held[1], held[2]};
    float velocity[3] = {heldVelocity[0], heldVelocity[1], heldVelocity[2]};
    filters_[h]->Predict(queued, head, p, still, previous, velocity);
    out.velocity.assign(velocity, velocity + 3);
  } else {
    std::copy(held, held + 3, p.position);
    std::copy(held + 3, held + 7, p.orientation);
    p.anchored = 0;
    filters_[h]->Update(head, p, saturated_[h].load(), still);
    // Cleared again after Update so that a tracked hand without results always counts as
    // unanchored and turns to coasting just below.
    p.anchored = 0;
  }
  if (p.anchored == 0 && status == TrackTracking) {
    status = TrackCoasting;
    status_[h].store(TrackCoasting);
  }
  // Velocity from Predict is kept only while the hand stays tracked. This also covers a hand that
  // has just been turned to coasting.
  if (status != TrackTracking) {
    for (int i = 0; i < 3; ++i) out.velocity[i] = (p.position[i] - held[i]) / 0.004f;
  }
  float pose[7] = {p.position[0],    p.position[1],    p.position[2],   p.orientation[0],
                   p.orientation[1], p.orientation[2], p.orientation[3]};
  auto& accumulator = still_accumulators_[h];
  // A still hand reports the mean of up to 600 recent positions and keeps its held orientation,
  // which suppresses jitter. Positions 0.100 and 0.102 on an axis give 0.101. The mean becomes the
  // held pose, so the next step starts from it; the first moving sample empties the list.
  if (still) {
    accumulator.push_back({pose[0], pose[1], pose[2], held[3], held[4], held[5], held[6]});
    if (accumulator.size() > still_accumulator_length_) accumulator.erase(accumulator.begin());
    double sum[3] = {0, 0, 0};
    for (const auto& e : accumulator) {
      for (int i = 0; i < 3; ++i) sum[i] += e[i];
    }
    for (int i = 0; i < 3; ++i) pose[i] = float(sum[i] / double(accumulator.size()));
    std::copy(held + 3, held + 7, pose + 3);
    std::copy(pose, pose + 7, held);
    std::fill(heldVelocity, heldVelocity + 3, 0.0f);
    std::fill(out.velocity.begin(), out.velocity.end(), 0.0f);
  } else {
    accumulator.clear();
    std::copy(pose, pose + 7, held);
    std::copy(out.velocity.begin(), out.velocity.end(), heldVelocity);
  }
  std::copy(pose, pose + 7, out.bodyPose);
  if (std::isnan(pose[0]) || std::isnan(pose[1]) || std::isnan(pose[2]))
    std::printf("pos is nan\n");
  out.status = status;
  GripPose(out.gripPose, pose, imu.hand);
  UpdatePoseHistory(out, sample);
  return 5;
}

// The slot count and the format of every image must match, blank placeholders included. Refused
// frames are logged once and then one in 100.
bool VeskTracker::ImageUsable(const OriImageData& image) {
  bool ok = image.images.size() == size_t(kCameraSlots);
  for (const cv::Mat& m : image.images) {
    ok = ok && m.type() == CV_8UC1 && m.cols == kCameraWidth && m.rows == kCameraHeight;
  }
  if (!ok && Throttle(rejected_images_, 100)) {
    // An empty image stands in when the list is empty, so the log line can read its size and type.
    const cv::Mat first = image.images.empty() ? cv::Mat() : image.images[0];
    EngineLog("%s warn:camera frame dropped: %zu images, first %dx%d type %d (%llu so far)\n", kTag,
              image.images.size(), first.cols, first.rows, first.type(),
              (unsigned long long)rejected_images_);
  }
  return ok;
}

// The filter's measurement is position, velocity, then the quaternion with w first. Missing
// velocity components stay zero.
void VeskTracker::PushToFilter(int h, const Pose7& pose, const std::vector<float>& velocity) {
  float m[10] = {pose[0], pose[1], pose[2], 0, 0, 0, pose[6], pose[3], pose[4], pose[5]};
  for (size_t i = 0; i < 3 && i < velocity.size(); ++i) m[3 + i] = velocity[i];
  filters_[h]->PushMeasurement(m);
}

// Requires at least two IMU samples strictly between the previous camera frame and this one. With
// frames at 1000 and 1033 ms, samples at 1000, 1010 and 1020 count as two and pass.
void VeskTracker::CheckImuWindow(int hand, double t, const std::vector<ImuFrame>& frames) {
  const int h = hand - 1;
  if (status_[h].load() < TrackSearching || frames.empty()) return;
  if (!(t < 0)) {
    int between = 0;
    for (const ImuFrame& f : frames) {
      if (f.time > last_camera_time_[h] && f.time < t) ++between;
    }
    if (between < 2) {
      status_[h].store(TrackImuOnly);
      // Clearing is what makes the demotion last: with a full history, the next IMU sample would
      // lift the hand straight back to TrackSearching.
      samples_[h].Clear();
    }
  }
  last_camera_time_[h] = t;
}

// Starts or restarts tracking from a result scoring at least 0.6. Results from before are dropped,
// so the filter is not fed poses from an earlier track.
void VeskTracker::InitCheck(int hand, const HandFrameResult& r) {
  const int h = hand - 1;
  if (r.score < init_score_) return;
  PushToFilter(h, r.trackedPose, r.velocity);
  status_[h].store(TrackTracking);
  results_[h].Clear();
  results_[h].Push(r);
}

// Moves a tracked hand between tracking, coasting and lost. Without saturation, a tracked hand
// scoring 0.05 starts to coast; a second 0.05 raises the miss count to 1, over the limit of 0, and
// the hand is lost. A score of 0.1 or more brings a coasting hand back to tracking.
void VeskTracker::TrackCheck(int hand, const HandFrameResult& r) {
  const int h = hand - 1;
  if (r.score < lost_score_ && results_[h].Size() == 1) {
    status_[h].store(TrackLost);
    results_[h].Clear();
  }
  if (status_[h].load() == TrackCoasting) {
    if (r.score < coasting_score_) {
      if (coasting_miss_[h].fetch_add(1) + 1 > coasting_miss_limit_) {
        status_[h].store(TrackLost);
        results_[h].Clear();
        coasting_miss_[h].store(0);
        // Without this return the weak-score branch below could set the hand back to coasting.
        return;
      }
    } else {
      status_[h].store(TrackTracking);
      coasting_miss_[h].store(0);
    }
  } else {
    coasting_miss_[h].store(0);
  }
  if (r.score < lost_score_) {
    // After saturation the IMU data cannot carry the hand through a gap, so coasting is skipped.
    if (saturated_[h].load()) {
      status_[h].store(TrackLost);
      results_[h].Clear();
    } else {
      status_[h].store(TrackCoasting);
    }
  } else if (!r.lost) {
    results_[h].PushBounded(r, kResultQueueLength);
  }
}

// Checks that IMU data is alive, lets the identifier work on copies of both hands' state, then
// applies its results to the status words, the filters and the result queues that the IMU road
// reads.
void VeskTracker::OnCameraFrame(const Pose6DOF& head, const OriImageData& image) {
  TICTOC::tictoc& timers = TICTOC::tictoc::GetInstance();
  timers.tic(TICTOC::kStageOnCameraFrameUpdate);
  const auto stop = TICTOC::TocOnExit(TICTOC::kStageOnCameraFrameUpdate);
  if (status_[0].load() <= TrackImuOnly && status_[1].load() <= TrackImuOnly) return;
  if (!ImageUsable(image)) return;
  const double t = orvel::platform::EngineMsFromNs(image.time);

  std::vector<HandFrameResult> frames(2);
  std::vector<std::vector<ImuFrame>> imuFrames(2);
  std::vector<int> statuses(2);
  {
    timers.tic(TICTOC::kStagePrepare);
    const auto stopPrepare = TICTOC::TocOnExit(TICTOC::kStagePrepare);
    for (int n = 1; n <= 2; ++n) {
      const int h = n - 1;
      // The third frame in a row without an IMU sample gives 3 > 2 and marks the hand TrackNoImu.
      if (imu_miss_[h].fetch_add(1) + 1 > imu_miss_limit_) {
        status_[h].store(TrackNoImu);
        samples_[h].Clear();
      }
      frames[h] = HandFrameResult(n, t);
      frames[h].headPose = HeadPose7(head);
      imuFrames[h] = frames_[h].Snapshot();
      CheckImuWindow(n, t, imuFrames[h]);
      // Taken after the checks above, which may have lowered the word. The identifier changes this
      // copy, not the engine's own word.
      statuses[h] = status_[h].load();
    }
  }
  if (statuses[0] <= 1 && statuses[1] <= 1) return;
  {
    timers.tic(TICTOC::kStageProcess);
    const auto stopProcess = TICTOC::TocOnExit(TICTOC::kStageProcess);
    identification_->process(frames, t, image.images, imuFrames, statuses);
  }
  timers.tic(TICTOC::kStageCheck);
  const auto stopCheck = TICTOC::TocOnExit(TICTOC::kStageCheck);
  for (int n = 1; n <= 2; ++n) {
    const int h = n - 1;
    HandFrameResult r = frames[h];
    // The identification driver declares a confirmed hand lost in its working copy on the first
    // miss; the engine's own word is still 3 or 4 then. Such a weak result goes through the track
    // check as well, so that the hand coasts and is then lost (its stale results dropped) rather
    // than staying tracked while hidden.
    const int engineStatus = status_[h].load();
    const bool droppedByDriver = statuses[h] == 5 && r.score < lost_score_ &&
                                 (engineStatus == TrackTracking || engineStatus == TrackCoasting);
    // Both checks can run for one result. For a hand dropped by the driver the score is below 0.1,
    // so InitCheck returns at once and TrackCheck decides.
    if (statuses[h] == 2 || statuses[h] == 5 || r.lost) {
      timers.tic(TICTOC::kStageInitCheck);
      InitCheck(n, r);
      timers.toc(TICTOC::kStageInitCheck);
    }
    if (statuses[h] == 3 || statuses[h] == 4 || droppedByDriver) {
      timers.tic(TICTOC::kStageTrackCheck);
      TrackCheck(n, r);
      timers.toc(TICTOC::kStageTrackCheck);
    }
    // Within 500 ms of near saturation, an identification pose with a count of at least 21 is
    // queued in place of the weak tracked pose. The status word is not changed here.
    if (r.identified && r.identificationCount > 20 && r.score < lost_score_ &&
        (statuses[h] == 5 || r.lost) && std::fabs(t - near_saturation_times_[h].load()) < 500.0) {
      r.trackedPose = r.identificationPose;
      // The size is tested before the push: the filter gets the pose as a new measurement only
      // when no earlier result is queued.
      if (results_[h].Size() == 0) PushToFilter(h, r.identificationPose, r.velocity);
      results_[h].PushBounded(r, kResultQueueLength);
    }
  }
  // Runs after both hands are processed and gets the identifier's own frames and statuses; the
  // pose replaced above was in a copy and does not show here.
  identification_->UpdateHandsRelation(frames, statuses);
}

void VeskTracker::ReloadHandFiles(const std::string& left, const std::string& right) {
  const std::string* paths[2] = {&left, &right};
  for (int h = 0; h < 2; ++h) {
    // An empty path skips that hand, so one file can be reloaded alone. A failure is logged and
    // does not stop the other hand from loading.
    if (paths[h]->empty()) continue;
    std::string error;
    if (!calibration_.LoadHandFile(h, *paths[h], error)) {
      EngineLog("%s error:hand file %s not loaded: %s\n", kTag, paths[h]->c_str(), error.c_str());
    }
  }
}

}  // namespace tamo_hand
