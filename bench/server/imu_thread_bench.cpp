// The server's IMU compute thread on the simulated HID stream (1 kHz) and the real head tracking:
// the pass's time from taking a sample to publishing its pose (goal: p99 at most 0.2 ms), report
// arrival to publication (for information: the thread wakes on each report, at the latest once a
// 1 ms period), and the pass-to-pass times. Baselines from the same run: a sleep-only 1 ms loop's
// jitter, and the bare publication (bus mutex, pose copy, release).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "device_api.h"
#include "lumoralinkserver/imu_compute_thread.h"
#include "lumoralinkserver/request_loop.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/thread_timing.h"
#include "orvelhmd_6dof/vslam_api.h"
#include "platform/clock.h"
#include "platform/time_units.h"
#include "shared_hmd_data_bus.h"
#include "shm_accessor_api.h"
#include "sim/fake_sysfs.h"
#include "sim/hid_device.h"
#include "sim/sequence_generator.h"

using orvel::bus::AtomicStore;
namespace srv = orvel::server;

namespace {

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The runtime library's HID reader, timed: when each pass polls, when each sample is taken, and
// (read at the next take, on the same thread) when its pose was published.
class TimedHid final : public srv::HidSampleSource {
 public:
  // `waitOnReports` false hides the device's descriptor: the thread keeps its 1 ms period only.
  TimedHid(sShmOpenVRDriver* record, int64_t epochNs, int64_t endNs, bool waitOnReports)
      : waitOnReports_(waitOnReports),
        record_(record),
        epochNs_(epochNs),
        startNs_(orvel::platform::MonotonicNowNs()),
        endNs_(endNs) {}
  int Poll() override {
    const int64_t now = orvel::platform::MonotonicNowNs();
    Close();
    if (lastPollNs_ != 0) periodsUs.push_back((now - lastPollNs_) * 1e-3);
    lastPollNs_ = now;
    if (now > endNs_) AtomicStore(record_->runState, uint8_t(kRunStateStopped));
    return olHIDGetDataPolling();
  }
  int Get(int index, sShmHIDPackData* data) override {
    Close();
    const int r = olHIDGetData(index, data);
    if (r > 0) {
      takenNs_ = orvel::platform::MonotonicNowNs();
      arrivalNs_ = epochNs_ + orvel::platform::NsFromSampleSteps(data->sampleTime);
      publishedBefore_ = record_->headPoseTime;
    }
    return r;
  }
  int ReadableFd() override { return waitOnReports_ ? olHIDGetReadableFd() : -1; }
  std::vector<double> takeToPublishUs, arrivalToPublishUs, periodsUs;

