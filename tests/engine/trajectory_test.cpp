// The engine on simulated controllers: generator IMU counts through calib_Imu at 250/s, optical
// results at 30/s from the ground truth, IMU-rate poses compared with the truth (error printed);
// and both roads on two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "tests/engine/engine_fixture.h"

namespace {

using namespace engine_test;
using namespace tamo_hand;
using orvel::sim::ControllerMotion;

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kT0 = 1000000 * kMs;

std::unique_ptr<VeskTracker> SimTracker() {
  return std::make_unique<VeskTracker>(kHead, kSimAssets + "/template_left_hand.yaml",
                                       kSimAssets + "/template_right_hand.yaml",
                                       &FakeIdentifier::Create);
}

// The raw record the service builds from one receiver sample, calibrated by the engine.
OriIMUData RawSample(const VeskTracker& t, const ControllerMotion& m, int hand, uint64_t timeNs,
                     uint64_t index) {
  const double s = double(timeNs - kT0) * 1e-9;
  const auto counts = orvel::sim::EncodeImu(m.Imu(hand, s, index));
  OriIMUData imu;
  imu.time = imu.timeCopy = timeNs;
  imu.hand = hand;
  std::copy(counts.gyro, counts.gyro + 3, imu.gyroRaw);
  std::copy(counts.accel, counts.accel + 3, imu.accelRaw);
  t.CalibrateImu(imu);
  return imu;
}

TEST(SimulatedControllers, CountsDecodeThroughTheSimulatorTemplates) {
  auto t = SimTracker();
  ControllerMotion m;
  for (int hand : {1, 2}) {
    for (double s : {0.0, 0.7, 2.3}) {
      const auto exact = m.ExactImu(hand, s);
      const OriIMUData imu = RawSample(*t, m, hand, kT0 + uint64_t(s * 1e9), 0);
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(imu.gyro[i], exact.gyro[i], 0.0005 + 1e-9);  // half a count
        EXPECT_NEAR(imu.accel[i], exact.accel[i], 0.0025 + 1e-9);
      }
    }
  }
  // At rest the specific force is gravity, up (+x in the world), seen in body axes.
  ControllerMotion::Options still;
  still.amplitude = 0;
  const auto r = ControllerMotion(still).ExactImu(1, 1.0);
  const auto s = ControllerMotion(still).Hand(1, 1.0);
  EXPECT_NEAR((s.q_world_body * r.accel - Eigen::Vector3d(9.8, 0, 0)).norm(), 0.0, 1e-12);
  // Angular rate matches the orientation's derivative.
  const auto a = m.Hand(2, 1.0), b = m.Hand(2, 1.0 + 1e-6);
  const Eigen::AngleAxisd d(a.q_world_body.inverse() * b.q_world_body);
  EXPECT_NEAR((d.axis() * d.angle() / 1e-6 - a.omega_body).norm(), 0.0, 1e-4);
}

struct FollowResult {
  double rms = 0, max = 0;
  int samples = 0;
  int tracked = 0;
};

// Runs `seconds` of both roads on one thread, in time order, and measures the published body
// position of hand 1 against the truth after `settle` seconds.
FollowResult Follow(double rate, double seconds, double settle) {
  auto t = SimTracker();
  ControllerMotion::Options o;
  o.rate = rate;
  o.errors.gyroNoise = 0.002;
  o.errors.accelNoise = 0.02;
  o.errors.seed = 7;
  ControllerMotion m(o);
  Fake(*t).script = [&](std::vector<HandFrameResult>& r, double timeMs, std::vector<int>&) {
    for (auto& x : r) {
      const auto s = m.Hand(x.hand, (timeMs - double(kT0) * 1e-6) * 1e-3);
      x.trackedPose = Pose7Of(s);
      x.velocity = {float(s.v_world.x()), float(s.v_world.y()), float(s.v_world.z())};
      x.score = 0.9f;
    }
  };
  FollowResult result;
  double sum = 0;
  uint64_t nextFrame = kT0;
  const uint64_t end = kT0 + uint64_t(seconds * 1e9);
  uint64_t index = 0;
  for (uint64_t now = kT0 + 4 * kMs; now < end; now += 4 * kMs, ++index) {
    const double s = double(now - kT0) * 1e-9;
    const Pose6DOF head = HeadOf(m.Head(s));
    if (now >= nextFrame) {
      t->OnCameraFrame(HeadOf(m.Head(double(nextFrame - kT0) * 1e-9)), Frame(nextFrame));
      nextFrame += 33333333;
    }
    for (int hand : {1, 2}) {
      Vesk_Pose out;
      const int code = t->OnImuFrame(out, head, RawSample(*t, m, hand, now, index));
      if (hand != 1 || s < settle) continue;
      if (code == 5) ++result.tracked;
      const Eigen::Vector3d truth = m.Hand(1, s).p_world;
      const double e =
          (Eigen::Vector3d(out.bodyPose[0], out.bodyPose[1], out.bodyPose[2]) - truth).norm();
      sum += e * e;
      result.max = std::max(result.max, e);
      ++result.samples;
    }
  }
  result.rms = std::sqrt(sum / std::max(1, result.samples));
  return result;
}

