// Time of one single-camera pose estimate (EstimateHandPoses) for 3, 4 and 6 blobs of a rendered
// controller and for a degenerate layout whose hypothesis search ends at its cap, beside one
// cv::solvePnP on six points as the baseline of the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "recovery_fixture.h"

namespace {

using recovery_test::CameraMatrices;
using recovery_test::FacingCamera;
using recovery_test::Scene;

struct Input {
  std::vector<cv::KeyPoint> blobs;
  double seed[3] = {0, 0, 0};
};

// A controller at 0.5 m facing camera 0, its first `count` detected LEDs kept (0: all).
Input Rendered(size_t count) {
  const auto T_C_GP = FacingCamera({0.02, -0.01, 0.5}, 14.0);
  auto full = recovery_test::RenderLostHand(1, T_C_GP, {});
  engine_test::RenderOptions o;
  o.predictionAngleDeg = 3.0;
  const auto& ids = full.frame.ledIds[0];
  if (count > 0) {
    const std::vector<int> keep(ids.begin(), ids.begin() + long(std::min(count, ids.size())));
    for (int id = 1; id <= 15; ++id) {
      if (std::find(keep.begin(), keep.end(), id) == keep.end()) o.droppedIds.push_back(id);
    }
  }
  auto r = recovery_test::RenderLostHand(1, T_C_GP, {}, o);
  Input in;
  in.blobs = r.frame.handKeypoints[0];
  const auto& p = r.frame.pair.predictedPose[0][0];
  tamo_hand::QuaternionToRvec(p[3], p[4], p[5], p[6], in.seed);
  return in;
}

// Six huge blobs close together, the LED face turned to the camera: the search ends at its cap.
Input Degenerate() {
  Input in;
  in.blobs = recovery_test::DegenerateBlobs();
  recovery_test::DegenerateSeed(in.seed);
  return in;
}

void Estimate(benchmark::State& state, const Input& in, float distance) {
  auto scorer = recovery_test::MakeScorer();
  cv::Mat K, D;
  CameraMatrices(0, K, D);
  int accepted = 0;
  for (auto _ : state) {
    std::vector<int> labels(in.blobs.size(), 0), ids(in.blobs.size(), -1);
    float t1[3] = {0, 0, 0}, t2[3] = {0, 0, 0}, s1 = 99.9f, s2 = 99.9f;
    double r1[3] = {in.seed[0], in.seed[1], in.seed[2]}, r2[3] = {0, 0, 0};
    int f1 = 0, f2 = 0;
    scorer->EstimateHandPoses(cv::Mat(), 1, 0, t1[0], t1[1], t1[2], r1, t2[0], t2[1], t2[2], r2,
                              in.blobs, labels, ids, K, D, f1, f2, distance, s1, s2);
    accepted += f1;
    benchmark::DoNotOptimize(t1);
  }
  state.counters["blobs"] = double(in.blobs.size());
  state.counters["accepted"] = double(accepted) / double(state.iterations());
  state.counters["hypotheses"] = double(scorer->LastHypothesisCount());
  state.counters["paths"] = double(scorer->LastVisitedPaths());
  state.counters["capped"] = scorer->LastSearchCapped() ? 1.0 : 0.0;
}

void BM_EstimateHandPoses_3Blobs(benchmark::State& s) { Estimate(s, Rendered(3), 75.0f); }
void BM_EstimateHandPoses_4Blobs(benchmark::State& s) { Estimate(s, Rendered(4), 75.0f); }
void BM_EstimateHandPoses_6Blobs(benchmark::State& s) { Estimate(s, Rendered(0), 75.0f); }
void BM_EstimateHandPoses_Degenerate(benchmark::State& s) { Estimate(s, Degenerate(), 28.0f); }
BENCHMARK(BM_EstimateHandPoses_3Blobs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateHandPoses_4Blobs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateHandPoses_6Blobs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateHandPoses_Degenerate)->Unit(benchmark::kMillisecond);

// Baseline: one iterative cv::solvePnP with a guess on six rendered LEDs.
void BM_Baseline_SolvePnP6(benchmark::State& state) {
  const auto T_C_GP = FacingCamera({0.02, -0.01, 0.5}, 14.0);
  auto r = recovery_test::RenderLostHand(1, T_C_GP, {});
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2f> image;
  for (size_t k = 0; k < 6 && k < r.frame.ledIds[0].size(); ++k) {
    const auto& p = Scene().ledPoints[0][r.frame.ledIds[0][k] - 1];
    object.emplace_back(p.x * 100.0, p.y * 100.0, p.z * 100.0);
    image.push_back(r.frame.pair.observations[0][k].undistortedPixel);
  }
  cv::Mat K, D;
  CameraMatrices(0, K, D);
  const cv::Mat zero = cv::Mat::zeros(5, 1, CV_64F);
  for (auto _ : state) {
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << 3.0, 0.1, 0.0),
            tvec = (cv::Mat_<double>(3, 1) << 0.0, 0.0, 28.0);
    cv::solvePnP(object, image, K, zero, rvec, tvec, true, cv::SOLVEPNP_ITERATIVE);
    benchmark::DoNotOptimize(tvec.data);
  }
}
BENCHMARK(BM_Baseline_SolvePnP6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
