// Firmware update through the MCU's writer firmwares: how much the FPGA and multiplexer
// programmers add to the simulated writers' own packet rate (sleeps at zero). Every figure is
// printed beside a baseline measured in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "serial/serial_frame.h"
#include "sim/fake_sysfs.h"
#include "sim/fpga_writer_model.h"
#include "sim/sim_dfu_loader.h"
#include "sim/usbmux_writer_model.h"
#include "upgrade/orvelhmd_FPGAprog.h"
#include "upgrade/orvelhmd_Prog.h"
#include "upgrade/orvelhmd_USBMUXprog.h"
#include "upgrade/writer_wire.h"

namespace {

using Steady = std::chrono::steady_clock;
// Registered as the log callback while a benchmark runs, so log text is dropped instead of being
// printed inside the timed stretches.
void Quiet(const char*, uint64_t) {}
double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Time that only sleeps move; sleeps return at once. `sync` lets the simulator catch up while
// the writer is being installed.
class BenchClock final : public orvel::platform::Clock {
 public:
  // Both readings come from the same counter, so a deadline taken from this clock passes only when
  // something sleeps. A loop that polls without sleeping would never see it expire.
  int64_t NowNs() const override { return now_.load(); }
  int64_t WallNowNs() const override { return now_.load(); }
  void SleepNs(int64_t ns) override {
    now_.fetch_add(ns);
    // Time moves on before the simulator is called, so the code after a sleep finds both the later
    // time and a simulator that has caught up.
    if (sync) sync();
  }
  // Set only while WriterBench::Start installs the writer and empty during the measured runs,
  // which therefore pay nothing for it. It is a plain field, so it must not be changed while
  // another thread may be sleeping on this clock.
  std::function<void()> sync;

 private:
  std::atomic<int64_t> now_{1'000'000'000};
};

// The simulated MCU running the writer of `kind`, installed through its loader.
struct WriterBench {
  std::string dir;
  std::filesystem::path old;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs;
  std::unique_ptr<orvel::sim::SimContext> context;
  orvel::sim::McuDfuSimDevice device;