TEST(SimulatedControllers, ImuRatePosesFollowSlowAndFastHands) {
  struct Case {
    const char* name;
    double rate, rmsLimit, maxLimit;
  } cases[] = {{"slow", 1.0, 0.01, 0.03}, {"fast", 4.0, 0.03, 0.08}};
  for (const Case& c : cases) {
    const FollowResult r = Follow(c.rate, 6.0, 1.5);
    const double speed = 2 * M_PI * 0.41 * c.rate * 0.12;  // order of the peak hand speed, m/s
    std::printf(
        "[ trajectory ] %s hand (~%.2f m/s): position error rms %.2f mm, max %.2f mm over "
        "%d IMU-rate poses, %d of them tracked\n",
        c.name, speed, r.rms * 1e3, r.max * 1e3, r.samples, r.tracked);
    EXPECT_EQ(r.tracked, r.samples) << c.name;
    EXPECT_LT(r.rms, c.rmsLimit) << c.name;
    EXPECT_LT(r.max, c.maxLimit) << c.name;
  }
}

TEST(SimulatedControllers, BothRoadsOnTwoThreads) {
  auto t = SimTracker();
  ControllerMotion m;
  std::atomic<uint64_t> imuTime{kT0};
  std::atomic<uint64_t> cameraTime{kT0};
  std::atomic<bool> done{false};
  std::atomic<int> frames{0};
  // Scores vary so that hands initialise, coast, get lost and come back; hands are close enough
  // for the hands relation to be set, which the IMU road reads for a lost hand.
  Fake(*t).script = [&](std::vector<HandFrameResult>& r, double timeMs, std::vector<int>&) {
    const int k = frames.load();
    for (auto& x : r) {
      const auto s = m.Hand(1, (timeMs - double(kT0) * 1e-6) * 1e-3);
      x.trackedPose = Pose7Of(s);
      x.trackedPose[1] += x.hand == 2 ? 0.03f : 0.0f;
      x.score = (k % 7 == 3 || k % 7 == 4) ? 0.05f : 0.9f;
      x.identified = k % 11 == 0;
      x.identificationCount = 30;
    }
  };
  std::thread imu([&] {
    uint64_t now = kT0;
    for (uint64_t i = 0; i < 4000; ++i) {
      now += 4 * kMs;
      const Pose6DOF head = HeadOf(m.Head(double(now - kT0) * 1e-9));
      for (int hand : {1, 2}) {
        Vesk_Pose out;
        const int code = t->OnImuFrame(out, head, RawSample(*t, m, hand, now, i));
        EXPECT_GE(code, 1);
        EXPECT_LE(code, 5);
        EXPECT_GE(t->Status(hand), TrackNoImu);
        EXPECT_LE(t->Status(hand), TrackLost);
      }
      imuTime.store(now);
      if (i % 8 == 0) std::this_thread::yield();
      // Both roads run at once, but the samples never run more than a few frames ahead of the
      // camera, however the two threads are scheduled on a busy machine.
      while (now > cameraTime.load() + 3 * 33333333) std::this_thread::yield();
    }
    done.store(true);
  });
  std::thread camera([&] {
    uint64_t last = kT0;
    while (!done.load()) {
      const uint64_t now = imuTime.load();
      if (now >= last + 33333333) {
        t->OnCameraFrame(Pose6DOF{}, Frame(now));
        last = now;
        frames.fetch_add(1);
        cameraTime.store(now);
      } else {
        std::this_thread::yield();
      }
    }
  });
  imu.join();
  camera.join();
  EXPECT_GT(frames.load(), 10);
  EXPECT_GT(Fake(*t).calls, 0);
}

}  // namespace
