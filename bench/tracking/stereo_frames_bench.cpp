// Visual front end per stereo pair on the rendered room-walk sequence, at 1, 2 and all cores:
// frame construction, feature extraction split into its stages, descriptor matching, all-in;
// and the renderer per image. Every figure has the baseline beside it: a 7x7 Gaussian blur of
// one 640x480 image on one core, measured in the same run ("baseline_ms"). The simulated stereo
// camera playing room-walk: head-tracking pairs a second it delivers ("pairs_per_s", of 30 at
// its 60 frames a second) beside what rendering its frames one after the other allows
// ("serial_pairs_per_s": one over the render time of a head-tracking frame and the frame after
// it, measured in the same run).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "camera/camera_api.h"
#include "orvelhmd_6dof/vslam_feature_config.h"
#include "orvelhmd_6dof/vslam_stereo_frame.h"
#include "platform/clock.h"
#include "sim/camera_device.h"
#include "sim/fake_sysfs.h"
#include "sim/sequence_generator.h"
#include "sim/stereo_renderer.h"

namespace {

constexpr int kPairs = 30;  // one second of room-walk, from 10 s on

// Built once by GetData and shared read-only by the benchmarks. The images must stay as rendered,
// so code that needs to change pixels works on copies. The camera sits behind a pointer because
// frames are handed its address, which stays the same when the struct is returned from the
// function that fills it.
struct Data {
  std::unique_ptr<orvel::sim::SequenceGenerator> generator;
  std::unique_ptr<VSLAM_StereoCamera> camera;
  std::vector<cv::Mat> left, right;
  double baselineMs = 0;
};

// Leaves OpenCV set to one thread. The benchmarks that choose a thread count therefore call
// GetData before cv::setNumThreads; the other way round, the first one to run would be timed on a
// single core whatever its argument.
double MeasureBaselineMs() {
  cv::setNumThreads(1);
  cv::Mat image(480, 640, CV_8UC1), out;
  cv::randu(image, 0, 255);
  // Five untimed blurs first, so that allocating the output and other first-call costs stay out of
  // the mean over the 200 timed runs.
  for (int i = 0; i < 5; ++i) cv::GaussianBlur(image, out, cv::Size(7, 7), 0);
  const int runs = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) cv::GaussianBlur(image, out, cv::Size(7, 7), 0);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
             .count() /
         runs;
}

// The static local is filled on the first call, so rendering and the baseline measurement happen
// once per process. Callers reach it outside their timing loops, which keeps that cost out of the
// figures.
const Data& GetData() {
  static const Data data = [] {
    Data d;
    std::string error;
    d.generator = orvel::sim::SequenceGenerator::Create("room-walk", {}, &error);
    const auto& rig = d.generator->Rig();
    d.camera = std::make_unique<VSLAM_StereoCamera>(
        rig.Width(), rig.Height(), 0.3f, 3.0f, rig.BaselineM(), rig.K(0), rig.K(1), rig.D(0),
        rig.D(1), rig.R1(), rig.R2(), rig.P1(), rig.P2());
    for (int k = 0; k < kPairs; ++k) {
      // At 30 pairs a second index 300 lies at 10.0 s and the last one, 329, at about 10.97 s.
      const auto pair = d.generator->Pair(300 + k);
      d.left.push_back(pair.left);
      d.right.push_back(pair.right);
    }
    d.baselineMs = MeasureBaselineMs();
    return d;
  }();
  return data;
}

// An argument of 0 stands for all hardware threads; a positive one is the thread count itself.
// Needs a benchmark registered with an argument, since it reads range(0).
int Threads(const benchmark::State& state) {
  return state.range(0) > 0 ? static_cast<int>(state.range(0))
                            : static_cast<int>(std::thread::hardware_concurrency());
}

// Called after the timing loop, when the iteration count is final. perIteration is the number of
// items one iteration handled, from which the library derives items per second: 1 for most
// callers, 2 where both images of a pair count separately.
void Finish(benchmark::State& state, int64_t perIteration) {
  state.counters["baseline_ms"] = GetData().baselineMs;
  state.counters["threads"] = Threads(state);
  state.SetItemsProcessed(state.iterations() * perIteration);
}

