// Flash user data over the MCU's serial port, against the simulated MCU on a pseudo-terminal with
// no reply delay. Each figure is printed beside baselines measured in the same run on the same
// pseudo-terminal, because absolute rates on a shared machine drift:
//   minimal_Bps  a bare client sending the same commands with the same 1 ms pause after each
//                write and reading exactly the reply's bytes, as many as it knows the reply has
//                ("\r\nOK\r\n" for select and write, the data's hexadecimal text and "\r\n" for a
//                read), in as few reads as the line allows (the target: >= 0.9x of it);
//   raw_Bps      the same bare client without pauses (what the link itself carries).
// The programmer runs with the port's device time-outs (1000 ms) and the real clock.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_port.h"
#include "serial/orvelhmd_USERDATAprog.h"
#include "sim/fake_sysfs.h"
#include "sim/pty_device.h"
#include "sim/sim_mcu.h"

namespace {

constexpr uint32_t kArea = 0xFF1000;
constexpr int kLength = 8192;  // the calibration area
constexpr int kChunk = 64;

struct Rig {
  std::string dir;
  orvel::sim::McuModel mcu;
  std::unique_ptr<orvel::sim::PtyDevice> pty;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs;
  std::unique_ptr<UserDataProgrammer> programmer;
};
Rig* gRig = nullptr;

std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> bytes(kLength);
  for (int i = 0; i < kLength; ++i) bytes[i] = uint8_t('a' + i % 26);
  return bytes;
}

std::string Address(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", a);
  return text;
}

// The bare client: one command, an optional 1 ms pause, then exactly `replyBytes` bytes, taken in
// as few reads as the line allows.
bool Exchange(orvel::platform::SerialLink& port, const std::string& command, bool pause,
              size_t replyBytes, std::string* reply) {
  if (!port.Write(command.data(), command.size())) return false;
  if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  reply->assign(replyBytes, '\0');
  size_t have = 0;
  while (have < replyBytes) {
    size_t got = 0;
    port.Read(reply->data() + have, replyBytes - have, &got, {1000, 1000});
    if (got == 0) return false;
    have += got;
  }
  return true;
}

constexpr const char* kOk = "\r\nOK\r\n";

bool BareRead(orvel::platform::SerialLink& port, bool pause) {
  std::string reply;
  if (!Exchange(port, "extflash_select 0\r", pause, 6, &reply) || reply != kOk) return false;
  for (int done = 0; done < kLength; done += kChunk) {
    const std::string cmd =
        "extflash_read " + Address(kArea + done) + " " + std::to_string(kChunk) + "\r";
    if (!Exchange(port, cmd, pause, 2 * kChunk + 2, &reply) ||
        reply.compare(2 * kChunk, 2, "\r\n") != 0)
      return false;
  }
  return true;
}

bool BareWrite(orvel::platform::SerialLink& port, bool pause, const std::vector<uint8_t>& data) {
  static const char* hex = "0123456789abcdef";
  std::string reply;
  if (!Exchange(port, "extflash_select 0\r", pause, 6, &reply) || reply != kOk) return false;
  for (int done = 0; done < kLength; done += kChunk) {
    std::string cmd = "extflash_write " + Address(kArea + done) + " ";
    for (int i = 0; i < kChunk; ++i) {
      cmd.push_back(hex[data[done + i] >> 4]);
      cmd.push_back(hex[data[done + i] & 15]);
    }
    cmd.push_back('\r');
    if (!Exchange(port, cmd, pause, 6, &reply) || reply != kOk) return false;
  }
  return true;
}

// The area write as the product does it: erase the area, write the text, read it back.
bool BareAreaWrite(orvel::platform::SerialLink& port, bool pause,
                   const std::vector<uint8_t>& data) {
  std::string reply;
  for (int block = 0; block < kLength; block += 4096)
    if (!Exchange(port, "extflash_erase " + Address(kArea + block) + "\r", pause, 6, &reply) ||
        reply != kOk)
      return false;
  return BareWrite(port, pause, data) && BareRead(port, pause);
}