 private:
  const bool waitOnReports_;
  // The pose of the sample taken last, if it was published since.
  void Close() {
    if (takenNs_ == 0) return;
    const uint64_t published = record_->headPoseTime;
    if (published != publishedBefore_) {
      const int64_t publishedNs = orvel::platform::NsFromHeadPoseTime(published);
      takeToPublishUs.push_back(std::max<int64_t>(0, publishedNs - takenNs_) * 1e-3);
      // Reports queued before the thread started are its first drain, not its latency.
      if (arrivalNs_ >= startNs_) arrivalToPublishUs.push_back((publishedNs - arrivalNs_) * 1e-3);
    }
    takenNs_ = 0;
  }
  sShmOpenVRDriver* record_;
  int64_t epochNs_, startNs_, endNs_;
  int64_t lastPollNs_ = 0, takenNs_ = 0, arrivalNs_ = 0;
  uint64_t publishedBefore_ = 0;
};

// The same 1 ms period kept by sleeping only (absolute, to 1 ms after each pass start), on a
// thread of the same priority: the jitter baseline.
std::vector<double> SleepOnlyPeriods(double seconds) {
  std::vector<double> periods;
  std::thread t([&] {
    srv::RaiseToTimeCritical();
    int64_t last = orvel::platform::MonotonicNowNs();
    const int64_t end = last + static_cast<int64_t>(seconds * 1e9);
    while (last < end) {
      const int64_t deadline = last + 1'000'000;
      timespec ts{static_cast<time_t>(deadline / 1'000'000'000),
                  static_cast<long>(deadline % 1'000'000'000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      const int64_t now = orvel::platform::MonotonicNowNs();
      periods.push_back((now - last) * 1e-3);
      last = now;
    }
  });
  t.join();
  return periods;
}

double JitterP99(const std::vector<double>& periodsUs) {
  std::vector<double> d;
  for (double p : periodsUs) d.push_back(std::fabs(p - 1000.0));
  return Percentile(d, 0.99);
}

void BM_ImuThreadPublication(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  char tmpl[] = "/tmp/orvel-bench-imu-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  setenv("ORVEL_SHM_PREFIX", ("bimu" + std::to_string(getpid()) + "_").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  srv::SetServerLogFilePath(dir + "/server.log");
  orvel::sim::FakeSysfs sysfs(dir + "/sysfs");
  setenv("ORVEL_SYSFS_ROOT", sysfs.Root().c_str(), 1);
  orvel::sim::SimContext context{dir, sysfs};

  // Head tracking open on a rig's calibration, so the IMU path does its whole work.
  std::string error;
  auto sequence = orvel::sim::SequenceGenerator::Create("room-slow", {}, &error);
  if (!sequence || !sequence->Rig().WriteCalibration(dir, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  olVSLAM_OpenDataSet(dir + "/orvelhmd_conf.json");

  const int64_t epochNs = orvel::platform::MonotonicNowNs();
  orvel::sim::SimHidDevice::Options options;
  options.epochNs = epochNs;
  orvel::sim::SimHidDevice device(options);
  if (!device.Start(context, &error) || olHIDOpen(2) != 1 || olSHMReaderOpen(true) != 1) {
    state.SkipWithError(("set-up failed: " + error).c_str());
    return;
  }
  SharedHMDDataBus* bus = olSHMReader_GetInstance();
  auto* record = bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver));
  srv::hmdPresent.store(1);

  // Baselines first, on an idle machine state.
  const std::vector<double> sleepOnly = SleepOnlyPeriods(seconds);
  std::vector<double> bare;
  float pose[12] = {};
  for (int i = 0; i < 20000; ++i) {
    const int64_t t0 = orvel::platform::MonotonicNowNs();
    if (bus->Mutex(100)) {
      std::memcpy(record->headPose, pose, sizeof pose);
      record->headPoseTime = orvel::platform::HeadPoseTimeFromNs(t0);
      bus->MutexRelease();
    }
    bare.push_back((orvel::platform::MonotonicNowNs() - t0) * 1e-3);
  }

  auto run = [&](bool waitOnReports) {
    std::memset(record, 0, sizeof *record);
    AtomicStore(record->runState, uint8_t(kRunStateMirror));
    auto timed = std::make_unique<TimedHid>(
        record, epochNs, orvel::platform::MonotonicNowNs() + static_cast<int64_t>(seconds * 1e9),
        waitOnReports);
    srv::SetHidSampleSource(timed.get());
    std::thread imu(srv::IMUComputeThread, record);
    imu.join();
    srv::SetHidSampleSource(nullptr);
    return timed;
  };
  for (auto _ : state) {
    // Baseline: the same thread keeping its 1 ms period only.
    const auto periodOnly = run(false);
    const auto woken = run(true);
    const TimedHid& timed = *woken;
    state.counters["arrival_to_publish_period_only_p50_us(baseline)"] =
        Percentile(periodOnly->arrivalToPublishUs, 0.50);
    state.counters["arrival_to_publish_period_only_p99_us(baseline)"] =
        Percentile(periodOnly->arrivalToPublishUs, 0.99);
    state.counters["take_to_publish_p50_us"] = Percentile(timed.takeToPublishUs, 0.50);
    state.counters["take_to_publish_p99_us"] = Percentile(timed.takeToPublishUs, 0.99);
    state.counters["bare_publish_p99_us(baseline)"] = Percentile(bare, 0.99);
    state.counters["arrival_to_publish_p50_us"] = Percentile(timed.arrivalToPublishUs, 0.50);
    state.counters["arrival_to_publish_p99_us"] = Percentile(timed.arrivalToPublishUs, 0.99);
    state.counters["period_jitter_p99_us"] = JitterP99(timed.periodsUs);
    state.counters["sleep_only_jitter_p99_us(baseline)"] = JitterP99(sleepOnly);
    state.counters["samples"] = static_cast<double>(timed.takeToPublishUs.size());
  }
  olHIDClose();
  olVSLAM_Close();
  device.Stop();
  olSHMReaderClose();
  srv::SetServerLogFilePath("");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ImuThreadPublication)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
