// Display-controller, codec and OV580 programmers: how much each adds to its simulated device's
// own rate (protocol sleeps at zero), and what one display line and one OV580 page cost in real
// time with the protocol's waits. Every figure is printed beside a baseline measured in the same
// run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "protocol/ov580_xu.h"
#include "serial/serial_command.h"
#include "sim/camera_device.h"
#include "sim/fake_sysfs.h"
#include "sim/sim_mcu.h"
#include "upgrade/codec_programmer.h"
#include "upgrade/disp_programmer.h"
#include "upgrade/mcu_text_session.h"
#include "upgrade/orvelhmd_OV580prog.h"
#include "zero_sleep_clock.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace ov580 = orvel::ov580;

void Quiet(const char*, uint64_t) {}
double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

using orvel::bench::ZeroSleepClock;

std::vector<uint8_t> Image(size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = uint8_t(i * 37 + 3);
  return v;
}

// The simulated MCU and both camera bridges, found through their own fake sysfs tree.
struct HeadsetBench {
  std::string dir;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs;
  std::unique_ptr<orvel::sim::SimContext> context;
  orvel::sim::McuSimDevice mcu;
  std::unique_ptr<orvel::sim::SimCameraDevice> stereo;

  bool Start(std::string* error) {
    char tmpl[] = "/tmp/orvel-bench-parts-XXXXXX";
    dir = mkdtemp(tmpl);
    sysfs = std::make_unique<orvel::sim::FakeSysfs>(dir + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", sysfs->Root().c_str(), 1);
    context = std::make_unique<orvel::sim::SimContext>(orvel::sim::SimContext{dir, *sysfs});
    stereo = std::make_unique<orvel::sim::SimCameraDevice>(orvel::sim::SimCameraDevice::Options{});
    if (!mcu.Start(*context, error) || !stereo->Start(*context, error)) return false;
    auto& unit = stereo->ExtensionUnit();
    unit.pageProgramNs = 0;
    unit.sectorEraseNs = 0;
    return true;
  }
  ~HeadsetBench() {
    if (stereo) stereo->Stop();
    mcu.Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
    std::filesystem::remove_all(dir);
  }
};

// The MCU's own rate: the same lines written back to back, each followed by one read of exactly
// its acknowledgement.
bool RawLines(SerialProgrammer& port, const std::vector<uint8_t>& image, bool fill) {
  auto exchange = [&](const std::string& line, const std::string& ack) {
    if (!port.portHandle->Write(line.data(), line.size(), 1000)) return false;
    const std::string reply = "\r\n" + ack + "\r\n";
    std::string buffer(reply.size(), '\0');
    size_t got = 0;
    port.portHandle->Read(buffer.data(), buffer.size(), &got, {1000, 1000});
    return got == reply.size() && buffer == reply;
  };
  if (!exchange(fill ? "dc_fw_write\r" : "codec_fw_write\r", "OK")) return false;
  for (size_t at = 0; at < image.size(); at += 32) {
    const size_t n = std::min<size_t>(32, image.size() - at);
    if (!exchange(orvel::upgrade::HexChunkLine(image.data() + at, n, fill ? 32 : 0) + "\r",
                  "OK " + std::to_string(fill ? 32 : n)))
      return false;
  }
  return exchange("END\r", "OK");
}

template <class P>
void TextWriteSleepsAtZero(benchmark::State& state, bool display) {
  ZeroSleepClock clock;
  orvel::platform::ScopedClock scoped(clock);
  RegisterDebugCallback(&Quiet);
  HeadsetBench bench;
  std::string error;
  if (!bench.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<uint8_t> image = Image(64 * 1024);
  Steady::duration raw{}, host{};
  for (auto _ : state) {
    P programmer;
    if (!programmer.SerialPortOpen(kMcuVendorText, kMcuProductText)) {
      state.SkipWithError("port did not open");
      break;
    }
    auto t0 = Steady::now();
    if (!RawLines(programmer, image, display)) state.SkipWithError("raw write failed");
    raw += Steady::now() - t0;
    t0 = Steady::now();
    if (programmer.WriteFWData(image.data(), int(image.size())) != int(image.size()))
      state.SkipWithError("programmer write failed");
    host += Steady::now() - t0;
    programmer.ClosePort();
  }
  const double mb = double(image.size()) * double(state.iterations()) / 1e6;
  state.counters["raw_MBps"] = mb / Seconds(raw);
  state.counters["programmer_MBps"] = mb / Seconds(host);
  state.counters["pct_of_raw"] = 100.0 * Seconds(raw) / Seconds(host);
  RegisterDebugCallback(nullptr);
}

// 64 KiB display image (each line also echoed to standard output, as the programmer does).
void BM_DisplayWriteSleepsAtZero(benchmark::State& state) {
  TextWriteSleepsAtZero<DISPProgrammer>(state, true);
}
BENCHMARK(BM_DisplayWriteSleepsAtZero)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_CodecWriteSleepsAtZero(benchmark::State& state) {
  TextWriteSleepsAtZero<CodecProgrammer>(state, false);
}
BENCHMARK(BM_CodecWriteSleepsAtZero)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The unit's own rate: per sector one erase and its status read, per page a program, a status
// read, a page read and its answer, back to back.
bool RawFlash(orvel::upgrade::XuChannel& xu, const std::vector<uint8_t>& image) {
  ov580::Request answer{};
  for (size_t sector = 0; sector < image.size(); sector += ov580::kSectorSize) {
    if (!xu.SetCur(ov580::EraseRequest(uint32_t(sector))) || !xu.GetCur(answer)) return false;
    for (size_t at = sector; at < std::min(image.size(), sector + ov580::kSectorSize);
         at += ov580::kPageSize) {
      const uint16_t n = uint16_t(std::min<size_t>(ov580::kPageSize, image.size() - at));
      if (!xu.SetCur(
              ov580::PageRequest(ov580::kSpiPageProgram, uint32_t(at), n, image.data() + at)) ||
          !xu.GetCur(answer) || !xu.SetCur(ov580::PageRequest(ov580::kSpiRead, uint32_t(at), n)) ||
          !xu.GetCur(answer))
        return false;
    }
  }
  return true;
}

// 128 KiB through EraseWriteVerifyFWData with the sleeps at zero, against the raw rate.
void BM_Ov580WriteSleepsAtZero(benchmark::State& state) {
  ZeroSleepClock clock;
  orvel::platform::ScopedClock scoped(clock);
  RegisterDebugCallback(&Quiet);
  HeadsetBench bench;
  std::string error;
  if (!bench.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<uint8_t> image = Image(ov580::kImageWindow);
  Steady::duration raw{}, host{};
  for (auto _ : state) {
    OV580Programmer programmer;
    if (!programmer.Open(0)) {
      state.SkipWithError("bridge did not open");
      break;
    }
    auto t0 = Steady::now();
    if (!RawFlash(*programmer.control, image)) state.SkipWithError("raw write failed");
    raw += Steady::now() - t0;
    t0 = Steady::now();
    if (!programmer.EraseWriteVerifyFWData(image.data(), 0, int(image.size())))
      state.SkipWithError("programmer write failed");
    host += Steady::now() - t0;
  }
  const double mb = double(image.size()) * double(state.iterations()) / 1e6;
  state.counters["raw_MBps"] = mb / Seconds(raw);
  state.counters["programmer_MBps"] = mb / Seconds(host);
  // The programmer also erases the sector after a whole-sector image, which the raw run does not.
  state.counters["pct_of_raw"] = 100.0 * Seconds(raw) / Seconds(host);
  RegisterDebugCallback(nullptr);
}
BENCHMARK(BM_Ov580WriteSleepsAtZero)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// For information, in real time with the protocol's waits: ms per display line (does a line wait
// out the port's 1 s read deadline?) and ms per OV580 page (status polls 100 ms apart), each
// beside the same work with the sleeps at zero.
void BM_RealTimePerChunk(benchmark::State& state) {
  RegisterDebugCallback(&Quiet);
  HeadsetBench bench;
  std::string error;
  if (!bench.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<uint8_t> lines = Image(32 * 16), pages = Image(ov580::kSectorSize);
  double displayReal = 0, displayZero = 0, ov580Real = 0, ov580Zero = 0;
  auto timeDisplay = [&] {
    DISPProgrammer p;
    p.SerialPortOpen(kMcuVendorText, kMcuProductText);
    auto t0 = Steady::now();
    p.WriteFWData(lines.data(), int(lines.size()));
    return Seconds(Steady::now() - t0);
  };
  auto timeOv580 = [&] {
    OV580Programmer p;
    p.Open(0);
    auto t0 = Steady::now();
    p.EraseWriteVerifyFWData(pages.data(), 0, int(pages.size()) - 1);
    return Seconds(Steady::now() - t0);
  };
  for (auto _ : state) {
    displayReal += timeDisplay();
    ov580Real += timeOv580();
    ZeroSleepClock zero;
    orvel::platform::ScopedClock scope(zero);
    displayZero += timeDisplay();
    ov580Zero += timeOv580();
  }
  const double n = double(state.iterations());
  state.counters["display_ms_per_line"] = 1000.0 * displayReal / n / 16;
  state.counters["display_ms_per_line_sleeps_at_zero"] = 1000.0 * displayZero / n / 16;
  state.counters["ov580_ms_per_page"] = 1000.0 * ov580Real / n / 16;
  state.counters["ov580_ms_per_page_sleeps_at_zero"] = 1000.0 * ov580Zero / n / 16;
  RegisterDebugCallback(nullptr);
}
BENCHMARK(BM_RealTimePerChunk)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
