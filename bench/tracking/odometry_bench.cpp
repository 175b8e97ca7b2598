// The stereo tracker alone on rendered room-slow and room-walk, at one core and at all cores:
// ms per Track split by stage (frame construction and stereo, matching, EstimateMotion with the
// acceptance, landmarks with the keyframe) beside the bare feature detection on the same left
// images (the front end's unavoidable part), and the end error in % of the path travelled beside
// that of standing still (the distance from start to end, in % of the same path). The prior is
// the IMU filter fed by the sequence's simulated IMU, as the tracking system feeds it.
// ORVEL_BENCH_SECONDS (> 0) sets the length of each sequence (default 10 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <string>
#include <vector>

#include "orvelhmd_6dof/vslam_feature_config.h"
#include "sim/sequence_generator.h"
#include "tests/tracking/tracker_sequence_run.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds() {
  const char* v = std::getenv("ORVEL_BENCH_SECONDS");
  const double s = v ? std::atof(v) : 0.0;
  return s > 0 ? s : 10.0;
}

struct Rendered {
  std::unique_ptr<orvel::sim::SequenceGenerator> gen;
  std::vector<orvel::sim::StereoPairRecord> pairs;
};

// The sequence's pairs, rendered on all cores on first use.
const Rendered& Sequence(const std::string& name) {
  static std::map<std::string, Rendered> cache;
  Rendered& r = cache[name];
  if (!r.gen) {
    orvel::sim::GeneratorOptions options;
    options.maxDurationS = Seconds();
    std::string error;
    r.gen = orvel::sim::SequenceGenerator::Create(name, options, &error);
    if (!r.gen) {
      std::fprintf(stderr, "odometry_bench: %s\n", error.c_str());
      std::abort();
    }
    r.pairs.resize(static_cast<size_t>(r.gen->PairCount()));
    cv::parallel_for_(cv::Range(0, r.gen->PairCount()), [&](const cv::Range& range) {
      for (int k = range.start; k < range.end; ++k)
        r.pairs[static_cast<size_t>(k)] = r.gen->Pair(k);
    });
  }
  return r;
}

// Detection and description on the raw left images, as the tracker configures its detector.
double DetectionMs(const Rendered& r) {
  VSLAM_FeatureConfig config;
  double ms = 0;
  for (const auto& pair : r.pairs) {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    const auto start = Clock::now();
    config.detector->detectAndCompute(pair.left, cv::noArray(), keypoints, descriptors);
    ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  return r.pairs.empty() ? 0 : ms / static_cast<double>(r.pairs.size());
}

void BM_Track(benchmark::State& state, const std::string& name) {
  const Rendered& r = Sequence(name);
  const int threads = static_cast<int>(state.range(0));
  const int previous = cv::getNumThreads();
  if (threads > 0) cv::setNumThreads(threads);
  std::unique_ptr<orvel::test::TrackerRun> run;
  for (auto _ : state) {
    run = std::make_unique<orvel::test::TrackerRun>(*r.gen, orvel::test::Prior::kImuFilter);
    for (size_t k = 0; k < r.pairs.size(); ++k) run->Frame(static_cast<int>(k), r.pairs[k]);
  }
  const double frames = static_cast<double>(run->frames.size());
  int lost = 0;
  for (const auto& f : run->frames) lost += f.track.result < 0 ? 1 : 0;
  const double path = run->PathLength();
  const orvel::test::TrackStageTimes& t = run->times;
  state.counters["frames"] = frames;
  state.counters["lost"] = lost;
  state.counters["frame_ms"] = t.frameMs / frames;
  state.counters["match_ms"] = t.matchMs / frames;
  state.counters["motion_ms"] = t.motionMs / frames;
  state.counters["landmarks_ms"] = t.mapMs / frames;
  state.counters["track_ms"] = t.Total() / frames;
  state.counters["detect_ms"] = DetectionMs(r);
  state.counters["path_m"] = path;
  state.counters["drift_%"] = 100.0 * run->EndError() / path;
  state.counters["still_%"] =
      100.0 * (run->frames.back().truth - run->frames.front().truth).norm() / path;
  cv::setNumThreads(previous);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const std::string name : {"room-slow", "room-walk"}) {
    benchmark::RegisterBenchmark(("Track/" + name).c_str(), BM_Track, name)
        ->Arg(1)  // one core
        ->Arg(0)  // all cores
        ->ArgName("threads")
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