// A frame over copies of the pair's buffers (construction equalises them in place).
VSLAM_StereoFrame MakeFrame(const Data& d, int k, cv::Mat& l, cv::Mat& r) {
  // copyTo allocates only when size or type differ, so passing the same l and r again reuses their
  // memory. It also overwrites what an earlier frame over them was built on, so frames that must
  // coexist need buffers of their own.
  d.left[static_cast<size_t>(k)].copyTo(l);
  d.right[static_cast<size_t>(k)].copyTo(r);
  // The first argument spaces the frames as in the sequence: k = 15 gives 0.5 s.
  return VSLAM_StereoFrame(k / 30.0, d.camera.get(), l.data, r.data, Eigen::Matrix3d::Identity());
}

void BM_FrameConstruction(benchmark::State& state) {
  const Data& d = GetData();
  cv::setNumThreads(Threads(state));
  cv::Mat l, r;
  int k = 0;
  for (auto _ : state) {
    // The two image copies in MakeFrame are timed along with the construction. The index runs 0 to
    // 29 and starts again, so any number of iterations stays within the stored pairs.
    VSLAM_StereoFrame f = MakeFrame(d, k++ % kPairs, l, r);
    benchmark::DoNotOptimize(f.left.data);
  }
  Finish(state, 1);
}

void BM_Equalise(benchmark::State& state) {
  const Data& d = GetData();
  cv::setNumThreads(Threads(state));
  cv::Mat l, r;
  int k = 0;
  for (auto _ : state) {
    // Writes into l and r, leaving the shared images untouched. Only the second call advances k,
    // so both calls work on the same pair.
    cv::equalizeHist(d.left[static_cast<size_t>(k % kPairs)], l);
    cv::equalizeHist(d.right[static_cast<size_t>(k++ % kPairs)], r);
  }
  Finish(state, 1);
}

void BM_Akaze(benchmark::State& state) {
  const Data& d = GetData();
  cv::setNumThreads(Threads(state));
  VSLAM_FeatureConfig config;
  // Equalised before the loop, so the timing covers detection and description alone, on left
  // images only.
  std::vector<cv::Mat> equalised(kPairs);
  for (int k = 0; k < kPairs; ++k)
    cv::equalizeHist(d.left[static_cast<size_t>(k)], equalised[static_cast<size_t>(k)]);
  int k = 0;
  size_t features = 0;
  for (auto _ : state) {
    std::vector<cv::KeyPoint> kps;
    cv::Mat desc;
    config.detector->detectAndCompute(equalised[static_cast<size_t>(k++ % kPairs)], cv::noArray(),
                                      kps, desc);
    features += kps.size();
  }
  // Mean number of keypoints per image, to read the time against: the cost depends on how many
  // there are to describe.
  state.counters["features"] =
      static_cast<double>(features) / static_cast<double>(state.iterations());
  Finish(state, 1);
}

// Undistortion of the left keypoints and of as many right positions: both calls of a pair.
void BM_Undistort(benchmark::State& state) {
  const Data& d = GetData();
  cv::setNumThreads(Threads(state));
  VSLAM_FeatureConfig config;
  cv::Mat eq;
  cv::equalizeHist(d.left[0], eq);
  std::vector<cv::KeyPoint> kps;
  cv::Mat desc;
  config.detector->detectAndCompute(eq, cv::noArray(), kps, desc);
  std::vector<cv::Point2d> pts;
  // The detector delivers float positions; they are widened to double once here, outside the timed
  // loop.
  for (const auto& kp : kps) pts.emplace_back(kp.pt);
  std::vector<cv::Point2d> out;
  for (auto _ : state) {
    // The same points go through both calls, first with the left camera's parameters and then with
    // the right's. The second call overwrites out, as only the cost matters here.
    cv::fisheye::undistortPoints(pts, out, d.camera->leftK, d.camera->leftD, d.camera->R1,
                                 d.camera->P1);
    cv::fisheye::undistortPoints(pts, out, d.camera->rightK, d.camera->rightD, d.camera->R2,
                                 d.camera->P2);
  }
  state.counters["points"] = static_cast<double>(pts.size());
  Finish(state, 1);
}

