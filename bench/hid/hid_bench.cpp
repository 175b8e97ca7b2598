// HID IMU channel: decoding cost per report, and report arrival to decoded record through the
// reader (socket stream of the simulated device), so the 1 ms IMU loop has a known budget.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "hid/hid_report.h"
#include "hid/hmd_hid_reader.h"
#include "platform/clock.h"
#include "sim/fake_sysfs.h"
#include "sim/hid_device.h"

namespace {

void BM_DecodeLongReport(benchmark::State& state) {
  const auto report = orvel::sim::EncodeHidReport(orvel::sim::DefaultHidMotion(1'234'567'890), 2);
  sShmHIDPackData record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvel::hid::DecodeReport(report, 2, &record));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeLongReport);

// One report sent by the simulated device, then one poll: send-to-record latency.
void BM_ReportToRecord(benchmark::State& state) {
  char tmpl[] = "/tmp/orvel-bench-hid-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  orvel::sim::FakeSysfs sysfs(dir + "/sysfs");
  setenv("ORVEL_SYSFS_ROOT", sysfs.Root().c_str(), 1);
  orvel::sim::SimContext context{dir, sysfs};
  orvel::sim::SimHidDevice::Options options;
  options.rateHz = 0;
  orvel::sim::SimHidDevice device(options);
  std::string error;
  if (!device.Start(context, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  HmdHidReader reader;
  if (!reader.Open(2)) {
    state.SkipWithError("open failed");
    return;
  }
  while (device.ClientCount() == 0) usleep(1000);
  const int batch = static_cast<int>(state.range(0));
  const auto report = orvel::sim::EncodeHidReport(orvel::sim::DefaultHidMotion(0), 2);
  size_t got = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) device.SendReport(report);
    reader.Poll();
    got += reader.Records().size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(got));
  device.Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReportToRecord)->Arg(1)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
