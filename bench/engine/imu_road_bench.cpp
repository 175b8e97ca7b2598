// Cost of one OnIMUFrame_Update on one core, per hand state: a searching hand (the road without
// filtering, the baseline), a tracked hand (prediction from the optical anchor) and a lost hand
// (dead reckoning and arm-model fallback). Counters give the median and the 99th percentile in
// microseconds.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "core/vesk_tracker.h"

namespace {

using namespace tamo_hand;

// One millisecond in the nanosecond units of the time stamps; samples 4 * kMs apart make a 250 Hz
// stream.
constexpr uint64_t kMs = 1000000;

// Stands in for the image-based identifier: it ignores the pictures and gives each result a fixed
// pose and the current score, so the benchmark steers the hand state through score alone.
class ScriptedIdentifier : public HandIdentifier {
 public:
  void process(std::vector<HandFrameResult>& results, double, const std::vector<cv::Mat>&,
               const std::vector<std::vector<ImuFrame>>&, std::vector<int>&) override {
    for (auto& r : results) {
      r.score = score;
      r.trackedPose = {0.1f, 0.2f, 0.3f, 0, 0, 0, 1};
    }
  }
  static std::shared_ptr<HandIdentifier> Create(const HandCalibConfig&,
                                                const std::vector<cv::Point3d>[2],
                                                const std::vector<cv::Point3d>[2],
                                                const std::vector<float>&) {
    return std::make_shared<ScriptedIdentifier>();
  }
  float score = 0.9f;
};

// Slow sines of the sample number i keep the readings changing smoothly. The hand set here, 1,
// must match the one asked for in Status(1).
OriIMUData Sample(uint64_t t, uint64_t i) {
  OriIMUData s;
  s.time = t;
  s.hand = 1;
  s.calibrated = 1;
  s.gyro[0] = 0.3 * std::sin(double(i) * 0.01);
  s.gyro[1] = 0.2;
  s.accel[0] = 9.8;
  s.accel[1] = 0.5 * std::cos(double(i) * 0.02);
  return s;
}

// Black pictures are enough, because ScriptedIdentifier does not look at them.
OriImageData Frame(uint64_t t) {
  OriImageData f;
  f.time = t;
  for (int i = 0; i < 4; ++i) f.images.push_back(cv::Mat::zeros(480, 640, CV_8UC1));
  return f;
}

// state.range(0): 2 searching, 3 tracked, 5 lost.
void BM_OnImuFrameUpdate(benchmark::State& state) {
  // Pinned before the tracker is built, since on Linux threads created later inherit the affinity
  // of the thread that starts them.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof(one), &one);
  const std::string data = ORVEL_TEST_DATA_DIR;
  VeskTracker t(data + "/head.yaml", data + "/template_left_hand.yaml",
                data + "/template_right_hand.yaml", &ScriptedIdentifier::Create);
  // The cast holds because the factory passed just above makes this very type.
  auto& id = static_cast<ScriptedIdentifier&>(t.Identifier());
  uint64_t now = 1000000 * kMs, i = 0;
  Vesk_Pose out;
  // 80 samples give 320 ms of motion history before the first camera frame.
  for (int k = 0; k < 80; ++k) t.OnImuFrame(out, Pose6DOF{}, Sample(now += 4 * kMs, i++));
  const int wanted = int(state.range(0));
  if (wanted >= 3) t.OnCameraFrame(Pose6DOF{}, Frame(now));
  // Only the lost case runs this: after one good frame at score 0.9, eight frames at 0.05 follow,
  // each after 36 ms of samples, 288 ms in all.
  for (int k = 0; k < 8 && wanted == 5; ++k) {
    for (int s = 0; s < 9; ++s) t.OnImuFrame(out, Pose6DOF{}, Sample(now += 4 * kMs, i++));
    id.score = 0.05f;
    t.OnCameraFrame(Pose6DOF{}, Frame(now));
  }
  for (int k = 0; k < 20; ++k) t.OnImuFrame(out, Pose6DOF{}, Sample(now += 4 * kMs, i++));
  // There is no return here: after SkipWithError the timed loop does not run, so us stays empty
  // and the check before the percentiles is needed.
  if (t.Status(1) != wanted) state.SkipWithError("hand not in the wanted state");
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    // The sample is made before the clock is read, so its sine and cosine stay out of the
    // percentiles, though the library's own time per iteration includes them.
    const OriIMUData s = Sample(now += 4 * kMs, i++);
    const auto a = std::chrono::steady_clock::now();
    const int code = t.OnImuFrame(out, Pose6DOF{}, s);
    const auto b = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(code);
    us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.SetLabel(wanted == 2 ? "searching (baseline)" : wanted == 3 ? "tracked" : "lost");
}
BENCHMARK(BM_OnImuFrameUpdate)->Arg(2)->Arg(3)->Arg(5);

}  // namespace
