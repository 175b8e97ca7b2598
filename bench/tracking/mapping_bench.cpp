// Mapping engine: milliseconds per OptimizeWithIMU (Ceres on one thread) for windows of 3, 10 and
// 25 keyframes of up to 30 landmarks, beside a baseline measured in the same run: the same
// projections solved alone (no relative-pose, zero-motion or acceleration terms, no validation).
// Counters give the mean error of the free landmarks and the newest pose's error, before and
// after.
#include <benchmark/benchmark.h>

#include <map>

#include "orvelhmd_6dof/vslam_mapping_engine.h"
#include "sim/keyframe_window.h"

namespace {

const VSLAM_RectifiedIntrinsics kCamera{270.0, 270.0, 320.0, 240.0};

orvel::sim::KeyframeWindow Window(int keyframes) {
  static const orvel::sim::SinusoidTrajectory trajectory(orvel::sim::SinusoidTrajectory::Options{});
  orvel::sim::KeyframeWindowOptions o;
  o.keyframes = keyframes;
  o.landmarkCount = 80;  // enough in view for 30 per keyframe
  o.seed = 7;
  return orvel::sim::MakeKeyframeWindow(trajectory, o);
}

double MeanFreeLandmarkError(const orvel::sim::KeyframeWindow& w,
                             const std::map<uint64_t, Eigen::Vector3d>& estimate) {
  double sum = 0;
  int n = 0;
  for (const auto& [id, p] : w.trueLandmarks) {
    if (w.landmarkAges.count(id) || !estimate.count(id)) continue;
    sum += (estimate.at(id) - p).norm();
    ++n;
  }
  return n ? sum / n : 0.0;
}

void SetCounters(benchmark::State& state, const orvel::sim::KeyframeWindow& w,
                 const VSLAM_MappingEngine& after) {
  std::map<uint64_t, Eigen::Vector3d> input, output;
  for (const VSLAM_Keyframe& k : w.window) {
    for (size_t j = 0; j < k.landmarkIds.size(); ++j) input.emplace(k.landmarkIds[j], k.points[j]);
  }
  for (size_t i = 0; i < after.trackerPointIds.size(); ++i) {
    output[after.trackerPointIds[i]] = after.trackerPoints[i];
  }
  size_t observations = 0;
  for (const VSLAM_Keyframe& k : w.window) observations += k.landmarkIds.size();
  state.counters["keyframes"] = static_cast<double>(w.window.size());
  state.counters["obs_per_kf"] = static_cast<double>(observations) / w.window.size();
  state.counters["lm_in_mm"] = 1e3 * MeanFreeLandmarkError(w, input);
  state.counters["lm_out_mm"] = 1e3 * MeanFreeLandmarkError(w, output);
  state.counters["newest_in_mm"] =
      1e3 * orvel::sim::PoseError(w.window.back().pose, w.truePoses.back()).first;
  state.counters["newest_out_mm"] =
      1e3 * orvel::sim::PoseError(after.latestPose, w.truePoses.back()).first;
}

void BM_OptimizeWithIMU(benchmark::State& state) {
  const orvel::sim::KeyframeWindow w = Window(static_cast<int>(state.range(0)));
  VSLAM_MappingEngine engine;
  int result = 0;
  for (auto _ : state) {
    state.PauseTiming();
    engine = VSLAM_MappingEngine();
    engine.camera = kCamera;
    engine.window = w.window;
    for (const auto& [id, age] : w.landmarkAges) engine.landmarkAges[id] = age;
    state.ResumeTiming();
    result = engine.OptimizeWithIMU();
    benchmark::DoNotOptimize(result);
  }
  state.counters["result"] = result;
  SetCounters(state, w, engine);
}

// Baseline: the same points, poses and projections through the same solver settings, two stages
// and the outlier pass, without the motion terms.
void BM_ProjectionsOnly(benchmark::State& state) {
  const orvel::sim::KeyframeWindow w = Window(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    VSLAM_BundleAdjustment ba(kCamera, false);
    std::vector<int> poses;
    for (size_t i = 0; i < w.window.size(); ++i) {
      poses.push_back(ba.AddPoseVertex(w.window[i].pose, i == 0));
    }
    std::map<uint64_t, int> points;
    for (size_t i = 0; i < w.window.size(); ++i) {
      const VSLAM_Keyframe& k = w.window[i];
      for (size_t j = 0; j < k.landmarkIds.size(); ++j) {
        auto it = points.find(k.landmarkIds[j]);
        if (it == points.end()) {
          const bool fixed = w.landmarkAges.count(k.landmarkIds[j]) > 0;
          it = points.emplace(k.landmarkIds[j], ba.AddPointVertex(k.points[j], fixed)).first;
        }
        ba.AddProjectionEdge(it->second, poses[i], k.observations[j], k.quality);
      }
    }
    ba.Optimize(VSLAM_MappingEngine::kStageIterations);
    ba.RemoveOutlierProjections(VSLAM_BundleAdjustment::kOutlierChi2);
    benchmark::DoNotOptimize(ba.Optimize(VSLAM_MappingEngine::kStageIterations));
  }
}

BENCHMARK(BM_OptimizeWithIMU)->Arg(3)->Arg(10)->Arg(25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectionsOnly)->Arg(3)->Arg(10)->Arg(25)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
