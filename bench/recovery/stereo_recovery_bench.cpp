// Time of one stereo recovery of lost controllers on rendered two-camera frames: one hand with 5
// and 12 blobs per camera, both hands with two groups of 6 and of 12 blobs. The baseline of the
// same run is recovery_bench.cpp's single cv::solvePnP on six points.
#include <benchmark/benchmark.h>

#include "core/vesk_api.h"
#include "recovery/pose_recovery.h"
#include "recovery/two_hand_pose_recovery.h"
#include "stereo_fixture.h"

namespace {

using recovery_test::Scene;
using recovery_test::StereoOptions;

// One entry per hand. Both solvers get the same list, so neither hand is passed in as still
// tracked.
const std::vector<int> kBothLost{tamo_hand::TrackLost, tamo_hand::TrackLost};

// Works for any recovery type that takes these four arguments. The LED count comes from the first
// hand's list alone.
template <typename T>
T MakeRecovery() {
  return T(
      std::make_shared<tamo_hand::Id2RefineCls>(Scene().calib, int(Scene().ledPoints[0].size())),
      Scene().calib, Scene().ledPoints, Scene().ledNormals);
}

// The LEDs that the pose shows (up to `blobs`), and strays up to `blobs` blobs per camera.
StereoOptions Fill(int visible, int blobs) {
  StereoOptions o;
  o.keepLeds = blobs;
  // With 8 LEDs visible, 12 blobs need 4 strays; for 5 blobs the difference would be -3, so none
  // are added.
  o.strays = blobs > visible ? blobs - visible : 0;
  return o;
}

void OneHand(benchmark::State& state, int blobs) {
  const auto T_C0_GP = recovery_test::FacingCamera({0.02, -0.01, 0.4}, 14.0);
  // A first render of the same pose only counts the LEDs camera 0 sees. That count sets the
  // strays, so camera 1 may end up with another total, and both totals are reported.
  const int visible =
      int(recovery_test::OneHandFrame(1, T_C0_GP, 3.0).frame.pair.observations[0].size());
  const auto s = recovery_test::OneHandFrame(1, T_C0_GP, 3.0, 1, Fill(visible, blobs));
  const auto recovery = MakeRecovery<tamo_hand::PoseRecovery>();
  int regained = 0;
  for (auto _ : state) {
    // A fresh result for each pass, so no pass starts from the pose found before it.
    tamo_hand::HandRecoveryResult r;
    regained += recovery.RecoverOneHand(s.frame, r, kBothLost) ? 1 : 0;
    benchmark::DoNotOptimize(r.camera);
  }
  state.counters["blobs_cam0"] = double(s.frame.pair.observations[0].size());
  state.counters["blobs_cam1"] = double(s.frame.pair.observations[1].size());
  // Called after the loop, so this extra triangulation is not in the measured time.
  state.counters["candidates"] = double(recovery.TriangulateHandCandidates(s.frame).size());
  // 1.0 means that every pass regained the hand; below that, the time includes failed attempts.
  state.counters["regained"] = double(regained) / double(state.iterations());
}

void TwoHands(benchmark::State& state, int blobs) {
  const Eigen::Vector3d left(-0.12, 0.05, 0.5), right(0.12, -0.03, 0.45);
  const auto probe = recovery_test::TwoHandFrame(left, right);
  int visible = 0;
  // One label only: counting the blobs of both hands would overstate `visible` and leave too few
  // strays.
  for (const auto& b : probe.frame.pair.observations[0]) visible += b.label == 4 ? 1 : 0;
  const auto s = recovery_test::TwoHandFrame(left, right, Fill(visible, blobs));
  const auto recovery = MakeRecovery<tamo_hand::TwoHandPoseRecovery>();
  int regained = 0;
  for (auto _ : state) {
    // Starts empty; the reads below rely on the call leaving at least two entries.
    std::vector<tamo_hand::HandRecoveryResult> out;
    recovery.RecoverTwoHands(out, s.frame, kBothLost);
    regained += int(out[0].valid) + int(out[1].valid);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["blobs_cam0"] = double(s.frame.pair.observations[0].size());
  // Counts hands, not passes: 2.0 means both were regained every time.
  state.counters["regained_hands"] = double(regained) / double(state.iterations());
}

void BM_RecoverOneHand_5Blobs(benchmark::State& s) { OneHand(s, 5); }
void BM_RecoverOneHand_12Blobs(benchmark::State& s) { OneHand(s, 12); }
void BM_RecoverTwoHands_2x6Blobs(benchmark::State& s) { TwoHands(s, 6); }
void BM_RecoverTwoHands_2x12Blobs(benchmark::State& s) { TwoHands(s, 12); }
BENCHMARK(BM_RecoverOneHand_5Blobs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoverOneHand_12Blobs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoverTwoHands_2x6Blobs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoverTwoHands_2x12Blobs)->Unit(benchmark::kMillisecond);

}  // namespace
