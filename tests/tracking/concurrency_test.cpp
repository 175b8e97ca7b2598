// The IMU path and the image path on two threads, as the tracking system runs them: the IMU
// thread updates the IMU and pose filters under the system lock while the image thread reads
// delayed records, displacements and the stillness countdown, and fuses positions; a third
// thread flips the suppression switch. Meant to be run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "orvelhmd_6dof/vslam_imu_filter.h"
#include "orvelhmd_6dof/vslam_pose_filter.h"
#include "tests/tracking/scripted_trajectories.h"
#include "tests/tracking/tracking_test_util.h"

namespace {

using Eigen::Vector3d;

TEST(TrackingThreads, ImuPathAndImagePathRunConcurrently) {
  orvel::test::OscillationTrajectory::Params p;
  p.turnAxis = Vector3d(0.2, 1, 0.1);
  p.turnAmplitude = 0.3;
  p.shift = Vector3d(0.05, -0.03, 0.02);
  p.shiftHz = 2.0;
  p.duration = 10.0;
  const orvel::test::OscillationTrajectory trajectory(p);

  std::ostringstream err;
  VSLAM_ImuFilter imu(err);
  VSLAM_PoseFilter pose;
  std::mutex systemLock;
  std::atomic<bool> imuDone{false};
  std::atomic<int> frames{0};
  const int samples = 3000;

  std::thread imuThread([&] {
    for (int i = 1; i <= samples; ++i) {
      // Halfway, the image path must have started, so that the second half runs beside it
      // however the threads are scheduled.
      if (i == samples / 2) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (frames.load() == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
      }
      const double t = i * 0.001;
      const auto in = orvel::test::InputAt(trajectory, t);
      std::lock_guard<std::mutex> lock(systemLock);
      imu.SetNoiseFactor(i % 500 < 250 ? 1.0 : 3.0);
      imu.Update(0.001, in.a, in.w);
      if (pose.IsInitialized()) {
        const bool stationary = imu.StillnessCountdown() == 0;
        pose.SetMotionState(0, stationary);
        pose.Suppression().SetLevel(imu.Statistics().GetLevel());
        if (!stationary) pose.Propagate(0.001);
      }
      const Eigen::Matrix3d A = imu.GetAttitude();
      const Vector3d position = pose.IsInitialized() ? pose.GetPosition() : Vector3d::Zero();
      EXPECT_TRUE(A.allFinite() && position.allFinite());
    }
    imuDone = true;
  });

  std::thread imageThread([&] {
    double t = 0;
    while (!imuDone) {
      t += 0.033;
      VSLAM_ImuRecord prior;
      {
        std::lock_guard<std::mutex> lock(systemLock);
        prior = imu.GetDelayedState();
      }
      if (imu.StillnessCountdown() == 0) continue;  // read without the lock
      // The tracker asks for displacements while it tracks, without the system lock.
      const Vector3d d = imu.GetDisplacement(0.033);
      EXPECT_TRUE(d.allFinite());
      {
        std::lock_guard<std::mutex> lock(systemLock);
        const VSLAM_ImuRecord D = imu.GetDelayedState();
        pose.SetMotionState(D.motionVariance, D.stationary);
        pose.SetVisualWeight(D.motionQuality);
        pose.Suppression().SetLevel(imu.Statistics().GetLevel());
      }
      pose.BlendVelocity(prior.stationary ? Vector3d::Zero() : d, 0.033);
      const Vector3d fused = pose.Update(trajectory.At(std::fmod(t, 3.0)).p_world_cam);
      {
        std::lock_guard<std::mutex> lock(systemLock);
        imu.UpdateMotionQuality(fused, t);
        if (frames % 10 == 0) imu.CorrectYaw(orvel::test::Turned(Vector3d::UnitY(), 0.01));
      }
      ++frames;
      std::this_thread::yield();
    }
  });

  std::thread settingsThread([&] {
    bool enable = false;
    while (!imuDone) {
      pose.Suppression().SetEnabled(enable);
      enable = !enable;
      std::this_thread::yield();
    }
  });

  imuThread.join();
  imageThread.join();
  settingsThread.join();
  EXPECT_GT(frames.load(), 0);
  EXPECT_EQ(imu.RecordCount(), 100u);
  EXPECT_TRUE(pose.GetPosition().allFinite());
  EXPECT_TRUE(pose.GetCovariance().allFinite());
}

}  // namespace
