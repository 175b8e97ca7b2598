// Relocalisation cost and accuracy with the shipped vocabulary on rendered views.
//
// Cost: ms per Relocalize against 25 and 300 keyframe records, split into transform, scoring,
// matching and PnP; baselines in the same run: the AKAZE extraction of the query image that
// precedes every attempt, and ratio matching against every record without the vocabulary.
// Accuracy (printed before the benchmarks): success rate and pose error by query offset, for
// queries around the 25 keyframes of a walk through a textured room.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "tests/tracking/relocalization_fixture.h"

namespace {

using orvel::test::CameraPose;

const std::string kShipped =
    std::string(ORVEL_SOURCE_DIR) + "/orvel_system/src/orvelhmd_6dof/vslam_vocabulary.fbow";

// A walk around the room's centre, looking outwards, as 25 keyframe poses.
std::vector<Eigen::Matrix4d> WalkKeyframes() {
  std::vector<Eigen::Matrix4d> poses;
  for (int i = 0; i < 25; ++i) {
    const double a = 2 * M_PI * i / 25;
    poses.push_back(CameraPose(a + 0.3, 0.1 * std::sin(3 * a),
                               {0.4 * std::cos(a), 0.1 * std::sin(2 * a), 0.4 * std::sin(a)}));
  }
  return poses;
}

struct Setup {
  orvel::sim::FisheyeCamera camera;
  VSLAM_LoopCloserCamera lcCamera = orvel::test::LoopCloserCameraOf(camera);
  orvel::sim::TexturedRoom room{7};
  std::vector<Eigen::Matrix4d> walk = WalkKeyframes();
  std::unique_ptr<VSLAM_LoopCloser> lc25, lc300;
  orvel::test::Features query;  // 0.1 m / 5 deg from keyframe 0

  Setup() {
    lc25 = std::make_unique<VSLAM_LoopCloser>(kShipped, 0.04, 3.0);
    lc300 = std::make_unique<VSLAM_LoopCloser>(kShipped, 0.04, 3.0);
    for (auto* lc : {lc25.get(), lc300.get()}) lc->SetCamera(&lcCamera);
    for (int i = 0; i < 25; ++i) {
      orvel::test::AddRenderedRecord(*lc25, i, room, camera, walk[i]);
      orvel::test::AddRenderedRecord(*lc300, i, room, camera, walk[i]);
    }
    // 275 records of other rooms: 55 views, each stored five times.
    int id = 25;
    for (uint64_t seed = 2001; seed < 2006; ++seed) {
      const orvel::sim::TexturedRoom other(seed);
      for (int v = 0; v < 11; ++v) {
        const Eigen::Matrix4d T = CameraPose(v * 0.57, 0.0, {0.1 * v - 0.5, 0.0, 0.0});
        for (int copy = 0; copy < 5; ++copy)
          orvel::test::AddRenderedRecord(*lc300, id++, other, camera, T);
      }
    }
    query = orvel::test::QueryFeatures(orvel::test::RenderView(
        room, camera, orvel::test::Offset(walk[0], {0.06, -0.03, 0.07}, 5.0, {0.2, 1, 0.1})));
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void PrintAccuracy() {
  Setup& s = S();
  struct Level { double metres, degrees; };
  const Level levels[] = {{0.05, 2}, {0.1, 5}, {0.2, 10}, {0.3, 15}};
  std::printf("Relocalisation accuracy, 25 walk keyframes, one query each per offset level:\n");
  std::printf("%-14s %8s %14s %14s %12s\n", "offset", "success", "mean err mm", "max err mm", "max err deg");
  for (const Level& l : levels) {
    int ok = 0;
    double sum = 0, worst = 0, worstDeg = 0;
    for (size_t i = 0; i < s.walk.size(); ++i) {
      const double a = 1.3 * static_cast<double>(i);
      const Eigen::Vector3d dir(std::cos(a), 0.3 * std::sin(2 * a), std::sin(a));
      const Eigen::Matrix4d truth = orvel::test::Offset(s.walk[i], dir.normalized() * l.metres,
                                                        l.degrees, {std::sin(a), 1.0, std::cos(a)});
      const auto f = orvel::test::QueryFeatures(orvel::test::RenderView(s.room, s.camera, truth));
      cv::Mat pose;
      if (!s.lc25->Relocalize(f.keypoints, f.descriptors, pose)) continue;
      const Eigen::Matrix4d P = orvel::test::ToEigen(pose);
      const double e = orvel::test::TranslationError(P, truth);
      ++ok;
      sum += e;
      worst = std::max(worst, e);
      worstDeg = std::max(worstDeg, orvel::test::RotationErrorDeg(P, truth));
    }
    char label[32];
    std::snprintf(label, sizeof label, "%.2f m/%2.0f deg", l.metres, l.degrees);
    std::printf("%-14s %5d/%-2zu %14.2f %14.2f %12.3f\n", label, ok, s.walk.size(),
                ok ? 1000 * sum / ok : 0.0, 1000 * worst, worstDeg);
  }
}

void BM_Relocalize(benchmark::State& state) {
  Setup& s = S();
  VSLAM_LoopCloser& lc = state.range(0) == 25 ? *s.lc25 : *s.lc300;
  VSLAM_LoopCloser::RelocalizeStats sum;
  int found = 0;
  for (auto _ : state) {
    cv::Mat pose;
    found += lc.Relocalize(s.query.keypoints, s.query.descriptors, pose) ? 1 : 0;
    const auto& st = lc.LastStats();
    sum.transformMs += st.transformMs;
    sum.scoringMs += st.scoringMs;
    sum.matchingMs += st.matchingMs;
    sum.pnpMs += st.pnpMs;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(lc.KeyframeCount());
  state.counters["transform_ms"] = sum.transformMs / n;
  state.counters["scoring_ms"] = sum.scoringMs / n;
  state.counters["matching_ms"] = sum.matchingMs / n;
  state.counters["pnp_ms"] = sum.pnpMs / n;
  state.counters["success"] = found / n;
}
BENCHMARK(BM_Relocalize)->Arg(25)->Arg(300)->Unit(benchmark::kMillisecond);

// Baseline: the query's feature extraction, which every relocalisation attempt runs first.
void BM_Baseline_QueryAkaze(benchmark::State& state) {
  Setup& s = S();
  const cv::Mat image = orvel::test::RenderView(s.room, s.camera, s.walk[0]);
  for (auto _ : state) benchmark::DoNotOptimize(orvel::test::QueryFeatures(image));
}
BENCHMARK(BM_Baseline_QueryAkaze)->Unit(benchmark::kMillisecond);

// Baseline: ratio matching against every record, without the vocabulary's candidate selection.
void BM_Baseline_MatchEveryRecord(benchmark::State& state) {
  Setup& s = S();
  std::vector<cv::Mat> records;
  for (int i = 0; i < 25; ++i) {
    records.push_back(orvel::test::QueryFeatures(orvel::test::RenderView(s.room, s.camera, s.walk[i])).descriptors);
  }
  for (auto _ : state) {
    size_t total = 0;
    for (int r = 0; r < state.range(0); ++r)
      total += VSLAM_LoopCloser::MatchRatio(s.query.descriptors, records[r % 25], 0.75f).size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Baseline_MatchEveryRecord)->Arg(25)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PrintAccuracy();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
