// Head tracking end to end: rendered sequences replayed through the exports by the replay tool's
// code, one row per trajectory and thread count. Figures beside same-run baselines:
//  - ATE of the visual and the published pose (SE(3)-aligned) beside the ATE of standing still
//    (a zero estimate aligned the same way: the motion there was to track);
//  - ms per stereo pair, all-in and by stage, beside the bare feature detection on the same left
//    images (the front end's unavoidable part);
//  - us per IMU sample through the export beside the IMU filter's update alone.
// ORVEL_BENCH_SECONDS (> 0) cuts every sequence to that length; ORVEL_BENCH_SEQUENCES lists the
// trajectories (comma-separated; default: room-slow, still-2s, blank-wall, cover-right,
// fast-turn, room-walk).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "orvelhmd_6dof/vslam_feature_config.h"
#include "orvelhmd_6dof/vslam_imu_filter.h"
#include "platform/process.h"
#include "sim/sequence_generator.h"
#include "tools/vslam_replay/vslam_replay.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double EnvSeconds() {
  const char* v = std::getenv("ORVEL_BENCH_SECONDS");
  return v ? std::atof(v) : 0.0;
}

std::vector<std::string> Sequences() {
  const char* v = std::getenv("ORVEL_BENCH_SEQUENCES");
  std::string list = v && *v ? v : "room-slow,still-2s,blank-wall,cover-right,fast-turn,room-walk";
  std::vector<std::string> names;
  std::stringstream in(list);
  for (std::string name; std::getline(in, name, ',');) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::string Root() {
  static const std::string root = [] {
    std::string base = (fs::temp_directory_path() / "orvel-replay-bench-XXXXXX").string();
    if (!mkdtemp(base.data())) std::abort();
    return base;
  }();
  return root;
}

// The sequence folder, rendered on first use.
const std::string& Folder(const std::string& name) {
  static std::map<std::string, std::string> folders;
  std::string& folder = folders[name];
  if (folder.empty()) {
    orvel::sim::GeneratorOptions options;
    options.maxDurationS = EnvSeconds();
    std::string error;
    auto gen = orvel::sim::SequenceGenerator::Create(name, options, &error);
    folder = Root() + "/" + name;
    if (!gen || !gen->WriteFolder(folder, false, &error)) {
      std::fprintf(stderr, "replay_bench: %s\n", error.c_str());
      std::abort();
    }
  }
  return folder;
}

// ATE of a zero estimate: the RMS distance of the true positions from their mean.
double StandStillAteMm(const orvel::replay::ReplayRun& run) {
  std::vector<Eigen::Vector3d> p;
  for (const auto& f : run.frames) {
    for (const auto& g : run.groundTruth) {
      if (g.timeNs >= f.timeNs) {
        p.push_back(g.p);
        break;
      }
    }
  }
  if (p.empty()) return -1;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const auto& x : p) mean += x;
  mean /= static_cast<double>(p.size());
  double sum = 0;
  for (const auto& x : p) sum += (x - mean).squaredNorm();
  return std::sqrt(sum / static_cast<double>(p.size())) * 1000.0;
}

// Feature detection on the left images, as the tracker configures it (ms per image).
double DetectionMs(const std::string& folder, int images) {
  VSLAM_FeatureConfig config;
  std::vector<double> ms;
  for (int k = 0; k < images; ++k) {
    const fs::path list = fs::path(folder) / "cam0/data";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(list)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    const cv::Mat image =
        cv::imread(files[static_cast<size_t>(k) % files.size()].string(), cv::IMREAD_GRAYSCALE);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    const auto start = Clock::now();
    config.detector->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  double sum = 0;
  for (double x : ms) sum += x;
  return ms.empty() ? 0 : sum / static_cast<double>(ms.size());
}

// The IMU filter's update alone, on resting samples (us per sample).
double ImuFilterUs(int samples) {
  std::ostringstream err;
  VSLAM_ImuFilter filter(err);
  const Eigen::Vector3d a(0, -1, 0);
  Eigen::Vector3d w(0.5, 0, 0);
  const auto start = Clock::now();
  for (int i = 0; i < samples; ++i) {
    w.x() = -w.x();
    filter.Update(0.001, a, w);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / samples;
}

void BM_Replay(benchmark::State& state, const std::string& name, bool suppression) {
  const int threads = static_cast<int>(state.range(0));
  const int previous = cv::getNumThreads();
  if (threads > 0) cv::setNumThreads(threads);
  orvel::replay::ReplayOptions options;
  options.folder = Folder(name);
  options.relocalization = true;
  options.suppression = suppression;
  orvel::replay::ReplayRun run;
  for (auto _ : state) {
    std::string error;
    if (!orvel::replay::Replay(options, &run, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  const orvel::replay::Figures f = orvel::replay::Evaluate(run);
  state.counters["ATE_vis_mm"] = f.ateVisualMm;
  state.counters["ATE_pub_mm"] = f.atePublishedMm;
  state.counters["ATE_still_mm"] = StandStillAteMm(run);
  state.counters["rot_deg"] = f.rotationErrorDeg;
  state.counters["RPE_mm/s"] = f.rpeMmPerS;
  state.counters["RPE_deg/s"] = f.rpeDegPerS;
  state.counters["tracked_%"] = 100.0 * f.trackedShare;
  state.counters["loss_s"] = f.recoveryS;
  state.counters["ms/pair"] = f.msMean;
  state.counters["p95_ms"] = f.msP95;
  state.counters["track_ms"] = f.trackMsMean;
  state.counters["kf+BA_ms"] = f.keyframeMsMean;
  state.counters["reloc_ms"] = f.relocalizeMsMean;
  state.counters["detect_ms"] = DetectionMs(options.folder, 20);
  state.counters["us/IMU"] = f.usPerImuSample;
  state.counters["filter_us"] = ImuFilterUs(20000);
  cv::setNumThreads(previous);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvel::platform::KeepFreedMemory();
  for (const std::string& name : Sequences()) {
    for (const bool suppression : {true, false}) {
      const std::string label = "Replay/" + name + (suppression ? "" : "/no_suppression");
      benchmark::RegisterBenchmark(label.c_str(), BM_Replay, name, suppression)
          ->Arg(1)  // one core
          ->Arg(0)  // all cores
          ->ArgName("threads")
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Root(), ec);
  return 0;
}
