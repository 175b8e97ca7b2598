// The engine end to end on the eight named controller scenes (and the slow scene once more with
// the shipped region detector), and on the lost-controller scenes with recovery and with
// identification alone: each scene runs once from a cold start, in time order on this thread; the
// table after the benchmarks gives its accuracy, identification, time to track and to re-acquire
// a lost hand, and costs beside the same-run baselines. Targets are printed, never enforced.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/identification/controller_e2e.h"

namespace {

using namespace orvel::test::e2e;

// One finished run with the text that heads it in the table. The whole SceneRun is copied in, so
// the table can work out its figures after the benchmarks are over.
struct Entry {
  std::string label;
  std::string description;
  SceneRun run;
};
// RunBench appends here and PrintTable reads once the benchmarks have finished. The table
// therefore follows the order of the runs and leaves out scenes that a command-line filter
// skipped.
std::vector<Entry>& Results() {
  static std::vector<Entry> entries;
  return entries;
}

// The baseline frame: one components pass and solvePnP for each hand drawn.
double BaselineFrameMs(const SceneRun& r) {
  // Mean times count is the total solvePnP time, which is then spread over the camera frames. With
  // components at 0.2 ms, solvePnP at 0.1 ms and 150 solves in 100 frames, the result is 0.2 + 0.1
  // * 150 / 100 = 0.35 ms. A run without frames adds nothing for solvePnP.
  const Figures cc = Summarise(r.componentsMs), pnp = Summarise(r.pnpMs);
  return cc.mean + (r.frames ? pnp.mean * double(pnp.count) / r.frames : 0.0);
}

void RunBench(benchmark::State& state, const orvel::sim::ControllerScene& scene, RunOptions options,
              const std::string& label);

// The scene is looked up by name, for the ordinary scenes and the lost-controller ones alike. The
// label records the two switches, since the same scene can appear in the table more than once.
void BM_Scene(benchmark::State& state, const std::string& name, bool shippedModel, bool recovery) {
  const orvel::sim::ControllerScene scene = orvel::sim::FindControllerScene(name);
  RunOptions options;
  options.shippedModel = shippedModel;
  options.recovery = recovery;
  RunBench(state, scene, options,
           name + (shippedModel ? " (shipped detector)" : "") +
               (recovery ? "" : " (identification alone, recovery off)"));
}

// A crossing scene with the rig the simulator reads from the template files.
void BM_Crossing(benchmark::State& state, const orvel::sim::CrossingCase& c, bool shippedModel) {
  const orvel::sim::ControllerScene scene = orvel::sim::CrossingScene(c);
  RunOptions options;
  options.shippedModel = shippedModel;
  // The options hold a pointer, so the rig has to outlive RunBench; it is the object TemplateRig()
  // returns by reference, not a local copy.
  options.rig = &TemplateRig();
  RunBench(state, scene, options,
           scene.name + (shippedModel ? " (shipped detector)" : " (region boxes from the truth)"));
}

// Shared body of the scene and crossing benchmarks. It turns the baselines on, runs the scene,
// sets the counters and stores the run for the table. Each iteration replaces `run`, so with more
// than one iteration the counters and the table would show the last one.
void RunBench(benchmark::State& state, const orvel::sim::ControllerScene& scene, RunOptions options,
              const std::string& label) {
  options.baselines = true;
  SceneRun run;
  for (auto _ : state) {
    run = RunScene(scene, options);
    // The reported time is the sum of the camera-frame times, turned from milliseconds into
    // seconds. The IMU samples' cost is not in it and has its own counter, as do the baselines.
    double total = 0;
    for (double ms : run.frameMs) total += ms;
    state.SetIterationTime(total * 1e-3);
  }
  const Figures frame = Summarise(run.frameMs), imu = Summarise(run.imuUs);
  state.counters["frame_ms"] = frame.mean;
  state.counters["frame_p95_ms"] = frame.p95;
  state.counters["baseline_ms"] = BaselineFrameMs(run);
  state.counters["imu_us"] = imu.mean;
  state.counters["tracked_mm"] = Summarise(run.trackedMm).mean;
  // Without a reported id there is nothing to divide by, and the rate is given as 0.
  state.counters["id_rate"] = run.marks ? double(run.rightIds) / run.marks : 0.0;
  Results().push_back({label, scene.description, run});
}

// Formats value over baseline: 3.0 against 1.5 gives "2.0x" padded to the column width. A baseline
// of zero or less, as when nothing was measured, gives a dash instead of a division.
std::string Ratio(double value, double baseline) {
  if (baseline <= 0) return "   -";
  char b[32];
  std::snprintf(b, sizeof(b), "%6.1fx", value / baseline);
  return b;
}

// A negative count means that the event did not happen during the scene.
std::string Frames(int n) { return n < 0 ? "never" : std::to_string(n); }

// Prints one block per stored run. The per-frame costs are set against the components and solvePnP
// baseline, the per-sample costs against the strapdown one.
void PrintTable() {
  std::printf(
      "\nController tracking end to end (targets: <= 1 ms per frame with both controllers "
      "locked on one core, <= 1 mm / 0.3 deg, >= 99 %% identification; reported only)\n");
  for (const Entry& e : Results()) {
    const SceneRun& r = e.run;
    const Figures tmm = Summarise(r.trackedMm), tdeg = Summarise(r.trackedDeg);
    const Figures imm = Summarise(r.imuMm), ideg = Summarise(r.imuDeg);
    const Figures pmm = Summarise(r.pnpMm), pdeg = Summarise(r.pnpDeg);
    const Figures frame = Summarise(r.frameMs), locked = Summarise(r.lockedMs);
    const Figures cc = Summarise(r.componentsMs);
    const Figures imu = Summarise(r.imuUs), strap = Summarise(r.strapdownUs);
    const double base = BaselineFrameMs(r);
    // Taking the components mean back out of the baseline leaves the solvePnP share per frame, so
    // the two parts printed below add up to the baseline.
    const double pnpPerFrame = base - cc.mean;
    std::printf("\n== %s: %s (%d camera frames, %zu IMU samples)\n", e.label.c_str(),
                e.description.c_str(), r.frames, imu.count);
    std::printf(
        "  tracked pose error     mean %7.2f mm  p95 %7.2f mm  mean %6.2f deg  p95 %6.2f deg"
        "  (%zu poses)\n",
        tmm.mean, tmm.p95, tdeg.mean, tdeg.p95, tmm.count);
    std::printf(
        "  IMU-rate pose error    mean %7.2f mm  p95 %7.2f mm  mean %6.2f deg  p95 %6.2f deg"
        "  (%zu poses)\n",
        imm.mean, imm.p95, ideg.mean, ideg.p95, imm.count);
    std::printf(
        "  baseline solvePnP      mean %7.2f mm  p95 %7.2f mm  mean %6.2f deg  p95 %6.2f deg"
        "  (true ids, %zu poses)\n",
        pmm.mean, pmm.p95, pdeg.mean, pdeg.p95, pmm.count);
    std::printf(
        "  LED identification     %6.2f %% (%d of %d reported ids right), wrong-hand blobs "
        "%d\n",
        r.marks ? 100.0 * r.rightIds / r.marks : 0.0, r.rightIds, r.marks, r.wrongHand);
    std::printf(
        "  hands tracked          left %d of %d, right %d of %d frames showing 5 LEDs; "
        "fused output lags the truth by %.1f ms (%zu moving samples)\n",
        r.trackedShowingFrames[0], r.showingFrames[0], r.trackedShowingFrames[1],
        r.showingFrames[1], r.fusedLagMs, r.fusedLagSamples);
    std::printf("  frames to first track  left %s, right %s", Frames(r.firstTrack[0]).c_str(),
                Frames(r.firstTrack[1]).c_str());
    for (size_t k = 0; k < r.reacquire.size(); ++k) {
      std::printf("%s%s", k == 0 ? "; re-acquisition after occlusion: " : ", ",
                  Frames(r.reacquire[k]).c_str());
    }
    std::printf("\n");
    // This block appears just for runs with an occlusion entry. firstPosesMm and firstPosesDeg are
    // read with the index of reacquire, so the three lists must keep one entry per occlusion in
    // the same order.
    if (!r.reacquire.empty()) {
      for (size_t k = 0; k < r.reacquire.size(); ++k) {
        std::printf(
            "  lost hand, occlusion %zu  %s frames to a confirmed pose; first %d poses "
            "%.2f mm %.2f deg\n",
            k, Frames(r.reacquire[k]).c_str(), kFirstPoses, r.firstPosesMm[k], r.firstPosesDeg[k]);
      }
      std::printf(
          "  hand swaps             left %d, right %d frames tracked nearer the other "
          "controller\n",
          r.swapFrames[0], r.swapFrames[1]);
      // The path index is the same in recoveryCalls and in the first dimension of regained: 0
      // two-hand, 1 single-camera two-hand, 2 one-hand, 3 single-camera one-hand. The second index
      // of regained is the hand, left before right.
      std::printf(
          "  recovery paths         calls two-hand %d, single-camera two-hand %d, "
          "one-hand %d, single-camera one-hand %d\n",
          r.recoveryCalls[0], r.recoveryCalls[1], r.recoveryCalls[2], r.recoveryCalls[3]);
      std::printf(
          "                         regained (left/right) two-hand %d/%d, single-camera "
          "two-hand %d/%d, one-hand %d/%d, single-camera one-hand %d/%d; three-point "
          "starts %d/%d\n",
          r.regained[0][0], r.regained[0][1], r.regained[1][0], r.regained[1][1], r.regained[2][0],
          r.regained[2][1], r.regained[3][0], r.regained[3][1], r.threePointStarts[0],
          r.threePointStarts[1]);
    }
    // One character per status, so a run of 0, 0, 3 prints as "003" and the columns of both hands
    // line up. This works for single-digit values, 0 to 9.
    for (int h = 0; h < 2; ++h) {
      std::string line;
      for (int s : r.status[h]) line += char('0' + s);
      std::printf("  %s status per frame  %s\n", h == 0 ? "left " : "right", line.c_str());
    }
    std::printf(
        "  ms per camera frame    mean %7.3f  p95 %7.3f  max %7.3f | baseline %7.3f "
        "(components %.3f + solvePnP %.3f)  ratio %s\n",
        frame.mean, frame.p95, frame.max, base, cc.mean, pnpPerFrame,
        Ratio(frame.mean, base).c_str());
    std::printf(
        "  ms, both locked        mean %7.3f  p95 %7.3f  max %7.3f  (%zu frames)  ratio %s\n",
        locked.mean, locked.p95, locked.max, locked.count, Ratio(locked.mean, base).c_str());
    for (const auto& [name, t] : r.stages) {
      // rfind with position 0 tests whether the name starts with "0". That prefix is what sorts
      // stages into the two lists, so a new stage's name decides where it is printed and how it is
      // averaged.
      if (name.rfind("0", 0) == 0) continue;  // the IMU road's stages are below
      // Divided by the camera frames and not by the calls: a stage that took 10 ms over 50 calls
      // in a 100-frame scene shows 0.1 ms, its share of a frame, comparable with the baseline.
      const double perFrame = r.frames ? t.totalMs / r.frames : 0.0;
      std::printf("    stage %-30s %7.3f ms per frame (%d calls)  ratio %s\n", name.c_str(),
                  perFrame, t.calls, Ratio(perFrame, base).c_str());
    }
    std::printf(
        "  us per IMU sample      mean %7.2f  p95 %7.2f  max %7.2f | baseline strapdown "
        "%.3f  ratio %s\n",
        imu.mean, imu.p95, imu.max, strap.mean, Ratio(imu.mean, strap.mean).c_str());
    for (const auto& [name, t] : r.stages) {
      if (name.rfind("0", 0) != 0) continue;
      // Here the divisor is the stage's own calls, and milliseconds become microseconds: 2 ms over
      // 400 calls gives 5 us.
      const double perSample = t.calls ? t.totalMs * 1e3 / t.calls : 0.0;
      std::printf("    stage %-30s %7.2f us per call (%d calls)\n", name.c_str(), perSample,
                  t.calls);
    }
  }
}

}  // namespace

