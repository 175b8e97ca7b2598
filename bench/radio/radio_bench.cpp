// Radio protocol: how many frames per second the reassembly and dispatch take compared with the
// receiver's real rate (2 controllers x 250 IMU samples/s plus input records), and the latency
// from bytes written on the port to the IMU callback on the service's read thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "service/radio/firmware_protocol.h"
#include "service_common/service_utils.h"
#include "sim/fake_sysfs.h"

namespace {

constexpr double kRealFramesPerSecond = 2 * 250 + 2 * 50;

std::vector<uint8_t> ImuFrame(uint8_t hand, uint64_t t) {
  std::vector<uint8_t> p{hand};
  for (int i = 0; i < 8; ++i) p.push_back(uint8_t(t >> (8 * i)));
  for (int i = 0; i < 16; ++i) p.push_back(uint8_t(i));
  std::vector<uint8_t> f = tamo::radio::MakeFrame(tamo::radio::kCmdControllerImuData, p);
  f[32] = tamo::XorChecksum(f.data(), 32);
  return f;
}

// Reassembly and dispatch of a recorded stream fed in chunks of the given size.
void BM_ParseImuStream(benchmark::State& state) {
  std::vector<uint8_t> stream;
  const int frames = 1000;
  for (int i = 0; i < frames; ++i) {
    auto f = ImuFrame(uint8_t(1 + i % 2), uint64_t(i) * 2000000);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  tamo::DongleTimerService timers;
  tamo::FirmwareProtocol proto(timers);
  uint64_t seen = 0;
  proto.SetImuCallback([&](tamo::TvrHandImuRawData*) { ++seen; });
  const size_t chunk = size_t(state.range(0));
  for (auto _ : state) {
    for (size_t pos = 0; pos < stream.size(); pos += chunk)
      proto.OnUartData(stream.data() + pos, uint32_t(std::min(chunk, stream.size() - pos)));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
  state.counters["times_real_rate"] = benchmark::Counter(
      double(state.iterations()) * frames / kRealFramesPerSecond, benchmark::Counter::kIsRate);
  if (seen != uint64_t(state.iterations()) * frames) state.SkipWithError("frames lost");
}
BENCHMARK(BM_ParseImuStream)->Arg(33)->Arg(64)->Arg(1024);

// One IMU frame written on a pseudo-terminal's device side, until the IMU callback has run.
void BM_PortToImuCallback(benchmark::State& state) {
  char tmpl[] = "/tmp/orvel-bench-radio-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  orvel::sim::FakeSysfs sysfs(dir + "/sysfs");
  setenv("ORVEL_SYSFS_ROOT", sysfs.Root().c_str(), 1);
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  grantpt(master);
  unlockpt(master);
  char name[128];
  ptsname_r(master, name, sizeof name);
  sysfs.AddNode("tty", "ttyACM0", name, 0x1915, 0x5210);

  // Swallow what the service writes (stream start, keep-alive requests).
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    uint8_t buf[4096];
    while (!stop) {
      pollfd pfd{master, POLLIN, 0};
      if (poll(&pfd, 1, 10) > 0 && (pfd.revents & POLLIN)) (void)!read(master, buf, sizeof buf);
    }
  });
  {
    tamo::FirmwareProtocol proto;
    std::atomic<uint64_t> seen{0};
    proto.SetImuCallback([&](tamo::TvrHandImuRawData*) { seen.fetch_add(1); });
    proto.SetTimestampOffsetCallback([](uint64_t, uint64_t, uint64_t) {});
    proto.Initialize();
    for (int i = 0; i < 2000 && !proto.IsOpen(); ++i) usleep(1000);
    if (!proto.IsOpen()) state.SkipWithError("port did not open");
    uint64_t t = 0;
    for (auto _ : state) {
      const auto frame = ImuFrame(1, ++t);
      const uint64_t before = seen.load();
      const auto start = std::chrono::steady_clock::now();
      (void)!write(master, frame.data(), frame.size());
      while (seen.load() == before) {
      }
      state.SetIterationTime(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    proto.Stop();
  }
  stop = true;
  drain.join();
  close(master);
  unsetenv("ORVEL_SYSFS_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_PortToImuCallback)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
