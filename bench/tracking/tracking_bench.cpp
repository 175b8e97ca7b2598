// Head tracking's per-sample and per-frame costs: the IMU path for one sample (IMU filter update,
// pose propagation and position read) against the 1 ms IMU period, and the clustering of one
// frame's 480 stereo points. Each figure is printed beside a baseline measured in the same run:
// the attitude filter's predict and correct alone for the IMU path, the bare all-pairs distance
// scan (the clustering's unavoidable part) for the clustering.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <vector>

#include "orvelhmd_6dof/vslam_attitude_ekf.h"
#include "orvelhmd_6dof/vslam_clustering.h"
#include "orvelhmd_6dof/vslam_imu_filter.h"
#include "orvelhmd_6dof/vslam_pose_filter.h"
#include "sim/imu_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  double mean = 0, p99 = 0;
};
Figures Summarise(std::vector<double>& us) {
  Figures f;
  if (us.empty()) return f;
  double sum = 0;
  for (double x : us) sum += x;
  f.mean = sum / static_cast<double>(us.size());
  const std::size_t k = std::min(us.size() - 1, us.size() * 99 / 100);
  std::nth_element(us.begin(), us.begin() + static_cast<long>(k), us.end());
  f.p99 = us[k];
  return f;
}

// A head nodding and turning while it moves: 20 s of samples at 1 kHz.
class BenchTrajectory final : public orvel::sim::Trajectory {
 public:
  double Duration() const override { return 20.0; }
  orvel::sim::TrajectorySample At(double t) const override {
    orvel::sim::TrajectorySample s;
    s.t = t;
    const double yaw = 0.6 * std::sin(1.3 * t), pitch = 0.3 * std::sin(0.7 * t);
    s.R_world_cam = (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()) *
                     Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()))
                        .toRotationMatrix();
    // Body rate of R = Ry(yaw) Rx(pitch): Rx^T * (0, yaw', 0) + (pitch', 0, 0).
    const double yawRate = 0.78 * std::cos(1.3 * t), pitchRate = 0.21 * std::cos(0.7 * t);
    s.omega_cam =
        Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()).toRotationMatrix().transpose() *
            Eigen::Vector3d(0, yawRate, 0) +
        Eigen::Vector3d(pitchRate, 0, 0);
    const Eigen::Vector3d amp(0.2, 0.05, 0.1);
    s.p_world_cam = amp * std::sin(2.0 * t);
    s.a_world = -4.0 * amp * std::sin(2.0 * t);
    return s;
  }
};

struct Sample {
  Eigen::Vector3d a, w;
};
std::vector<Sample> MakeSamples() {
  const BenchTrajectory trajectory;
  orvel::sim::ImuErrorModel errors;
  errors.gyroNoiseDegPerSec = 0.1;
  errors.accelNoiseG = 0.002;
  std::vector<Sample> samples;
  for (int i = 1; i <= 20000; ++i) {
    const auto s = orvel::sim::ImuSampleAt(trajectory, i * 0.001, i * 1'000'000LL, errors);
    samples.push_back({-Eigen::Vector3d(s.accel[0], s.accel[1], s.accel[2]),
                       Eigen::Vector3d(s.gyro[0], s.gyro[1], s.gyro[2])});
  }
  return samples;
}

// One IMU sample through the tracking system's IMU path, timed sample by sample.
void BM_ImuPathPerSample(benchmark::State& state) {
  const std::vector<Sample> samples = MakeSamples();
  std::ostringstream err;
  VSLAM_ImuFilter imu(err);
  VSLAM_PoseFilter pose;
  pose.Initialize(Eigen::Vector3d::Zero());
  pose.Reset();
  VSLAM_AttitudeEKF baseline;
  std::vector<double> pathUs, ekfUs;
  pathUs.reserve(1 << 20);
  ekfUs.reserve(1 << 20);
  std::size_t i = 0;
  Eigen::Vector3d sink = Eigen::Vector3d::Zero();
  for (auto _ : state) {
    const Sample& s = samples[i++ % samples.size()];
    const auto t0 = Clock::now();
    baseline.Predict(s.w * VSLAM_ImuFilter::kDegToRad, 0.001);
    baseline.Correct(s.a);
    const auto t1 = Clock::now();
    imu.SetNoiseFactor(1.0);
    imu.Update(0.001, s.a, s.w);
    pose.SetMotionState(0, imu.StillnessCountdown() == 0);
    pose.Suppression().SetLevel(imu.Statistics().GetLevel());
    pose.Propagate(0.001);
    const Eigen::Matrix3d A = imu.GetAttitude();
    sink += A.col(0) + pose.GetPosition();
    const auto t2 = Clock::now();
    if (pathUs.size() < pathUs.capacity()) {
      ekfUs.push_back(Micros(t1 - t0));
      pathUs.push_back(Micros(t2 - t1));
    }
  }
  benchmark::DoNotOptimize(sink);
  benchmark::DoNotOptimize(baseline.Attitude());
  const Figures path = Summarise(pathUs), ekf = Summarise(ekfUs);
  state.counters["path_mean_us"] = path.mean;
  state.counters["path_p99_us"] = path.p99;
  state.counters["ekf_mean_us"] = ekf.mean;
  state.counters["ekf_p99_us"] = ekf.p99;
  state.counters["budget_us"] = 1000.0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ImuPathPerSample)->Iterations(200000)->Unit(benchmark::kMicrosecond);

// One frame's stereo points: patches of 10 to 30 points within a few centimetres, and noise.
std::vector<Eigen::Vector3d> FramePoints(std::size_t n) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> x(-1.0, 1.0), z(0.4, 3.0), jitter(-0.03, 0.03);
  std::uniform_int_distribution<int> size(10, 30);
  std::vector<Eigen::Vector3d> points;
  while (points.size() < n) {
    const Eigen::Vector3d centre(x(rng), 0.7 * x(rng), z(rng));
    const int count = size(rng);
    for (int k = 0; k < count && points.size() < n; ++k) {
      points.push_back(centre + Eigen::Vector3d(jitter(rng), jitter(rng), jitter(rng)));
    }
    if (points.size() < n) points.emplace_back(x(rng), 0.7 * x(rng), z(rng));
  }
  return points;
}

void BM_ClusterPoints3D(benchmark::State& state) {
  const auto points = FramePoints(static_cast<std::size_t>(state.range(0)));
  std::vector<double> clusterUs, scanUs;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Baseline: every squared distance once, no bookkeeping.
    int within = 0;
    for (const auto& p : points) {
      for (const auto& q : points) within += (p - q).squaredNorm() <= 0.01;
    }
    benchmark::DoNotOptimize(within);
    const auto t1 = Clock::now();
    auto labels = ClusterPoints3D(points, 0.1f, 3);
    benchmark::DoNotOptimize(labels.data());
    const auto t2 = Clock::now();
    scanUs.push_back(Micros(t1 - t0));
    clusterUs.push_back(Micros(t2 - t1));
  }
  const Figures cluster = Summarise(clusterUs), scan = Summarise(scanUs);
  state.counters["cluster_mean_us"] = cluster.mean;
  state.counters["cluster_p99_us"] = cluster.p99;
  state.counters["pair_scan_mean_us"] = scan.mean;
  state.counters["pair_scan_p99_us"] = scan.p99;
}
BENCHMARK(BM_ClusterPoints3D)->Arg(480)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