// The benchmarks are registered at run time because their names and number come from the scene
// lists. Registration has to come before RunSpecifiedBenchmarks, and the table after it, when the
// results exist.
int main(int argc, char** argv) {
  for (const orvel::sim::ControllerScene& s : orvel::sim::ControllerScenes()) {
    // A single iteration keeps the library from repeating a scene to gain precision, and manual
    // time makes it report the sum that RunBench sets. The trailing false and true are
    // shippedModel and recovery.
    benchmark::RegisterBenchmark(("BM_Scene/" + s.name).c_str(), BM_Scene, s.name, false, true)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_Scene/slow_shipped_detector", BM_Scene, std::string("slow"),
                               true, true)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // Lost controllers, with recovery and with identification alone.
  for (const orvel::sim::ControllerScene& s : orvel::sim::LostControllerScenes()) {
    // Each lost-controller scene is registered twice, so the same table shows what recovery gains
    // over identification alone.
    for (const bool recovery : {true, false}) {
      const std::string name = "BM_LostScene/" + s.name + (recovery ? "" : "_recovery_off");
      benchmark::RegisterBenchmark(name.c_str(), BM_Scene, s.name, false, recovery)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  // The right controller passing behind the left one while one of them still searches.
  for (const orvel::sim::CrossingCase& c : orvel::sim::CrossingCases()) {
    for (const bool shipped : {true, false}) {
      // trackedFirst 1 with speed 0.5 and shipped false becomes
      // "BM_Crossing/left_0.50_truth_boxes". Speeds that agree to two decimals would share a name.
      char name[96];
      std::snprintf(name, sizeof(name), "BM_Crossing/%s_%.2f%s",
                    c.trackedFirst == 1 ? "left" : "right", c.speed, shipped ? "" : "_truth_boxes");
      benchmark::RegisterBenchmark(name, BM_Crossing, c, shipped)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  // Initialize takes out the flags it knows. Whatever is left over is reported and ends the
  // program before a scene has run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  return 0;
}
