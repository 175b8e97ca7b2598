// The run's IMU, stereo camera and head-tracking threads end to end on the real runtime library
// and head tracking, fed by the simulated headset playing "room-slow" (HID samples and rendered
// stereo frames from one ground truth on one clock): the published head pose against the ground
// truth after an SE(3) alignment, and the run ended by an unplug.
#include <gtest/gtest.h>
#include <unistd.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "camera/camera_api.h"
#include "device_api.h"
#include "lumoralinkserver/head_threads.h"
#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/imu_compute_thread.h"
#include "lumoralinkserver/main_system.h"
#include "lumoralinkserver/request_loop.h"
#include "lumoralinkserver/server_log.h"
#include "orvelhmd_6dof/vslam_api.h"
#include "orvelhmd_setting.h"
#include "platform/clock.h"
#include "shared_hmd_data_bus.h"
#include "shm_accessor_api.h"
#include "sim/camera_device.h"
#include "sim/fake_sysfs.h"
#include "sim/hid_device.h"
#include "sim/imu_model.h"
#include "sim/sequence_generator.h"
#include "sim/stereo_renderer.h"
#include "tests/common/test_env.h"

using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;
namespace srv = orvel::server;

namespace {

// Seconds of room-slow played.
constexpr double kPlaySeconds = 12.0;
// The simulated camera renders its frames in real time, and on a loaded machine it delivers far
// fewer head-tracking pairs than the 30 a second head tracking is made for; the error grows as
// the pairs thin out. Measured in over 30 runs on a machine at load 11 to 40 on 8 cores, over a
// head motion of 0.18 m RMS about its mean (what a pose standing still scores):
//   7.5 to 16.9 pairs/s: 0.030 to 0.058 m     5.0 to 5.7 pairs/s: 0.061 to 0.091 m
//   6.1 to 6.7 pairs/s:  0.048 to 0.081 m     4.0 to 4.7 pairs/s: 0.070 to 0.12 m
//                                             3.0 to 3.4 pairs/s: 0.071 to 0.23 m
// The bound holds from kMinPairsPerSecond on, with half as much again as the worst figure
// measured there; with fewer pairs the figures are printed only.
constexpr double kMinPairsPerSecond = 6.0;
constexpr double kRmseBoundM = 0.12;

// Tracking keeps up with the images only at full speed: under a sanitizer (several times slower)
// the run is checked for its poses and its end, and the error is printed only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kFullSpeed = false;
#else
constexpr bool kFullSpeed = true;
#endif

struct PoseSample {
  double t;  // trajectory time, s
  Eigen::Vector3d published;
  bool tracked;
};

}  // namespace

