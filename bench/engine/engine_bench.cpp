// Cost per call of the engine's numeric core.
#include <benchmark/benchmark.h>

#include "common/equidistant_camera.h"
#include "core/preintegration.h"

namespace {

using tamo_hand::common::EquidistantCamera;

const EquidistantCamera& Camera() {
  static const EquidistantCamera cam("camera0", -0.012, 0.034, -0.018, 0.0035, 278.5, 278.1, 319.2, 241.7);
  return cam;
}

void BM_Project(benchmark::State& state) {
  const double P[3] = {0.12, -0.07, 0.35};
  double px[2];
  for (auto _ : state) {
    Camera().Project(P, px);
    benchmark::DoNotOptimize(px);
  }
}
BENCHMARK(BM_Project);

void BM_ProjectWithJacobians(benchmark::State& state) {
  const double P[3] = {0.12, -0.07, 0.35};
  double px[2], J[6], Ji[16];
  for (auto _ : state) {
    Camera().Project(P, px, J, 2, Ji);
    benchmark::DoNotOptimize(J);
    benchmark::DoNotOptimize(Ji);
  }
}
BENCHMARK(BM_ProjectWithJacobians);

void BM_Lift(benchmark::State& state) {
  const double px[2] = {512.0, 96.0};
  double ray[3], und[2];
  for (auto _ : state) {
    Camera().Lift(px, ray, und);
    benchmark::DoNotOptimize(ray);
  }
}
BENCHMARK(BM_Lift);

// One PushBack per iteration: the cost of pre-integrating one IMU sample.
void BM_PreIntegrationPushBack(benchmark::State& state) {
  const Eigen::Vector3d acc(9.7, 0.2, -0.1), gyr(0.3, -1.2, 0.8), zero = Eigen::Vector3d::Zero();
  tamo_hand::PreIntegrationMeasurement m(0.0, acc, gyr, zero, zero, Eigen::Vector3d(9.8015, 0, 0));
  double t = 0.0;
  int64_t n = 0;
  for (auto _ : state) {
    t += 0.001;
    m.PushBack(t, acc, gyr);
    if (++n == 100000) {  // keep the sample lists from growing without bound
      state.PauseTiming();
      m = tamo_hand::PreIntegrationMeasurement(t, acc, gyr, zero, zero, Eigen::Vector3d(9.8015, 0, 0));
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_PreIntegrationPushBack);

}  // namespace

BENCHMARK_MAIN();