// DetectGridFeatures whole (AKAZE, undistortion, grid), then the two flow passes, then the
// stereo selection, each on frames prepared outside the timed region.
void BM_DetectGridFeatures(benchmark::State& state) {
  const Data& d = GetData();
  cv::setNumThreads(Threads(state));
  VSLAM_FeatureConfig config;
  cv::Mat l, r;
  int k = 0;
  for (auto _ : state) {
    // Copying the pair and building its frame are kept out of the timing. Each iteration gets a
    // new frame, so detection never starts from an earlier iteration's results.
    state.PauseTiming();
    VSLAM_StereoFrame f = MakeFrame(d, k++ % kPairs, l, r);
    state.ResumeTiming();
    DetectGridFeatures(f.left, f.keypoints, f.descriptors, f.undistortedKeypoints, config.detector,
                       *d.camera);
  }
  Finish(state, 1);
}

// Frames with their left features already detected, for timing the later stages alone. Pair k uses
// buffers 2k and 2k + 1, so pair 3 has 6 and 7 and no two frames share memory. The caller owns the
// buffers and must keep them as long as the frames.
std::vector<VSLAM_StereoFrame> DetectedFrames(const Data& d, std::vector<cv::Mat>& buffers) {
  VSLAM_FeatureConfig config;
  std::vector<VSLAM_StereoFrame> frames;
  buffers.resize(2 * kPairs);
  for (int k = 0; k < kPairs; ++k) {
    frames.push_back(MakeFrame(d, k, buffers[2 * static_cast<size_t>(k)],
                               buffers[2 * static_cast<size_t>(k) + 1]));
    VSLAM_StereoFrame& f = frames.back();
    DetectGridFeatures(f.left, f.keypoints, f.descriptors, f.undistortedKeypoints, config.detector,
                       *d.camera);
  }
  return frames;
}

void BM_FlowPasses(benchmark::State& state) {
  const Data& d = GetData();
  cv::setNumThreads(Threads(state));
  VSLAM_FeatureConfig config;
  std::vector<cv::Mat> buffers;
  const std::vector<VSLAM_StereoFrame> frames = DetectedFrames(d, buffers);
  // Declared outside the loop so that their storage can be reused from one iteration to the next.
  std::vector<cv::Point2f> rightRaw;
  std::vector<uint8_t> tracked;
  int k = 0;
  for (auto _ : state)
    TrackLeftToRight(frames[static_cast<size_t>(k++ % kPairs)], config, rightRaw, tracked);
  Finish(state, 1);
}

void BM_SelectStereoMatches(benchmark::State& state) {
  const Data& d = GetData();
  cv::setNumThreads(Threads(state));
  VSLAM_FeatureConfig config;
  std::vector<cv::Mat> buffers;
  std::vector<VSLAM_StereoFrame> frames = DetectedFrames(d, buffers);
  // The flow results are computed once per pair before timing and kept under the pair's index, so
  // the selection finds the ones that belong to its frame.
  std::vector<std::vector<cv::Point2f>> rightRaw(kPairs);
  std::vector<std::vector<uint8_t>> tracked(kPairs);
  for (int k = 0; k < kPairs; ++k) {
    TrackLeftToRight(frames[static_cast<size_t>(k)], config, rightRaw[static_cast<size_t>(k)],
                     tracked[static_cast<size_t>(k)]);
  }
  int k = 0;
  for (auto _ : state) {
    const size_t i = static_cast<size_t>(k++ % kPairs);
    benchmark::DoNotOptimize(SelectStereoMatches(frames[i], config, rightRaw[i], tracked[i]));
  }
  Finish(state, 1);
}

void BM_ExtractStereoFeatures(benchmark::State& state) {
  const Data& d = GetData();
  cv::setNumThreads(Threads(state));
  VSLAM_FeatureConfig config;
  cv::Mat l, r;
  int k = 0;
  double points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VSLAM_StereoFrame f = MakeFrame(d, k++ % kPairs, l, r);
    state.ResumeTiming();
    ExtractStereoFeatures(f, config);
    // Counts the keypoints flagged with depth; divided by the iterations below, this gives the
    // mean per pair.
    points += static_cast<double>(std::count(f.hasDepth.begin(), f.hasDepth.end(), 1));
  }
  state.counters["stereo_points"] = points / static_cast<double>(state.iterations());
  Finish(state, 1);
}