TEST(HeadTrackingRun, RoomSlowPublishedPoseFollowsTheHeadAndAnUnplugEndsTheRun) {
  const std::string dir = orvel::test::MakeTempSubdir("run");
  ASSERT_EQ(chdir(dir.c_str()), 0);
  orvel::sim::FakeSysfs sysfs(dir + "/sysfs");
  setenv("ORVEL_SYSFS_ROOT", sysfs.Root().c_str(), 1);
  orvel::sim::SimContext context{dir, sysfs};
  srv::SetServerLogFilePath(dir + "/server.log");

  orvel::sim::GeneratorOptions options;
  options.maxDurationS = kPlaySeconds;
  options.perfectImu = true;  // the run's figures, without the IMU's errors
  std::string error;
  auto sequence = orvel::sim::SequenceGenerator::Create("room-slow", options, &error);
  ASSERT_TRUE(sequence) << error;
  ASSERT_TRUE(sequence->Rig().WriteCalibration(dir, &error)) << error;
  // The rig's calibration, as a camera open reads it (again: this process may have read other
  // settings before).
  ASSERT_TRUE(GlobalOrvelHMDSetting().ReadConfig(true));

  const int64_t startNs = orvel::platform::MonotonicNowNs();
  orvel::sim::SimHidDevice::Options hidOptions;
  hidOptions.epochNs = startNs;
  hidOptions.motion =
      orvel::sim::TrajectoryHidMotion(sequence->Sequence().trajectory, 0, sequence->ImuErrors());
  orvel::sim::SimHidDevice hid(hidOptions);
  ASSERT_TRUE(hid.Start(context, &error)) << error;
  orvel::sim::SimCameraDevice::Options cameraOptions;
  cameraOptions.stereoSource = std::make_shared<orvel::sim::RenderedStereoSource>(
      sequence->Renderer(), sequence->Sequence(), startNs);
  orvel::sim::SimCameraDevice camera(cameraOptions);
  ASSERT_TRUE(camera.Start(context, &error)) << error;

  ASSERT_EQ(olSHMReaderOpen(true), 1);
  SharedHMDDataBus* bus = olSHMReader_GetInstance();
  sShmOpenVRDriver* record = bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver));
  std::memset(record, 0, sizeof *record);
  AtomicStore(record->runState, uint8_t(kRunStateSteamVR));
  srv::hmdPresent.store(1);
  srv::wornState.store(1);
  srv::imuCalibrationTables = {};
  srv::SetHmdSettings(srv::HmdSettings{});

  ASSERT_EQ(olHIDOpen(2), 1);
  ASSERT_EQ(bxOpen(0, 0), 1);
  ASSERT_EQ(bxVideoTransfer(1), 0);  // the stream the VR system thread starts in SteamVR mode
  std::vector<std::thread> threads;
  threads.emplace_back(srv::IMUComputeThread, record);
  threads.emplace_back(srv::StereoCameraComputeThread, record);
  threads.emplace_back(srv::VSLAMComputeThread, record);

  const std::shared_ptr<const orvel::sim::Trajectory> truth = sequence->Sequence().trajectory;
  std::vector<PoseSample> samples;
  for (;;) {
    usleep(20000);
    float pose[12];
    uint64_t timeUs = 0;
    if (bus->Mutex(100)) {
      std::memcpy(pose, record->headPose, sizeof pose);
      timeUs = record->headPoseTime;
      bus->MutexRelease();
    }
    const double t = (static_cast<int64_t>(timeUs) * 1000 - startNs) * 1e-9;
    if (timeUs != 0 && t > 0.5)
      samples.push_back(
          {t, Eigen::Vector3d(pose[3], pose[7], pose[11]), olVSLAM_ValidateTrackinQuality()});
    if ((orvel::platform::MonotonicNowNs() - startNs) * 1e-9 > kPlaySeconds) break;
  }

  const double pairsPerSecond = camera.FramesSent() / 2.0 / kPlaySeconds;

  // The headset is unplugged: the reader is closed and the device watcher clears the presence.
  hid.Unplug();
  srv::hmdPresent.store(0);
  EXPECT_TRUE(
      orvel::test::WaitFor([&] { return AtomicLoad(record->runState) == kRunStateStopped; }, 5000));
  AtomicStore(record->runState, uint8_t(kRunStateStopped));
  for (auto& t : threads) t.join();
  bxClose();
  olHIDClose();
  camera.Stop();
  hid.Stop();
  olSHMReaderClose();
  srv::SetServerLogFilePath("");
  unsetenv("ORVEL_SYSFS_ROOT");

  ASSERT_GT(samples.size(), 100u);
  Eigen::Matrix3Xd gt(3, samples.size()), est(3, samples.size());
  int tracked = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    gt.col(static_cast<Eigen::Index>(i)) = truth->At(samples[i].t).p_world_cam;
    est.col(static_cast<Eigen::Index>(i)) = samples[i].published;
    tracked += samples[i].tracked;
  }
  // Published = T * ground truth, rotation and translation only (the published frame, the
  // user-height offset and head tracking's own origin).
  const Eigen::Matrix4d T = Eigen::umeyama(gt, est, false);
  const Eigen::Matrix3Xd aligned =
      (T.topLeftCorner<3, 3>() * gt).colwise() + T.topRightCorner<3, 1>();
  const double rmse = std::sqrt((aligned - est).colwise().squaredNorm().mean());
  const double spread =
      std::sqrt((gt.colwise() - gt.rowwise().mean()).colwise().squaredNorm().mean());
  std::printf(
      "room-slow %.1f s: %zu published poses, RMSE %.4f m after SE(3) alignment "
      "(head motion spread %.4f m), tracked %.1f %%, %.1f head-tracking pairs/s\n",
      kPlaySeconds, samples.size(), rmse, spread, 100.0 * tracked / samples.size(), pairsPerSecond);
  if (kFullSpeed && pairsPerSecond >= kMinPairsPerSecond) {
    EXPECT_LT(rmse, kRmseBoundM);
  } else {
    std::printf("error not checked: %.1f pairs/s (the bound holds from %.1f on)\n", pairsPerSecond,
                kMinPairsPerSecond);
  }
}
