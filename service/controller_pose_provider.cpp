// Engine bridge of the service: calibration checks and engine start, camera frames and IMU
// samples to the engine with the aligned head pose, pose records for the shared memory.
#include "service/controller_pose_provider.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>

#include "core/vesk_api.h"
#include "platform/clock.h"
#include "platform/time_units.h"
#include "service_common/async_logger.h"
#include "service_common/service_utils.h"

namespace tamo {
namespace {

// Feeds head poses, camera frames and IMU samples to the tracking engine and keeps the newest
// fused pose of each hand. PushHeadPose fills history_; OnImage and OnImu look up the head pose
// for their own time there and hand it to the engine with their data. OnImu turns the engine's
// answer into a record stored under pose_mutex_, and GetPose copies that record out. Initialize
// comes first, as OnImu yields no pose without a running engine.
constexpr const char* kTag = "ctrl_pro";

tamo_hand::Pose6DOF HeadOf(const HeadPoseSample& s) {
  tamo_hand::Pose6DOF p;
  std::memcpy(p.position, s.position, sizeof(p.position));
  std::memcpy(p.orientation, s.orientation, sizeof(p.orientation));
  return p;
}

}  // namespace

bool ControllerPoseProvider::Initialize(const char* headPath) {
  // After a success, later calls return at once without looking at headPath; after a failure the
  // flag stays false, so the start can be tried again.
  if (initialized_) return true;
  LogPrintf("%s debug:ControllerPoseProvider::Initialize called,version=%s-%s\n\n", kTag, __DATE__,
            __TIME__);
  SetLogFunction(&LogPrintf);
  if (headPath == nullptr || !FileExists(headPath)) {
    LogPrintf("%s error:File access exception\n", kTag);
    return false;
  }
  std::string templates[2];
  const char* names[2] = {"/template_left_hand.yaml", "/template_right_hand.yaml"};
  // The templates are looked for in the working directory, not beside headPath.
  for (int i = 0; i < 2; ++i) {
    templates[i] = CurrentDirectory() + names[i];
    if (!FileExists(templates[i])) {
      LogPrintf("%s error:File access exception, path = %s\n", kTag, templates[i].c_str());
      return false;
    }
  }
  // An exception leaves the -1 in place, so it takes the same failure exit as a non-zero result.
  int result = -1;
  try {
    result = vesk_Init(headPath, templates[0], templates[1]);
  } catch (const std::exception& e) {
    // The engine reports a calibration it cannot read only by exception.
    LogPrintf("%s error:%s\n", kTag, e.what());
  } catch (...) {
    LogPrintf("%s error:%s\n", kTag, "unknown exception");
  }
  if (result != 0) {
    LogPrintf("%s error:vesk_Init failed\n", kTag);
    return false;
  }
  initialized_ = true;
  return true;
}

void ControllerPoseProvider::OnImage(const uint8_t* pixels, uint64_t exposureStartNs,
                                     uint32_t exposureNs, uint32_t width, uint32_t height) {
  const int64_t start = orvel::platform::MonotonicNowNs();
  // The frame holds two camera images side by side, so its width must divide evenly: 960x640 gives
  // two of 480x640.
  if (pixels == nullptr || width < 2 || height == 0 || width % 2 != 0) {
    // The post-increment logs the 1st, 101st, 201st bad frame and so on, which keeps a steady
    // fault from flooding the log.
    if (bad_image_count_++ % 100 == 0) {
      LogPrintf("%s warn:image %ux%u cannot be split into two cameras, dropped\n", kTag,
                unsigned(width), unsigned(height));
    }
    return;
  }
  // The frame is dated to the middle of its exposure: a start of 1000000 ns with 4000 ns of
  // exposure gives 1002000 ns.
  const uint64_t imageTime = exposureStartNs + exposureNs / 2;
  const int half = int(width / 2);
  // Views into the caller's pixels: nothing is copied.
  const cv::Mat whole(int(height), int(width), CV_8UC1, const_cast<uint8_t*>(pixels));
  // Reallocated only when the frame size changes; both placeholder entries share these black
  // pixels.
  if (blank_.rows != int(height) || blank_.cols != half)
    blank_ = cv::Mat::zeros(int(height), half, CV_8UC1);
  tamo_hand::OriImageData image;
  image.time = imageTime;
  image.reserved = 0;
  // Four entries, as many as head.yaml lists cameras: left half, right half, then the black image
  // twice.
  image.images = {whole(cv::Rect(0, 0, half, int(height))),
                  whole(cv::Rect(half, 0, half, int(height))), blank_, blank_};
  HeadPoseSample head;
  history_.LookupForImage(imageTime, &head);
  const int64_t algoStart = orvel::platform::MonotonicNowNs();
  OnCameraFrame_Update(HeadOf(head), image);
  const int left = getStatus(1), right = getStatus(2);
  const int64_t end = orvel::platform::MonotonicNowNs();
  // The limit is 51 ms for the whole call; algoStart lets the message show the engine's share of
  // it separately.
  if (end - start >= 51000000) {
    LogPrintf(
        "%s warn:IMAGE cost time too high,%lu ms! image algo cost=%lu ms, "
        "l_status=%d,r_status=%d\n\n",
        kTag, (unsigned long)((end - start) / 1000000),
        (unsigned long)((end - algoStart) / 1000000), left, right);
  }
}

bool ControllerPoseProvider::OnImu(const TvrHandImuRawData& sample) {
  if (sample.hand != 1 && sample.hand != 2) return false;
  tamo_hand::Vesk_Pose pose;
  pose.hand = sample.hand;
  // The engine's pose time is in its own millisecond form, while imu.time keeps nanoseconds; the
  // record's time is converted back below.
  pose.time = orvel::platform::EngineMsFromNs(sample.timestampNs);
  pose.status = 2;
  HeadPoseSample head;
  history_.LookupForImu(sample.timestampNs, &head);

  tamo_hand::OriIMUData imu;
  imu.time = imu.timeCopy = sample.timestampNs;
  imu.hand = sample.hand;
  imu.calibrated = 0;
  // The sample is packed: its triplets are copied out rather than pointed at.
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&sample);
  std::memcpy(imu.gyroRaw, raw + offsetof(TvrHandImuRawData, gyro), sizeof(imu.gyroRaw));
  std::memcpy(imu.accelRaw, raw + offsetof(TvrHandImuRawData, accel), sizeof(imu.accelRaw));
  // Must precede the update and the record, which takes imu.accel and imu.gyro, fields this method
  // does not set itself.
  calib_Imu(imu);
  // 0: the engine did nothing with the sample (none running, or the sample refused), so pose
  // still holds the caller's values and no record can be made of it.
  if (OnIMUFrame_Update(pose, HeadOf(head), imu) == 0) return false;
  if (std::isnan(pose.gripPose[0]) || std::isnan(pose.gripPose[1]) ||
      std::isnan(pose.gripPose[2])) {
    LogPrintf("%s error:pos is nan\n", kTag);
    return false;
  }
  ServiceHandPose record{};
  record.timeNs = orvel::platform::NsFromEngineMs(pose.time);
  record.hand = sample.hand == 1 ? 1 : 2;
  std::memcpy(record.position, pose.gripPose, sizeof(record.position));
  // gripPose holds three position values followed by the orientation, hence the offset of 3.
  std::memcpy(record.orientation, pose.gripPose + 3, sizeof(record.orientation));
  for (int i = 0; i < 3; ++i) {
    record.acceleration[i] = float(imu.accel[i]);
    record.angularRate[i] = float(imu.gyro[i]);
    // The engine's velocity vectors may hold fewer than three values; missing components become 0.
    record.velocity[i] = i < int(pose.velocity.size()) ? pose.velocity[i] : 0.0f;
    record.angularVelocity[i] =
        i < int(pose.angularVelocity.size()) ? pose.angularVelocity[i] : 0.0f;
  }
  record.trackStatus = pose.status;
  // Locked only for the store, so GetPose never waits for the engine's computation.
  std::lock_guard<std::mutex> lock(pose_mutex_);
  poses_[record.hand - 1] = record;
  have_pose_[record.hand - 1] = true;
  return true;
}

bool ControllerPoseProvider::GetPose(int32_t hand, ServiceHandPose* out) {
  if (hand != 1 && hand != 2) return false;
  std::lock_guard<std::mutex> lock(pose_mutex_);
  // Before the hand's first record, `out` is left untouched.
  if (!have_pose_[hand - 1]) return false;
  *out = poses_[hand - 1];
  return true;
}

// Expects values already in the engine's axes, with acceleration in m/s^2, as HeadPosePass
// prepares them.
void ControllerPoseProvider::PushHeadPose(const float position[3], const float quaternion[4],
                                          const float accel[3], const float gyro[3],
                                          uint64_t timeNs) {
  HeadPoseSample s;
  std::memcpy(s.position, position, sizeof(s.position));
  std::memcpy(s.orientation, quaternion, sizeof(s.orientation));
  std::memcpy(s.acceleration, accel, sizeof(s.acceleration));
  std::memcpy(s.angularRate, gyro, sizeof(s.angularRate));
  s.marker = 1.0f;
  s.timeNs = timeNs;
  history_.Push(s);
}

}  // namespace tamo
