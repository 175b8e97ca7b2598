// The simulated headset IMU: axis and unit conventions, sensor errors, and its samples carried by
// the simulated HID stream into the reader and on into the IMU filter.
#include "sim/imu_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <sstream>
#include <vector>

#include "hid/hmd_hid_reader.h"
#include "sim/fake_sysfs.h"
#include "sim/hid_device.h"
#include "tests/common/test_env.h"
#include "tests/tracking/scripted_trajectories.h"
#include "tests/tracking/tracking_test_util.h"

namespace {

using Eigen::Vector3d;
using orvel::sim::IdealImuReading;
using orvel::sim::TrajectorySample;

constexpr double kG = 9.80665;
constexpr double kDegPerRad = 180.0 / std::numbers::pi;

TEST(ImuModel, ReadingConventions) {
  // IMU axes: x right, y up, z back (the camera's turned by F); accelerometer in g (specific
  // force: +1 g up at rest), gyroscope in degrees per second.
  struct Case {
    const char* name;
    Eigen::Matrix3d R_world_cam;
    Vector3d a_world, omega_cam;
    Vector3d accel, gyro;
  };
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  const Case cases[] = {
      {"level at rest", I, Vector3d::Zero(), Vector3d::Zero(), {0, 1, 0}, {0, 0, 0}},
      {"rolled, camera x down",
       orvel::test::Turned(Vector3d::UnitZ(), M_PI / 2),
       Vector3d::Zero(),
       Vector3d::Zero(),
       {-1, 0, 0},
       {0, 0, 0}},
      {"looking at the floor",
       orvel::test::Turned(Vector3d::UnitX(), -M_PI / 2),
       Vector3d::Zero(),
       Vector3d::Zero(),
       {0, 0, 1},
       {0, 0, 0}},
      {"accelerating up at 1 g", I, {0, -kG, 0}, Vector3d::Zero(), {0, 2, 0}, {0, 0, 0}},
      {"free fall", I, {0, kG, 0}, Vector3d::Zero(), {0, 0, 0}, {0, 0, 0}},
      {"accelerating forward", I, {0, 0, kG / 2}, Vector3d::Zero(), {0, 1, -0.5}, {0, 0, 0}},
      {"turning right (about camera y, down)",
       I,
       Vector3d::Zero(),
       {0, 1, 0},
       {0, 1, 0},
       {0, -kDegPerRad, 0}},
      {"nodding down (about camera x)",
       I,
       Vector3d::Zero(),
       {0.5, 0, 0},
       {0, 1, 0},
       {0.5 * kDegPerRad, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrajectorySample s;
    s.R_world_cam = c.R_world_cam;
    s.a_world = c.a_world;
    s.omega_cam = c.omega_cam;
    Vector3d accel, gyro;
    IdealImuReading(s, &accel, &gyro);
    EXPECT_LT((accel - c.accel).norm(), 1e-12) << accel.transpose();
    EXPECT_LT((gyro - c.gyro).norm(), 1e-9) << gyro.transpose();
  }
}

TEST(ImuModel, SeededErrors) {
  const orvel::test::RestingTrajectory rest(Eigen::Matrix3d::Identity(), 100.0);
  orvel::sim::ImuErrorModel errors;
  errors.gyroNoiseDegPerSec = 0.2;
  errors.accelNoiseG = 0.004;
  errors.gyroBiasDegPerSec = Vector3d(0.5, -0.25, 1.0);
  errors.accelBiasG = Vector3d(0.01, 0.0, -0.02);
  errors.seed = 42;

  // The same sample index gives the same sample; another seed another one.
  const auto s1 = orvel::sim::ImuSampleAt(rest, 1.234, 0, errors);
  const auto s2 = orvel::sim::ImuSampleAt(rest, 1.234, 0, errors);
  EXPECT_EQ(s1.gyro[0], s2.gyro[0]);
  EXPECT_EQ(s1.accel[2], s2.accel[2]);
  auto other = errors;
  other.seed = 43;
  EXPECT_NE(orvel::sim::ImuSampleAt(rest, 1.234, 0, other).gyro[0], s1.gyro[0]);

  // Mean = ideal + bias, spread = the noise level, on every axis.
  const int n = 20000;
  Eigen::Array3d sumG = Eigen::Array3d::Zero(), sumG2 = sumG, sumA = sumG, sumA2 = sumG;
  for (int i = 0; i < n; ++i) {
    const auto s = orvel::sim::ImuSampleAt(rest, i * 0.001, 0, errors);
    for (int k = 0; k < 3; ++k) {
      sumG[k] += s.gyro[k];
      sumG2[k] += s.gyro[k] * s.gyro[k];
      sumA[k] += s.accel[k];
      sumA2[k] += s.accel[k] * s.accel[k];
    }
  }
  const Eigen::Array3d meanG = sumG / n, meanA = sumA / n;
  const Eigen::Array3d sdG = (sumG2 / n - meanG * meanG).sqrt();
  const Eigen::Array3d sdA = (sumA2 / n - meanA * meanA).sqrt();
  EXPECT_LT((meanG.matrix() - errors.gyroBiasDegPerSec).norm(), 0.01);
  EXPECT_LT((meanA.matrix() - Vector3d(0, 1, 0) - errors.accelBiasG).norm(), 2e-4);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(sdG[k], 0.2, 0.2 * 0.05);
    EXPECT_NEAR(sdA[k], 0.004, 0.004 * 0.05);
  }
}

// The consumer MEMS model against the figures documented beside it: seeded biases within their
// ranges, white noise at the sensor's density seen through 1 s and 10 s window means, the bias
// walks' spread growing with the square root of time, and a resting head's mean reading at the
// model's bias.
TEST(ImuModel, ConsumerMemsFiguresHold) {
  constexpr double kGyroDensity = 0.005;    // deg/s/sqrt(Hz)
  constexpr double kAccelDensity = 150e-6;  // g/sqrt(Hz)
  constexpr double kGyroWalk = 0.002;       // deg/s per sqrt(s)
  constexpr double kAccelWalk = 5e-5;       // g per sqrt(s)

  // Seeded constants: within their ranges, spread over them, a seed's own.
  Eigen::Array3d maxGyro = Eigen::Array3d::Zero(), maxAccel = maxGyro, maxSlope = maxGyro;
  for (uint64_t seed = 1; seed <= 500; ++seed) {
    const auto e = orvel::sim::ConsumerMemsImu(seed);
    maxGyro = maxGyro.max(e.gyroBiasDegPerSec.array().abs());
    maxAccel = maxAccel.max(e.accelBiasG.array().abs());
    maxSlope = maxSlope.max(e.gyroTempSlopeDegPerSecPerC.array().abs());
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_LE(maxGyro[k], 1.5);
    EXPECT_GT(maxGyro[k], 1.4);
    EXPECT_LE(maxAccel[k], 0.005);
    EXPECT_GT(maxAccel[k], 0.0045);
    EXPECT_LE(maxSlope[k], 0.03);
    EXPECT_GT(maxSlope[k], 0.027);
  }
  EXPECT_NE(orvel::sim::ConsumerMemsImu(1).gyroBiasDegPerSec,
            orvel::sim::ConsumerMemsImu(2).gyroBiasDegPerSec);

  // Walk growth over 1 s and 100 s, across seeds: spread = walk * sqrt(T).
  for (double T : {1.0, 100.0}) {
    SCOPED_TRACE(T);
    double gyroSq = 0, accelSq = 0;
    int n = 0;
    for (uint64_t seed = 1; seed <= 400; ++seed) {
      auto e = orvel::sim::ConsumerMemsImu(seed);
      e.gyroTempSlopeDegPerSecPerC.setZero();  // the walk alone
      Vector3d g0, a0, g1, a1;
      orvel::sim::ImuBiasAt(e, 3.0, &g0, &a0);
      orvel::sim::ImuBiasAt(e, 3.0 + T, &g1, &a1);
      gyroSq += (g1 - g0).squaredNorm();
      accelSq += (a1 - a0).squaredNorm();
      n += 3;
    }
    EXPECT_NEAR(std::sqrt(gyroSq / n), kGyroWalk * std::sqrt(T), 0.1 * kGyroWalk * std::sqrt(T));
    EXPECT_NEAR(std::sqrt(accelSq / n), kAccelWalk * std::sqrt(T), 0.1 * kAccelWalk * std::sqrt(T));
  }

  // A resting head, 120 s: readings less the model's bias are white noise at the density.
  const orvel::test::RestingTrajectory rest(Eigen::Matrix3d::Identity(), 200.0);
  const auto e = orvel::sim::ConsumerMemsImu(7);
  const int kSeconds = 120;
  std::vector<Eigen::Array3d> gyroSec, accelSec;  // per-second sums of the noise
  double gyroSq = 0, accelSq = 0;
  Eigen::Array3d sumRaw = Eigen::Array3d::Zero();
  for (int s = 0; s < kSeconds; ++s) {
    Eigen::Array3d g = Eigen::Array3d::Zero(), a = g;
    for (int i = 0; i < 1000; ++i) {
      const double t = s + i * 0.001;
      const auto sample = orvel::sim::ImuSampleAt(rest, t, 0, e);
      Vector3d gb, ab;
      orvel::sim::ImuBiasAt(e, t, &gb, &ab);
      for (int k = 0; k < 3; ++k) {
        const double gn = sample.gyro[k] - gb[k];
        const double an = sample.accel[k] - (k == 1 ? 1.0 : 0.0) - ab[k];
        g[k] += gn;
        a[k] += an;
        gyroSq += gn * gn;
        accelSq += an * an;
        if (s < 10) sumRaw[k] += sample.gyro[k];
      }
    }
    gyroSec.push_back(g);
    accelSec.push_back(a);
  }
  const double samples = 3.0 * kSeconds * 1000;
  EXPECT_NEAR(std::sqrt(gyroSq / samples), kGyroDensity * std::sqrt(1000.0),
              0.03 * kGyroDensity * std::sqrt(1000.0));
  EXPECT_NEAR(std::sqrt(accelSq / samples), kAccelDensity * std::sqrt(1000.0),
              0.03 * kAccelDensity * std::sqrt(1000.0));
  // Window means: sd = density / sqrt(window).
  for (int window : {1, 10}) {
    SCOPED_TRACE(window);
    double g2 = 0, a2 = 0;
    int n = 0;
    for (int w = 0; w + window <= kSeconds; w += window) {
      Eigen::Array3d g = Eigen::Array3d::Zero(), a = g;
      for (int s = w; s < w + window; ++s) {
        g += gyroSec[static_cast<size_t>(s)];
        a += accelSec[static_cast<size_t>(s)];
      }
      g /= 1000.0 * window;
      a /= 1000.0 * window;
      g2 += g.matrix().squaredNorm();
      a2 += a.matrix().squaredNorm();
      n += 3;
    }
    // 360 window means for 1 s, 36 for 10 s.
    const double tolerance = window == 1 ? 0.15 : 0.4;
    EXPECT_NEAR(std::sqrt(g2 / n), kGyroDensity / std::sqrt(window),
                tolerance * kGyroDensity / std::sqrt(window));
    EXPECT_NEAR(std::sqrt(a2 / n), kAccelDensity / std::sqrt(window),
                tolerance * kAccelDensity / std::sqrt(window));
  }
  // The mean of the first 10 s of readings: the constant bias plus the temperature part (the
  // walk and the noise add about 0.01 deg/s).
  Vector3d gb, ab;
  orvel::sim::ImuBiasAt(e, 5.0, &gb, &ab);
  const Vector3d temperaturePart =
      e.gyroTempSlopeDegPerSecPerC * (orvel::sim::ImuTemperatureAt(e, 5.0) - 25.0);
  EXPECT_LT((sumRaw.matrix() / 10000.0 - e.gyroBiasDegPerSec - temperaturePart).norm(), 0.025);
  EXPECT_LT((gb - e.gyroBiasDegPerSec - temperaturePart).norm(), 0.025);

  // Warming from 32 C towards 42 C with a 600 s time constant.
  EXPECT_DOUBLE_EQ(orvel::sim::ImuTemperatureAt(e, 0.0), 32.0);
  EXPECT_NEAR(orvel::sim::ImuTemperatureAt(e, 600.0), 42.0 - 10.0 / M_E, 1e-9);
  EXPECT_FLOAT_EQ(orvel::sim::ImuSampleAt(rest, 100.0, 0, e).imuTemperature,
                  static_cast<float>(orvel::sim::ImuTemperatureAt(e, 100.0)));

  // The perfect IMU: exact readings at a constant 35 C.
  const auto exact = orvel::sim::ImuSampleAt(rest, 50.0, 0, orvel::sim::ImuErrorModel{});
  EXPECT_EQ(Vector3d(exact.gyro[0], exact.gyro[1], exact.gyro[2]), Vector3d::Zero());
  EXPECT_EQ(Vector3d(exact.accel[0], exact.accel[1], exact.accel[2]), Vector3d(0, 1, 0));
  EXPECT_EQ(exact.imuTemperature, 35.0f);
}

// Outside its time span a trajectory's head rests, and the noise stays white.
TEST(ImuModel, HidMotionRestsOutsideTheTrajectory) {
  orvel::test::OscillationTrajectory::Params p;
  p.turnAmplitude = 0.5;
  p.shift = Vector3d(0.1, 0, 0);
  p.duration = 0.3;  // ends while turning and moving
  auto trajectory = std::make_shared<orvel::test::OscillationTrajectory>(p);
  const int64_t startNs = 1'000'000'000;
  const auto motion = orvel::sim::TrajectoryHidMotion(trajectory, startNs);
  for (int64_t tNs : {int64_t{0}, startNs - 1'000'000, startNs + 400'000'000}) {
    const auto s = motion(tNs);
    Vector3d accel, gyro;
    IdealImuReading(trajectory->At(tNs < startNs ? 0.0 : 0.3), &accel, &gyro);
    EXPECT_EQ(Vector3d(s.gyro[0], s.gyro[1], s.gyro[2]), Vector3d::Zero());
    // Gravity only, at the end attitude.
    TrajectorySample resting = trajectory->At(tNs < startNs ? 0.0 : 0.3);
    resting.a_world.setZero();
    resting.omega_cam.setZero();
    IdealImuReading(resting, &accel, &gyro);
    EXPECT_LT((Vector3d(s.accel[0], s.accel[1], s.accel[2]) - accel).norm(), 1e-6);
    EXPECT_EQ(s.sampleTime, static_cast<uint32_t>(tNs / 25000));
  }
  // Inside: the trajectory's own readings.
  const auto inside = motion(startNs + 100'000'000);
  Vector3d accel, gyro;
  IdealImuReading(trajectory->At(0.1), &accel, &gyro);
  EXPECT_NEAR(inside.gyro[1], gyro[1], 1e-3);
  EXPECT_NEAR(inside.accel[0], accel[0], 1e-6);

  orvel::sim::ImuErrorModel errors;
  errors.gyroNoiseDegPerSec = 0.5;
  const auto noisy = orvel::sim::TrajectoryHidMotion(trajectory, startNs, errors);
  EXPECT_NE(noisy(startNs + 500'000'000).gyro[0], noisy(startNs + 501'000'000).gyro[0]);
  EXPECT_NE(noisy(startNs - 5'000'000).gyro[0], noisy(startNs - 6'000'000).gyro[0]);
}

class ImuStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvel::test::MakeTempSubdir("imu");
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(dir_ + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
    context_ = std::make_unique<orvel::sim::SimContext>(orvel::sim::SimContext{dir_, *sysfs_});
  }
  void TearDown() override {
    reader_.Close();
    if (device_) device_->Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
  }

  std::string dir_;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  std::unique_ptr<orvel::sim::SimContext> context_;
  std::unique_ptr<orvel::sim::SimHidDevice> device_;
  HmdHidReader reader_;
};

// The simulated headset streams the model's samples at 1 kHz; the reader decodes them to the
// values the model gives for each sample's time, and the IMU filter fed with them follows the
// true head attitude through a turn.
TEST_F(ImuStreamTest, ScriptedTrajectoryThroughTheHidStream) {
  orvel::test::OscillationTrajectory::Params p;
  p.R0 = orvel::test::Turned(Vector3d(1, 0, 0.5), 0.3);
  p.turnAxis = Vector3d(0.3, 1.0, -0.2);
  p.turnAmplitude = 0.5;
  p.turnHz = 1.0;
  p.duration = 1.5;
  auto trajectory = std::make_shared<orvel::test::OscillationTrajectory>(p);
  // Device time 1 s is trajectory time 0: the reader is attached well before the head moves.
  const int64_t startNs = 1'000'000'000;
  orvel::sim::SimHidDevice::Options options;
  options.motion = orvel::sim::TrajectoryHidMotion(trajectory, startNs);
  device_ = std::make_unique<orvel::sim::SimHidDevice>(options);
  std::string error;
  ASSERT_TRUE(device_->Start(*context_, &error)) << error;
  ASSERT_TRUE(reader_.Open(2));

  std::ostringstream err;
  VSLAM_ImuFilter filter(err);
  int decoded = 0;
  int64_t prevTime = -1;
  double firstT = 0;
  bool gapless = true;
  double worstTilt = 0;
  Eigen::Matrix3d R_track_world = Eigen::Matrix3d::Identity();
  const int64_t endNs = startNs + 2'000'000'000;  // 0.5 s of rest after the trajectory
  const bool done = orvel::test::WaitFor(
      [&] {
        reader_.Poll();
        for (const sShmHIDPackData& r : reader_.Records()) {
          const int64_t tNs = static_cast<int64_t>(r.sampleTime) * 25000;
          const double t = (tNs - startNs) * 1e-9;
          // Decoded values are the model's for the sample's own time: exactly on the 1 ms grid;
          // within the 25 us resolution of the sample time when a sender that fell far behind
          // restarted its clock off the grid.
          const auto expected = options.motion(tNs);
          const bool onGrid = tNs % 1'000'000 == 0;
          for (int k = 0; k < 3; ++k) {
            const float gyro = r.gyro[k], accel = r.accel[k];  // the record is packed
            EXPECT_NEAR(gyro, expected.gyro[k], onGrid ? 0.0 : 0.05);
            EXPECT_NEAR(accel, expected.accel[k], onGrid ? 0.0 : 1e-4);
          }
          EXPECT_EQ(r.worn, 1);
          if (decoded++ == 0) firstT = t;

          if (prevTime >= 0) {
            EXPECT_GT(static_cast<int64_t>(r.sampleTime), prevTime);
            if (r.sampleTime - prevTime != 40) gapless = false;
            const double dt = (r.sampleTime - prevTime) * 25e-6;
            const float a0 = r.accel[0], a1 = r.accel[1], a2 = r.accel[2];
            const float w0 = r.gyro[0], w1 = r.gyro[1], w2 = r.gyro[2];
            filter.Update(dt, -Vector3d(a0, a1, a2), Vector3d(w0, w1, w2));
            const Eigen::Matrix3d truth =
                trajectory->At(std::clamp(t, 0.0, p.duration)).R_world_cam;
            if (t < 0) {
              R_track_world = filter.GetAttitude() * truth.transpose();
            } else {
              worstTilt = std::max(worstTilt, orvel::test::TiltError(filter.GetAttitude(), truth));
            }
          }
          prevTime = r.sampleTime;
        }
        return prevTime >= 0 && prevTime * 25000 >= endNs;
      },
      30000);
  ASSERT_TRUE(done) << decoded << " samples decoded";
  EXPECT_GT(decoded, 1400);
  ASSERT_LT(firstT, -0.1) << "the reader missed the start of the stream";
  std::printf("[imu stream] %d samples decoded, gapless %d, worst tilt error %.4f deg\n", decoded,
              gapless ? 1 : 0, orvel::test::Deg(worstTilt));
  // The filter's frame differs from the world by a turn about the vertical only.
  EXPECT_LT(orvel::test::TiltError(R_track_world, Eigen::Matrix3d::Identity()), 1e-6);
  // Attitude against the truth needs every sample; a sender that fell far behind skips some.
  if (gapless) {
    EXPECT_LT(orvel::test::Deg(worstTilt), 0.5);
    const Eigen::Matrix3d truth = trajectory->At(p.duration).R_world_cam;
    EXPECT_LT(
        orvel::test::Deg(orvel::test::AngleBetween(filter.GetAttitude(), R_track_world * truth)),
        1.0);
  }
}

}  // namespace
