// Cost per call of the engine's numeric core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "common/equidistant_camera.h"
#include "common/opencv_extend/pnp.h"
#include "core/preintegration.h"

namespace {

using tamo_hand::common::EquidistantCamera;

// Built on the first call and shared by the camera benchmarks. The coefficients, focal lengths and
// centre are the same numbers as D (fisheye case) and K in BM_SolvePnP, so keep them in step.
const EquidistantCamera& Camera() {
  static const EquidistantCamera cam("camera0", -0.012, 0.034, -0.018, 0.0035, 278.5, 278.1, 319.2,
                                     241.7);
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
  // About 242 pixels from the centre, or 0.87 focal lengths, so undoing the distortion has real
  // work to do.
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
    // Time must advance for each sample to cover a real interval, here 1 ms.
    t += 0.001;
    m.PushBack(t, acc, gyr);
    // 100000 samples are 100 s of simulated time. The rebuild is kept out of the timing and starts
    // at the current t, so the next interval is again 1 ms.
    if (++n == 100000) {  // keep the sample lists from growing without bound
      state.PauseTiming();
      m = tamo_hand::PreIntegrationMeasurement(t, acc, gyr, zero, zero,
                                               Eigen::Vector3d(9.8015, 0, 0));
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_PreIntegrationPushBack);

// One PnP refinement from a nearby guess, as the LED-id hypothesis test runs it, for 4, 8 and 15
// LEDs, with the fisheye model (four coefficients) and the general model (five zeros).
void BM_SolvePnP(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool fisheye = state.range(1) != 0;
  const cv::Matx33d K(278.5, 0, 319.2, 0, 278.1, 241.7, 0, 0, 1);
  const cv::Vec3d rTrue(0.35, -0.6, 0.2), tTrue(0.03, -0.02, 0.38);
  std::vector<cv::Point3d> model;
  for (int i = 0; i < n; ++i) {
    // A ring of 42 mm radius made uneven: for n = 4 the angles are 0, 90, 180 and 270 degrees plus
    // 0, 0.1, 0.2 and 0 rad. The varying height keeps the points off a single plane.
    const double a = i * 2.0 * CV_PI / n + 0.1 * (i % 3);
    model.emplace_back(0.042 * std::cos(a), 0.042 * std::sin(a),
                       0.02 + 0.006 * std::sin(3 * a + i));
  }
  std::vector<cv::Point2d> image;
  cv::Mat D;
  // The image points are projected with the same model and D that the solver gets, without noise,
  // so the true pose fits them exactly.
  if (fisheye) {
    D = (cv::Mat_<double>(4, 1) << -0.012, 0.034, -0.018, 0.0035);
    cv::fisheye::projectPoints(model, image, rTrue, tTrue, K, D);
  } else {
    D = cv::Mat::zeros(5, 1, CV_64F);
    cv::projectPoints(model, rTrue, tTrue, K, D, image);
  }
  for (auto _ : state) {
    // The guess is set anew in each iteration, since a call that started from the last result
    // would have almost nothing left to refine. It is off by at most 0.03 rad and 10 mm per
    // component.
    cv::Vec3f r(0.38f, -0.57f, 0.22f), t(0.035f, -0.015f, 0.37f);
    tamo_hand::Pnp::SolvePnP(model, image, K, D, r, t);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SolvePnP)->ArgsProduct({{4, 8, 15}, {0, 1}})->ArgNames({"points", "fisheye"});

}  // namespace

BENCHMARK_MAIN();
