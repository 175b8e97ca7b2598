// Firmware update: how much the DFU programmer adds to the simulated loader's own transfer rate
// (sleeps at zero), the real-time cost of the protocol's fixed waits, and HEX image reading speed.
// Every figure is printed beside a baseline measured in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "protocol/usb_dfu.h"
#include "sim/fake_sysfs.h"
#include "sim/sim_dfu_loader.h"
#include "upgrade/fw_hex_image.h"
#include "upgrade/orvelhmd_Prog.h"
#include "upgrade/usb_control.h"
#include "zero_sleep_clock.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace dfu = orvel::dfu;

void Quiet(const char*, uint64_t) {}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The simulated MCU in its loader, found through its own fake sysfs tree.
struct LoaderBench {
  std::string dir;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs;
  std::unique_ptr<orvel::sim::SimContext> context;
  orvel::sim::McuDfuSimDevice device;

  bool Start(std::string* error) {
    char tmpl[] = "/tmp/orvel-bench-dfu-XXXXXX";
    dir = mkdtemp(tmpl);
    sysfs = std::make_unique<orvel::sim::FakeSysfs>(dir + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", sysfs->Root().c_str(), 1);
    context = std::make_unique<orvel::sim::SimContext>(orvel::sim::SimContext{dir, *sysfs});
    device.Model().EnterLoaderNow();
    return device.Start(*context, error);
  }
  ~LoaderBench() {
    device.Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
    std::filesystem::remove_all(dir);
  }
};

std::vector<uint8_t> Image(size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = uint8_t(i * 31 + 7);
  return v;
}

// The loader's own rate: the same control transfers the protocol needs (version, then per block
// status, download, status), issued back to back with nothing else in between.
int RawWrite(orvel::upgrade::UsbControl& usb, const std::vector<uint8_t>& image) {
  uint8_t version[2], status[dfu::kStatusLength];
  std::vector<uint8_t> block(1024);
  if (usb.Transfer(dfu::kTypeVendorIn, dfu::kRequestVersion, 0, version, 2, nullptr) != 2)
    return -1;
  int written = 0;
  const int total = int(image.size());
  for (int n = 0; n < total / 1024 + 1; ++n) {
    const int length = std::min(1024, total - written);
    std::copy(image.begin() + written, image.begin() + written + length, block.begin());
    if (usb.Transfer(dfu::kTypeClassIn, dfu::kRequestGetStatus, 0, status, 6, nullptr) != 6)
      return -1;
    if (usb.Transfer(dfu::kTypeClassOut, dfu::kRequestDnload, uint16_t(n + 2), block.data(),
                     uint16_t(length), nullptr) != length)
      return -1;
    if (usb.Transfer(dfu::kTypeClassIn, dfu::kRequestGetStatus, 0, status, 6, nullptr) != 6)
      return -1;
    written += length;
  }
  return written;
}

using orvel::bench::ZeroSleepClock;

// 256 KiB through the programmer with every protocol sleep at zero, against the raw rate.
void BM_DfuWriteSleepsAtZero(benchmark::State& state) {
  ZeroSleepClock clock;
  orvel::platform::ScopedClock scoped(clock);
  RegisterDebugCallback(&Quiet);
  LoaderBench bench;
  std::string error;
  if (!bench.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<uint8_t> image = Image(256 * 1024);
  Steady::duration raw{}, host{};
  for (auto _ : state) {
    {
      auto usb = orvel::upgrade::OpenUsbControl(bench.device.SocketPath(), 0, nullptr, nullptr);
      auto t0 = Steady::now();
      if (!usb || RawWrite(*usb, image) != int(image.size()))
        state.SkipWithError("raw write failed");
      raw += Steady::now() - t0;
    }
    Programmer programmer;
    std::wstring path;
    int length = 0;
    if (!programmer.getDevicePath_byID(path, length) || !programmer.OpenDevice(path)) {
      state.SkipWithError("open failed");
      break;
    }
    auto t0 = Steady::now();
    if (programmer.WriteFWData(image.data(), int(image.size())) != int(image.size()))
      state.SkipWithError("programmer write failed");
    host += Steady::now() - t0;
  }
  const double mb = double(image.size()) * double(state.iterations()) / 1e6;
  state.counters["raw_MBps"] = mb / Seconds(raw);
  state.counters["programmer_MBps"] = mb / Seconds(host);
  state.counters["pct_of_raw"] = 100.0 * Seconds(raw) / Seconds(host);
  RegisterDebugCallback(nullptr);
}
// Five runs: their median (the "_median" row) is the figure, as the rate varies from run to run
// on a busy machine.
BENCHMARK(BM_DfuWriteSleepsAtZero)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5);

// The system clock, counting how long its sleeps took.
class CountingClock final : public orvel::platform::Clock {
 public:
  int64_t NowNs() const override { return inner_.NowNs(); }
  int64_t WallNowNs() const override { return inner_.WallNowNs(); }
  void SleepNs(int64_t ns) override {
    auto t0 = Steady::now();
    inner_.SleepNs(ns);
    slept_ += (Steady::now() - t0).count();
  }
  double SleptSeconds() const { return double(slept_.load()) * 1e-9; }

