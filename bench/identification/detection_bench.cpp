// Controller detection on rendered two-controller frames, one core: ms per PredictHandleDet on
// the stacked 640 x 960 pair with the shipped model, per AdaptiveBlobDetector::Detect on one
// controller region, and per region stage (detector, windows, blobs) with two controllers. Each
// figure has a baseline measured in the same run beside it ("baseline_ms"): the detector's own
// input preparation (resize of the pair to 416 x 416 and scaling to float), one core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/id_rec.h"
#include "detect/handle_detector.h"
#include "tests/identification/detect_fixture.h"
#include "tests/identification/two_hand_scene.h"

namespace {

using namespace tamo_hand;
using orvel::test::detect::Scene;
using orvel::test::detect::SceneFrame;

struct Data {
  std::unique_ptr<Scene> scene;
  SceneFrame frame;
  cv::Mat stacked;
  double baselineMs = 0;
};

double MeasureBaselineMs(const cv::Mat& stacked) {
  cv::Mat resized, input;
  const int runs = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    cv::resize(stacked, resized, cv::Size(416, 416), 0, 0, cv::INTER_LINEAR);
    resized.convertTo(input, CV_32F, 1.0 / 255.0);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
             .count() /
         runs;
}

Data& Shared() {
  static Data d = [] {
    cv::setNumThreads(1);  // one core, for the benchmark process only
    Data x;
    x.scene = std::make_unique<Scene>(1.0, true);
    // The frame of the first 10 s (0.5 s apart) that shows the most controller blobs.
    for (int k = 0; k < 20; ++k) {
      SceneFrame f = x.scene->Render(0.5 * k, 7, 3);
      if (f.truth.size() > x.frame.truth.size()) x.frame = f;
    }
    cv::vconcat(x.frame.images[0], x.frame.images[1], x.stacked);
    InitHandleDet(ORVEL_DETECTOR_ASSET);
    x.baselineMs = MeasureBaselineMs(x.stacked);
    return x;
  }();
  return d;
}

void Report(benchmark::State& state, double totalMs, int64_t runs) {
  state.counters["ms"] = runs ? totalMs / runs : 0.0;
  state.counters["baseline_ms"] = Shared().baselineMs;
}

void BM_PredictHandleDet(benchmark::State& state) {
  Data& d = Shared();
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const float* r = PredictHandleDet(d.stacked.data, d.stacked.cols, d.stacked.rows);
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(r[0]);
    ++n;
  }
  Report(state, total, n);
}
BENCHMARK(BM_PredictHandleDet)->Unit(benchmark::kMillisecond);

// The region of the controller with the most blobs (its truth's bounding box grown by 14 px,
// about as the stage cuts it).
void BM_DetectOnRegion(benchmark::State& state) {
  Data& d = Shared();
  int count[2][3] = {};
  for (const auto& s : d.frame.truth) ++count[s.camera][s.hand];
  int camera = 0, hand = 1;
  for (int c = 0; c < 2; ++c)
    for (int h = 1; h <= 2; ++h)
      if (count[c][h] > count[camera][hand]) camera = c, hand = h;
  double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
  for (const auto& s : d.frame.truth) {
    if (s.camera != camera || s.hand != hand) continue;
    minX = std::min(minX, s.spot.pixel.x), maxX = std::max(maxX, s.spot.pixel.x);
    minY = std::min(minY, s.spot.pixel.y), maxY = std::max(maxY, s.spot.pixel.y);
  }
  const cv::Rect rect = cv::Rect(cv::Point(int(minX) - 14, int(minY) - 14),
                                 cv::Point(int(maxX) + 15, int(maxY) + 15)) &
                        cv::Rect(0, 0, 640, 480);
  const cv::Mat window = d.frame.images[camera](rect).clone();
  AdaptiveBlobDetector detector;
  std::vector<cv::KeyPoint> kps;
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    detector.Detect(camera, window, kps);
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ++n;
  }
  state.counters["blobs"] = double(kps.size());
  state.counters["region_px"] = double(rect.area());
  Report(state, total, n);
}
BENCHMARK(BM_DetectOnRegion)->Unit(benchmark::kMicrosecond);

void BM_RegionStage(benchmark::State& state) {
  Data& d = Shared();
  std::vector<cv::Point3d> points[2], normals[2];
  auto built = idrec_test::BuildIdRec(d.scene->Calibration(), points, normals, {9.8f, 0, 0});
  IDRec& rec = *built;
  rec.SetRegionDetector(std::make_shared<ModelRegionDetector>(),
                        InitHandleDet(ORVEL_DETECTOR_ASSET));
  double total = 0;
  int64_t n = 0;
  size_t blobs = 0, regions = 0;
  for (auto _ : state) {
    TrackingFrame f(0.0, d.frame.images, 0);
    const auto start = std::chrono::steady_clock::now();
    rec.DetectRegions(f);
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    blobs = f.pair.observations[0].size() + f.pair.observations[1].size();
    regions = f.pair.regions[0].size() + f.pair.regions[1].size();
    ++n;
  }
  state.counters["blobs"] = double(blobs);
  state.counters["regions"] = double(regions);
  Report(state, total, n);
}
BENCHMARK(BM_RegionStage)->Unit(benchmark::kMillisecond);

}  // namespace