double Seconds(const std::function<bool()>& run) {
  const auto start = std::chrono::steady_clock::now();
  if (!run()) {
    std::fprintf(stderr, "exchange failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the programmer and both bare clients in turn, every iteration, and reports the rates of
// the fastest pass of each (the least disturbed by other work on the machine) and the ratios.
void Compare(benchmark::State& state, const std::function<bool()>& ours,
             const std::function<bool(bool)>& bare) {
  double best = 1e9, bestMinimal = 1e9, bestRaw = 1e9;
  for (auto _ : state) {
    const double s = Seconds(ours);
    state.SetIterationTime(s);
    best = std::min(best, s);
    state.PauseTiming();
    bestMinimal = std::min(bestMinimal, Seconds([&] { return bare(true); }));
    bestRaw = std::min(bestRaw, Seconds([&] { return bare(false); }));
    state.ResumeTiming();
  }
  state.counters["ours_Bps"] = kLength / best;
  state.counters["minimal_Bps"] = kLength / bestMinimal;
  state.counters["raw_Bps"] = kLength / bestRaw;
  state.counters["vs_minimal"] = bestMinimal / best;
  state.counters["vs_raw"] = bestRaw / best;
}

void BM_FlashRead(benchmark::State& state) {
  auto& p = *gRig->programmer;
  std::vector<uint8_t> buffer(kLength);
  Compare(
      state, [&] { return p.ReadExtFlash(kArea, buffer.data(), kLength) == kLength; },
      [&](bool pause) { return BareRead(*p.portHandle, pause); });
}

void BM_FlashWrite(benchmark::State& state) {
  auto& p = *gRig->programmer;
  const auto data = Pattern();
  Compare(
      state, [&] { return p.WriteExtFlash(kArea, data.data(), kLength) == kLength; },
      [&](bool pause) { return BareWrite(*p.portHandle, pause, data); });
}

// Erase, write and read-back of the calibration area: the sequence of a user-data write.
void BM_FlashAreaWrite(benchmark::State& state) {
  auto& p = *gRig->programmer;
  const auto data = Pattern();
  std::vector<uint8_t> back(kLength);
  Compare(
      state,
      [&] {
        return p.EraseExtFlash(kArea, kLength) == kLength &&
               p.WriteExtFlash(kArea, data.data(), kLength) == kLength &&
               p.ReadExtFlash(kArea, back.data(), kLength) == kLength && back == data;
      },
      [&](bool pause) { return BareAreaWrite(*p.portHandle, pause, data); });
}

BENCHMARK(BM_FlashRead)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FlashWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FlashAreaWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  Rig rig;
  rig.dir =
      std::filesystem::temp_directory_path() / ("orvel-bench-serial-" + std::to_string(getpid()));
  std::filesystem::create_directories(rig.dir);
  rig.sysfs = std::make_unique<orvel::sim::FakeSysfs>(rig.dir + "/sysfs");
  setenv("ORVEL_SYSFS_ROOT", rig.sysfs->Root().c_str(), 1);
  rig.pty = std::make_unique<orvel::sim::PtyDevice>(rig.mcu);
  std::string error;
  if (!rig.pty->Start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  rig.sysfs->AddNode("tty", "ttyACM0", rig.pty->SlavePath(), 0x7C3A, 0x9FED);
  rig.mcu.WriteFlash(kArea, Pattern());
  rig.programmer = std::make_unique<UserDataProgrammer>();
  if (!rig.programmer->SerialPortOpen(kMcuVendorText, kMcuProductText)) {
    std::fprintf(stderr, "cannot open the simulated MCU\n");
    return 1;
  }
  gRig = &rig;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rig.programmer->ClosePort();
  rig.pty->Stop();
  std::filesystem::remove_all(rig.dir);
  return 0;
}