 private:
  orvel::platform::SystemClock inner_;
  std::atomic<int64_t> slept_{0};
};

// For information: a 4 KiB image (four full blocks and the closing empty one) in real time with
// the protocol's waits, against the same image with the sleeps at zero.
void BM_DfuWriteRealTime(benchmark::State& state) {
  RegisterDebugCallback(&Quiet);
  CountingClock clock;
  orvel::platform::ScopedClock scoped(clock);
  LoaderBench bench;
  std::string error;
  if (!bench.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<uint8_t> image = Image(4 * 1024);
  const int blocks = int(image.size()) / 1024 + 1;
  double total = 0, zeroSleeps = 0;
  for (auto _ : state) {
    Programmer programmer;
    std::wstring path;
    int length = 0;
    if (!programmer.getDevicePath_byID(path, length) || !programmer.OpenDevice(path)) {
      state.SkipWithError("open failed");
      break;
    }
    auto t0 = Steady::now();
    programmer.WriteFWData(image.data(), int(image.size()));
    total += Seconds(Steady::now() - t0);
    {
      ZeroSleepClock zero;
      orvel::platform::ScopedClock zeroScope(zero);
      auto t1 = Steady::now();
      programmer.WriteFWData(image.data(), int(image.size()));
      zeroSleeps += Seconds(Steady::now() - t1);
    }
    orvel::platform::SetClock(&clock);
  }
  const double n = double(state.iterations());
  state.counters["ms_per_block"] = 1000.0 * total / n / blocks;
  state.counters["ms_per_block_sleeps_at_zero"] = 1000.0 * zeroSleeps / n / blocks;
  state.counters["sleep_share_pct"] = 100.0 * clock.SleptSeconds() / total;
  RegisterDebugCallback(nullptr);
}
BENCHMARK(BM_DfuWriteRealTime)->Unit(benchmark::kSecond)->Iterations(1);

// A 64 KiB image as Intel HEX (16-byte records), read by FWHexImage, against reading the same
// file's bytes.
void BM_HexLoad(benchmark::State& state) {
  RegisterDebugCallback(&Quiet);
  char tmpl[] = "/tmp/orvel-bench-hex-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string file = dir + "/image.hex";
  {
    std::ofstream out(file, std::ios::binary);
    char line[64];
    for (int address = 0; address < 0x10000; address += 16) {
      unsigned sum = 16 + (address >> 8) + (address & 0xFF);
      int n = std::snprintf(line, sizeof line, ":10%04X00", address);
      for (int k = 0; k < 16; ++k) {
        uint8_t b = uint8_t(address + k * 7);
        sum += b;
        n += std::snprintf(line + n, sizeof line - size_t(n), "%02X", b);
      }
      std::snprintf(line + n, sizeof line - size_t(n), "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
      out << line;
    }
    out << ":00000001FF\n";
  }
  const double fileMb = double(std::filesystem::file_size(file)) / 1e6;
  const std::wstring path = orvel::platform::Utf8ToWide(file);
  double parse = 0, read = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      benchmark::DoNotOptimize(text.str().size());
    }
    read += Seconds(Steady::now() - t0);
    auto t1 = Steady::now();
    FWHexImage image;
    if (!image.Load(path)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(image.segments.size());
    parse += Seconds(Steady::now() - t1);
  }
  const double n = double(state.iterations());
  state.counters["hex_load_MBps"] = fileMb * n / parse;
  state.counters["file_read_MBps"] = fileMb * n / read;
  std::filesystem::remove_all(dir);
  RegisterDebugCallback(nullptr);
}
BENCHMARK(BM_HexLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
