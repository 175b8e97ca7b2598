// Button press to the first sample of its feedback sound on the sound server's output, on a
// private PulseAudio daemon: the press as the VR system thread hands it to the button controller,
// beside a baseline of a bare playback stream opened and written at the same moment.
#include <benchmark/benchmark.h>
#include <pulse/simple.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "device_api.h"
#include "lumoralinkserver/button_controller.h"
#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/sound_engine.h"
#include "lumoralinkserver/sound_resources.h"
#include "lumoralinkserver/wave_riff.h"
#include "tests/common/private_pulse.h"
#include "tests/common/sink_recorder.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvel::test::SinkRecorder;
constexpr char kSink[] = "orvel_null";

// The daemon of this run, in a private runtime folder.
std::unique_ptr<orvel::test::PrivatePulse> gPulse;
std::string gPulseRuntime;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// Measures `start` (which starts a sound at the returned moment) to the first loud sample.
template <class Start>
void Measure(benchmark::State& state, SinkRecorder& recorder, Start&& start) {
  std::vector<double> latencies;
  for (auto _ : state) {
    const size_t from = recorder.Size();
    const Clock::time_point t0 = start();
    SinkRecorder::TimePoint t1;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!recorder.FirstLoudArrival(from, &t1) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (Clock::now() >= deadline) {
      state.SkipWithError("no sound recorded");
      return;
    }
    latencies.push_back(Ms(t1 - t0));
    state.SetIterationTime(latencies.back() / 1000.0);
    recorder.WaitSoundEnded(from, 100, 5000);  // one sound at a time
  }
  Report(state, latencies);
}

void BM_ButtonPressToFirstSample(benchmark::State& state) {
  if (!gPulse) {
    state.SkipWithError("no sound server");
    return;
  }
  SinkRecorder recorder(kSink, 2);
  if (olAudioOpen() != 1 || !recorder.WaitRecording()) {
    state.SkipWithError("audio open failed");
    return;
  }
  olAudioSetVolume(0.5f);
  orvel::server::HmdSettings settings = orvel::server::GetHmdSettings();
  settings.audioPreview = true;
  orvel::server::SetHmdSettings(settings);
  orvel::server::ResetButtonState();
  orvel::server::ButtonSoundEngine().Open();
  sShmOpenVRDriver record{};
  Measure(state, recorder, [&] {
    const Clock::time_point t0 = Clock::now();
    orvel::server::HmdButtonContoller(&record, true, false, false, 0.005f);
    orvel::server::HmdButtonContoller(&record, false, false, false, 0.005f);
    return t0;
  });
  orvel::server::ButtonSoundEngine().Close();
  olAudioClose();
}
BENCHMARK(BM_ButtonPressToFirstSample)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

// Baseline: a bare playback stream opened at t0 with the same short target latency, writing the
// first 100 ms of the same sound.
void BM_BareStreamToFirstSample(benchmark::State& state) {
  if (!gPulse) {
    state.SkipWithError("no sound server");
    return;
  }
  SinkRecorder recorder(kSink, 2);
  const auto wave = orvel::server::ParseWave(orvel::server::FindSoundResource(104));
  if (!wave || !recorder.WaitRecording()) {
    state.SkipWithError("setup failed");
    return;
  }
  const pa_sample_spec format{PA_SAMPLE_S16LE, 48000, 1};
  pa_buffer_attr attr{static_cast<uint32_t>(-1), 48000 / 20 * 2, static_cast<uint32_t>(-1),
                      static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
  const size_t bytes = std::min<size_t>(wave->samples.size(), 48000 / 10 * 2);
  Measure(state, recorder, [&] {
    const Clock::time_point t0 = Clock::now();
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "bench", PA_STREAM_PLAYBACK, kSink, "baseline", &format,
                                 nullptr, &attr, &error);
    if (s) {
      pa_simple_write(s, wave->samples.data(), bytes, &error);
      pa_simple_drain(s, &error);
      pa_simple_free(s);
    }
    return t0;
  });
}
BENCHMARK(BM_BareStreamToFirstSample)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace orvel::bench {
// The runtime folder of this run's private sound daemon; "" when none runs.
std::string PulseRuntimeDir() { return gPulse ? gPulseRuntime : std::string(); }
}  // namespace orvel::bench

int main(int argc, char** argv) {
  // A private runtime folder: the daemon never meets the user's own sound server.
  char tmpl[] = "/tmp/orvel-bench-sound-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  for (const char* sub : {"runtime", "home", "config"})
    std::filesystem::create_directories(dir + "/" + sub);
  gPulseRuntime = dir + "/runtime";
  setenv("XDG_RUNTIME_DIR", gPulseRuntime.c_str(), 1);
  setenv("HOME", (dir + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  if (orvel::test::PrivatePulse::Installed()) {
    gPulse = std::make_unique<orvel::test::PrivatePulse>();
    if (!gPulse->Start()) gPulse.reset();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gPulse.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