void BM_MatchDescriptors(benchmark::State& state) {
  const Data& d = GetData();
  cv::setNumThreads(Threads(state));
  VSLAM_FeatureConfig config;
  std::vector<cv::Mat> buffers(2 * kPairs);
  std::vector<VSLAM_StereoFrame> frames;
  for (int k = 0; k < kPairs; ++k) {
    frames.push_back(MakeFrame(d, k, buffers[2 * static_cast<size_t>(k)],
                               buffers[2 * static_cast<size_t>(k) + 1]));
    ExtractStereoFeatures(frames.back(), config);
  }
  int k = 0;
  double matches = 0;
  for (auto _ : state) {
    // Each frame is matched with its successor, so the index stops at 28 of 0 to 29; taking it
    // modulo kPairs would read frames[30], past the end.
    const size_t i = static_cast<size_t>(k++ % (kPairs - 1));
    // Built anew with an empty match list, so the count added below belongs to this iteration
    // alone.
    VSLAM_FramePair pair{&frames[i], &frames[i + 1], {}};
    MatchDescriptors(pair, config);
    matches += static_cast<double>(pair.matches.size());
  }
  state.counters["matches"] = matches / static_cast<double>(state.iterations());
  Finish(state, 1);
}

// Everything a stereo pair costs the front end: construction, extraction, matching with the last.
void BM_AllInPerPair(benchmark::State& state) {
  const Data& d = GetData();
  cv::setNumThreads(Threads(state));
  VSLAM_FeatureConfig config;
  cv::Mat buffers[4];
  // Pair 0 is extracted before timing, so the first iteration already has a predecessor to match
  // with and costs the same kind of work as the rest.
  VSLAM_StereoFrame last = MakeFrame(d, 0, buffers[0], buffers[1]);
  ExtractStereoFeatures(last, config);
  int k = 1;
  for (auto _ : state) {
    // The index wraps at k = 30, so that iteration matches pair 0 with pair 29, almost a second
    // apart on the trajectory, instead of with its neighbour.
    VSLAM_StereoFrame f = MakeFrame(d, k % kPairs, buffers[2 + k % 2], buffers[3 - k % 2]);
    ++k;
    ExtractStereoFeatures(f, config);
    VSLAM_FramePair pair{&last, &f, {}};
    MatchDescriptors(pair, config);
    // Hands this frame on as the next iteration's predecessor; the assignment is part of the timed
    // work.
    last = f;
  }
  Finish(state, 1);
}

