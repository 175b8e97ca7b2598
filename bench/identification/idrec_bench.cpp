// Cost of the identification driver's locked-frame work for two tracked controllers, on one core:
// the global projection of both hands into both cameras, the tracking-window search and the
// classification before tracking, each beside a copy of the frame (the least a frame step does).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <memory>
#include <string>

#include "tests/identification/two_hand_scene.h"

namespace {

using namespace tamo_hand;

void PinToOneCore() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof(one), &one);
}

IDRec& Driver() {
  static std::unique_ptr<IDRec> id = [] {
    const auto& s = idrec_test::Scene();
    auto made = idrec_test::BuildIdRec(s.calib, s.ledPoints, s.ledNormals, s.gravity);
    return made;
  }();
  return *id;
}

// Both controllers tracked with slightly-off predictions; the blobs rendered as LED spots.
idrec_test::TwoHands Scene() {
  idrec_test::TwoHands s = idrec_test::RenderTwo(3, 6, 6, 2);
  idrec_test::ProjectPredictions(Driver(), s);
  for (int c = 0; c < 2; ++c) {
    std::vector<cv::KeyPoint> points;
    for (const auto& b : s.frame.pair.observations[size_t(c)]) points.push_back(b.keyPoint);
    s.frame.images[size_t(c)] = idrec_test::SpotImage(points, uint64_t(c) + 1);
  }
  return s;
}

void BM_FrameCopyBaseline(benchmark::State& state) {
  PinToOneCore();
  const idrec_test::TwoHands s = Scene();
  for (auto _ : state) {
    TrackingFrame copy = s.frame;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_FrameCopyBaseline)->Unit(benchmark::kMicrosecond);

void BM_ProjectBothHandsIntoBothCameras(benchmark::State& state) {
  PinToOneCore();
  const idrec_test::TwoHands s = Scene();
  TrackingFrame hf = engine_test::EmptyFrame(0.0);
  for (auto _ : state) {
    for (int h = 0; h < 2; ++h) {
      hf.handNumber = h + 1;
      hf.state.cameraInHand = TransformationToPoseVec7(s.truth[h].predicted[0].Inverse());
      for (int c = 0; c < 2; ++c) {
        hf.cameraIndex = c;
        Driver().ProjectHandModel(hf);
      }
    }
    benchmark::DoNotOptimize(hf.predictedLeds);
  }
}
BENCHMARK(BM_ProjectBothHandsIntoBothCameras)->Unit(benchmark::kMicrosecond);

// The blob detector's share is most of this figure.
void BM_WindowSearchBothTracked(benchmark::State& state) {
  PinToOneCore();
  idrec_test::TwoHands s = Scene();
  for (auto& list : s.frame.pair.observations) list.clear();
  const Vesk_TrackStatus tracked[2] = {TrackTracking, TrackTracking};
  size_t found = 0;
  for (auto _ : state) {
    TrackingFrame f = s.frame;
    Driver().SearchTrackingWindows(tracked, f);
    found = f.pair.observations[0].size() + f.pair.observations[1].size();
  }
  state.counters["blobs"] = double(found);
}
BENCHMARK(BM_WindowSearchBothTracked)->Unit(benchmark::kMicrosecond);

void BM_ClassifyBeforeTrackingBothTracked(benchmark::State& state) {
  PinToOneCore();
  const idrec_test::TwoHands s = Scene();
  const std::vector<HandFrameResult> results(2);
  const std::vector<int> statuses{TrackTracking, TrackTracking};
  for (auto _ : state) {
    TrackingFrame f = s.frame;
    Driver().ClassifyBlobsForPredict(results, f, statuses);
    benchmark::DoNotOptimize(f.pair.observations);
  }
  state.counters["blobs"] =
      double(s.frame.pair.observations[0].size() + s.frame.pair.observations[1].size());
}
BENCHMARK(BM_ClassifyBeforeTrackingBothTracked)->Unit(benchmark::kMicrosecond);

}  // namespace