  // The caller must already have made `clock` the current clock, or the sleeps of the installation
  // never reach `sync`. On false, `error` holds the reason and the destructor still cleans up.
  bool Start(uint32_t kind, BenchClock& clock, std::string* error) {
    char tmpl[] = "/tmp/orvel-bench-writer-XXXXXX";
    dir = mkdtemp(tmpl);
    old = std::filesystem::current_path();
    // The image is written and then opened through relative paths, so the working folder has to
    // change before either step.
    std::filesystem::current_path(dir);
    std::filesystem::create_directories("hmd_firmwares");
    sysfs = std::make_unique<orvel::sim::FakeSysfs>(dir + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", sysfs->Root().c_str(), 1);
    context = std::make_unique<orvel::sim::SimContext>(orvel::sim::SimContext{dir, *sysfs});
    device.Model().AddWriter(std::make_unique<orvel::sim::FpgaWriterModel>());
    device.Model().AddWriter(std::make_unique<orvel::sim::UsbMuxWriterModel>());
    // The loader state is chosen before the device starts, so the installation below finds the
    // loader at once.
    device.Model().EnterLoaderNow();
    if (!device.Start(*context, error)) return false;
    auto image = orvel::sim::BuildMcuImage(1, std::vector<uint8_t>(4096, 0x5A), kind);
    std::ofstream("hmd_firmwares/writer.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    clock.sync = [this] { device.Sync(); };
    bool ok = olProgrammerDFU_forThread(L"./hmd_firmwares/writer.bin", 1) == 1;
    // Cleared on success and on failure alike, because the callback holds a pointer to this bench
    // and would add a Sync to every later sleep.
    clock.sync = nullptr;
    if (!ok) *error = "writer not installed";
    return ok;
  }
  // The device stops before its folder goes, and the old working folder is restored before the
  // temporary one is deleted.
  ~WriterBench() {
    device.Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
};

std::vector<uint8_t> Image(size_t size) {
  std::vector<uint8_t> v(size);
  // Bytes run 7, 38, 69 and so on, wrapping at 256: index 8 gives 255 and index 9 gives 30. As 31
  // is odd, all 256 values occur before the pattern repeats.
  for (size_t i = 0; i < size; ++i) v[i] = uint8_t(i * 31 + 7);
  return v;
}

// The writer's own rate: the same framed packets written to its port back to back, each followed
// by the read of its echo (and reply bytes), with nothing else in between.
bool RawExchange(const std::string& port, const std::vector<std::vector<uint8_t>>& packets,
                 const std::vector<size_t>& replyBytes) {
  auto link = orvel::platform::SerialPort::Open(port, 115200);
  if (!link) return false;
  // Bounds the read below: two echo bytes leave room for at most six reply bytes. The callers ask
  // for none or one.
  uint8_t reply[8];
  for (size_t i = 0; i < packets.size(); ++i) {
    // Framing happens inside the timed loop and counts towards the raw time, while the packets
    // themselves were built beforehand.
    std::vector<uint8_t> frame = orvel::hmd::BuildFrame(packets[i].data(), packets[i].size());
    if (!link->Write(frame.data(), frame.size(), 1000)) return false;
    // `replyBytes` needs one entry per packet. Only the number of bytes is checked, not their
    // content, and a short read ends the run as failed.
    size_t got = 0, want = 2 + replyBytes[i];
    if (link->Read(reply, want, &got, {1000, 1000}) !=
            orvel::platform::SerialLink::ReadStatus::kOk ||
        got != want)
      return false;
  }
  return true;
}

// `bytes` is the size of one iteration's image and the durations are sums over all iterations.
// With 2 s raw and 2.5 s through the programmer, pct_of_raw is 80.
void Report(benchmark::State& state, size_t bytes, Steady::duration raw, Steady::duration host) {
  const double mb = double(bytes) * double(state.iterations()) / 1e6;
  state.counters["raw_MBps"] = mb / Seconds(raw);
  state.counters["programmer_MBps"] = mb / Seconds(host);
  state.counters["pct_of_raw"] = 100.0 * Seconds(raw) / Seconds(host);
}

// A 2 MiB FPGA image (512 sector erases, 8192 writes of 256 bytes) into bank B1.
void BM_FpgaWriteSleepsAtZero(benchmark::State& state) {
  RegisterDebugCallback(&Quiet);
  BenchClock clock;
  // Declared before `bench`, so the clock is still in place when the bench's destructor stops the
  // device.
  orvel::platform::ScopedClock scoped(clock);
  WriterBench bench;
  std::string error;
  if (!bench.Start(orvel::sim::FpgaWriterModel::kKind, clock, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<uint8_t> image = Image(2 << 20);
  const auto table = orvel::hmd::MakeCrc32Table();
  std::vector<std::vector<uint8_t>> packets;
  // The packet number is taken before the push, so erases are numbered 1 to 512, for addresses
  // 0x500000 to 0x6FF000.
  for (uint32_t a = 0; a < image.size(); a += 4096)
    packets.push_back(
        orvel::upgrade::BuildWriterPacket(table, uint16_t(packets.size() + 1), 0x82, 0x500000 + a));
  // Numbering restarts at 1 for the writes and reaches 8192, which fits 16 bits. The last write
  // goes to 0x6FFF00.
  for (uint32_t i = 0; i < image.size() / 256; ++i)
    packets.push_back(orvel::upgrade::BuildWriterPacket(
        table, uint16_t(i + 1), 0x83, 0x500000 + 256 * i, image.data() + 256 * i, 256));
  const std::vector<size_t> replies(packets.size(), 0);
  Steady::duration raw{}, host{};
  for (auto _ : state) {
    auto t0 = Steady::now();
    if (!RawExchange(bench.device.PortPath(), packets, replies))
      state.SkipWithError("raw exchange failed");
    raw += Steady::now() - t0;
    FPGAProgrammer programmer;
    if (!programmer.SerialPortOpen(L"7C3A", L"9FED")) {
      state.SkipWithError("port did not open");
      break;
    }
    // Timing starts after the port is open, so finding and opening it is left out of the
    // programmer's figure.
    auto t1 = Steady::now();
    if (programmer.WriteFWData(image.data(), image.size(), 0x500000) != int(image.size()))
      state.SkipWithError("programmer write failed");
    host += Steady::now() - t1;
  }
  Report(state, image.size(), raw, host);
  RegisterDebugCallback(nullptr);
}
BENCHMARK(BM_FpgaWriteSleepsAtZero)->Unit(benchmark::kMillisecond)->Iterations(3);

// A 64 KiB multiplexer image in 32-byte blocks, with its initialise, unprotect, begin and finish.
void BM_UsbMuxWriteSleepsAtZero(benchmark::State& state) {
  RegisterDebugCallback(&Quiet);
  BenchClock clock;
  orvel::platform::ScopedClock scoped(clock);
  WriterBench bench;
  std::string error;
  if (!bench.Start(orvel::sim::UsbMuxWriterModel::kKind, clock, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<uint8_t> image = Image(64 << 10);
  const auto table = orvel::hmd::MakeCrc32Table();
  // The order matters: these three come before the data blocks, and the 0x46 packet closes the
  // sequence. Each of them carries number 1.
  std::vector<std::vector<uint8_t>> packets = {
      orvel::upgrade::BuildWriterPacket(table, 1, 0x42, 0),
      orvel::upgrade::BuildWriterPacket(table, 1, 0x43, 0),
      orvel::upgrade::BuildWriterPacket(table, 1, 0x47, 0)};
  // The third packet is answered with one byte after its echo, so RawExchange reads three bytes
  // for it and two for the others.
  std::vector<size_t> replies = {0, 0, 1};
  // Gives 2048 blocks, numbered from 1, at addresses 0 to 0xFFE0. The division drops a remainder,
  // so the image size must stay a multiple of 32.
  for (uint32_t i = 0; i < image.size() / 32; ++i) {
    packets.push_back(orvel::upgrade::BuildWriterPacket(table, uint16_t(i + 1), 0x45, 32 * i,
                                                        image.data() + 32 * i, 32));
    replies.push_back(0);
  }
  const uint8_t flag = 0xFF;
  packets.push_back(orvel::upgrade::BuildWriterPacket(table, 1, 0x46, 0, &flag, 1));
  replies.push_back(0);
  Steady::duration raw{}, host{};
  for (auto _ : state) {
    auto t0 = Steady::now();
    if (!RawExchange(bench.device.PortPath(), packets, replies))
      state.SkipWithError("raw exchange failed");
    raw += Steady::now() - t0;
    USBMUXProgrammer programmer;
    if (!programmer.SerialPortOpen(L"7C3A", L"9FED")) {
      state.SkipWithError("port did not open");
      break;
    }
    auto t1 = Steady::now();
    if (programmer.WriteFWData(image.data(), int(image.size())) != int(image.size()))
      state.SkipWithError("programmer write failed");
    host += Steady::now() - t1;
  }
  Report(state, image.size(), raw, host);
  RegisterDebugCallback(nullptr);
}
// The library's own time column covers both the raw and the programmer run of an iteration, so the
// rates come from the separately summed durations.
BENCHMARK(BM_UsbMuxWriteSleepsAtZero)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