void BM_RendererPerImage(benchmark::State& state) {
  const Data& d = GetData();
  cv::setNumThreads(Threads(state));
  cv::Mat l(480, 640, CV_8UC1), r(480, 640, CV_8UC1);
  const auto& trajectory = *d.generator->Sequence().trajectory;
  int k = 0;
  for (auto _ : state) {
    // The time is not wrapped: k = 45 renders the view at 11.5 s, and longer runs move further
    // along the trajectory. One call fills both images, hence the two items per iteration.
    d.generator->Renderer()->Render(trajectory.At(10.0 + k / 30.0), static_cast<uint64_t>(k), false,
                                    l.data, r.data);
    ++k;
  }
  Finish(state, 2);  // items: images
  // The rate flag divides the image count by the elapsed time and the invert flag turns that over,
  // giving seconds per image: 100 iterations in 2 s are 200 images, so 0.01.
  state.counters["ms_per_image"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SimulatedCameraPairs(benchmark::State& state) {
  const Data& d = GetData();
  cv::setNumThreads(Threads(state));
  char folder[] = "/tmp/bench-camera-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = folder;
  orvel::sim::FakeSysfs sysfs(dir + "/sysfs");
  // Set before the camera is started and opened, and removed again once it has stopped, so that
  // later benchmarks do not inherit it.
  setenv("ORVEL_SYSFS_ROOT", sysfs.Root().c_str(), 1);
  orvel::sim::SimContext context{dir, sysfs};
  const int64_t startNs = orvel::platform::MonotonicNowNs() - 10'000'000'000;  // from 10 s on
  auto source = std::make_shared<orvel::sim::RenderedStereoSource>(
      d.generator->Renderer(), d.generator->Sequence(), startNs);
  // What the camera's frames cost when rendered one after the other: a head-tracking frame and
  // the dark frame after it.
  std::vector<uint8_t> l(640 * 480), r(640 * 480);
  const int64_t renderStart = orvel::platform::MonotonicNowNs();
  // Eight frames make four pairs, as each head-tracking frame is followed by a dark one. If the
  // eight take 0.2 s, the serial figure is 20 pairs a second. Measured before the camera starts,
  // so the two do not compete for the cores.
  constexpr int kSerialPairs = 4;
  for (uint32_t n = 0; n < 2 * kSerialPairs; ++n)
    source->Render(n, orvel::platform::MonotonicNowNs(), 640, 480, l.data(), r.data());
  const double serialPairsPerS =
      kSerialPairs / ((orvel::platform::MonotonicNowNs() - renderStart) * 1e-9);

  orvel::sim::SimCameraDevice::Options o;
  o.stereoSource = source;
  orvel::sim::SimCameraDevice camera(o);
  std::string error;
  // The conditions are evaluated left to right and stop at the first failure: the device must run
  // before it is opened, and be open before transfer is switched on.
  if (!camera.Start(context, &error) || bxOpen(0, 0) != 1 || bxVideoTransfer(1) != 0) {
    state.SkipWithError(("camera: " + error).c_str());
    camera.Stop();
    return;
  }
  double pairsPerS = 0;
  for (auto _ : state) {
    // Taking the difference of the counter leaves out frames sent during start-up. The elapsed
    // time is read again after the loop because the last call may run past 3 s. With 180 frames in
    // 3 s the result is 180 / 2 / 3 = 30 pairs a second.
    const int64_t sent = camera.FramesSent(), start = orvel::platform::MonotonicNowNs();
    while (orvel::platform::MonotonicNowNs() - start < 3'000'000'000) bxPreStoreCamData();
    pairsPerS =
        (camera.FramesSent() - sent) / 2.0 / ((orvel::platform::MonotonicNowNs() - start) * 1e-9);
  }
  // Takes things down in the reverse order of the setup: transfer, host side, device, environment,
  // folder. The error code keeps a failed removal from throwing.
  bxVideoTransfer(0);
  bxClose();
  camera.Stop();
  unsetenv("ORVEL_SYSFS_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.counters["pairs_per_s"] = pairsPerS;
  state.counters["serial_pairs_per_s"] = serialPairsPerS;
  // Set by hand instead of through Finish, because this benchmark is compared with the serial
  // figure and not with the blur.
  state.counters["threads"] = Threads(state);
}

void BM_SceneConstruction(benchmark::State& state) {
  for (auto _ : state) {
    orvel::sim::Scene scene(orvel::sim::DefaultRoom(1));
    benchmark::DoNotOptimize(&scene);
  }
  // Finish is not used here: it reads range(0), and this benchmark is registered without an
  // argument.
  state.counters["baseline_ms"] = GetData().baselineMs;
}

// Runs a benchmark on one core, two cores and, through 0, all of them. Real time is reported
// because the main thread's CPU time would leave out the work done on OpenCV's worker threads.
#define PER_CORES(bm) \
  BENCHMARK(bm)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
PER_CORES(BM_FrameConstruction);
PER_CORES(BM_Equalise);
PER_CORES(BM_Akaze);
PER_CORES(BM_Undistort);
PER_CORES(BM_DetectGridFeatures);
PER_CORES(BM_FlowPasses);
PER_CORES(BM_SelectStereoMatches);
PER_CORES(BM_ExtractStereoFeatures);
PER_CORES(BM_MatchDescriptors);
PER_CORES(BM_AllInPerPair);
PER_CORES(BM_RendererPerImage);
// One iteration is enough, as it already averages over 3 s of playback; pairs_per_s is assigned
// and not summed, so with more iterations only the last would count.
BENCHMARK(BM_SimulatedCameraPairs)
    ->Arg(1)
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_SceneConstruction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
