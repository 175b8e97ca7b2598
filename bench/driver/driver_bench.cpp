// Driver context: the cost of one poll tick, and the latency from another process's head-pose
// write to the context's copy (the devices' view), each beside a baseline from the same run:
// the bare bus-mutex section of a tick, and a bare shared-memory write seen by a reader in the
// other process.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/wake_word.h"
#include "protocol/bus_records.h"
#include "protocol/bus_wake.h"
#include "shared_hmd_data_bus.h"
#include "sources/driver_context.h"

namespace {

using orvel::driver::DriverContext;

struct Server {
  SharedHMDDataBus bus;
  sShmOpenVRDriver* Record() { return bus.ByteToOpenVRDriverDataPtr(bus.GetData(eShmVrDriver)); }
  bool Start() {
    if (!bus.Initialize(true)) return false;
    bus.Mutex(1000);
    Record()->runState = kRunStateSteamVR;
    Record()->driverWatchdog = 5.0001f;
    bus.MutexRelease();
    return true;
  }
};

// Baseline of a tick: the bus mutex taken and released around the copies a tick makes.
void BM_BaselineMutexAndCopy(benchmark::State& state) {
  Server server;
  if (!server.Start()) return state.SkipWithError("bus");
  float pose[12];
  for (auto _ : state) {
    server.bus.Mutex(100);
    std::memcpy(pose, server.Record()->headPose, sizeof(pose));
    orvel::bus::AtomicExchange<uint8_t>(server.Record()->driverAlive, 1);
    server.bus.MutexRelease();
    benchmark::DoNotOptimize(pose);
  }
}
BENCHMARK(BM_BaselineMutexAndCopy);

// One tick of a connected context (the 8 MB colour copy runs on the ticks where 1/60 s has
// gathered, so it is part of the average).
void BM_PollSharedMemory(benchmark::State& state) {
  Server server;
  if (!server.Start()) return state.SkipWithError("bus");
  DriverContext context(10.0f);
  context.CreateBusAndBuffer();
  context.PollSharedMemory();
  if (!context.Connected()) return state.SkipWithError("connect");
  for (auto _ : state) context.PollSharedMemory();
  context.Disconnect();
}
BENCHMARK(BM_PollSharedMemory);

// The writer process: reads a sample number from the pipe and writes it, either into a bare
// shared word or as the head pose under the bus mutex.
struct Writer {
  pid_t pid = -1;
  int toChild = -1;

  template <class Write>
  bool Start(Write write) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(fds[1]);
      uint32_t k;
      while (read(fds[0], &k, sizeof(k)) == sizeof(k)) write(k);
      _exit(0);
    }
    close(fds[0]);
    toChild = fds[1];
    return true;
  }
  void Ask(uint32_t k) { (void)!::write(toChild, &k, sizeof(k)); }
  void Stop() {
    if (toChild >= 0) close(toChild);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

// Baseline: the other process writes a word of plain shared memory; this one spins until it
// sees it.
void BM_BaselineShmWriteToRead(benchmark::State& state) {
  void* mem = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* word = static_cast<uint32_t*>(mem);
  *word = 0;
  Writer writer;
  if (!writer.Start([word](uint32_t k) {
        std::atomic_ref<uint32_t>(*word).store(k, std::memory_order_release);
      }))
    return state.SkipWithError("fork");
  std::vector<double> us;
  uint32_t k = 0;
  for (auto _ : state) {
    ++k;
    const int64_t t0 = orvel::platform::MonotonicNowNs();
    writer.Ask(k);
    while (std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire) != k) {
    }
    const double t = double(orvel::platform::MonotonicNowNs() - t0) * 1e-3;
    us.push_back(t);
    state.SetIterationTime(t * 1e-6);
  }
  writer.Stop();
  munmap(mem, 4096);
  Report(state, us);
}
BENCHMARK(BM_BaselineShmWriteToRead)->UseManualTime()->Iterations(2000);

// Baseline of a wake-up across processes: the other process publishes a wake word in shared
// memory; a thread of this one sleeps on it in the futex and notes when it wakes.
void BM_BaselineCrossProcessWake(benchmark::State& state) {
  void* mem = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* word = new (mem) orvel::platform::WakeWord;
  Writer writer;
  if (!writer.Start([word](uint32_t) { word->Publish(); })) return state.SkipWithError("fork");
  orvel::platform::SystemClock clock;
  std::atomic<int64_t> wokeAt{0};
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    uint32_t seen = word->Sequence();
    while (!stop.load()) {
      if (!word->WaitForChange(clock, seen, 100'000'000)) continue;
      seen = word->Sequence();
      wokeAt.store(orvel::platform::MonotonicNowNs(), std::memory_order_release);
    }
  });
  std::vector<double> us;
  std::minstd_rand random(7);
  std::uniform_int_distribution<int> phaseUs(0, 999);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
    wokeAt.store(0);
    const int64_t t0 = orvel::platform::MonotonicNowNs();
    writer.Ask(0);
    int64_t t1;
    while ((t1 = wokeAt.load(std::memory_order_acquire)) == 0) {
    }
    const double t = double(t1 - t0) * 1e-3;
    us.push_back(t);
    state.SetIterationTime(t * 1e-6);
  }
  stop.store(true);
  word->Publish();
  sleeper.join();
  writer.Stop();
  munmap(mem, 4096);
  Report(state, us);
}
BENCHMARK(BM_BaselineCrossProcessWake)->UseManualTime()->Iterations(2000);

// The other process writes the head pose under the bus mutex, as the server does; this one spins
// on the driver context's copy, which its shared-memory thread takes when the writer bumps the
// bus's wake word (and at its 1 ms ticks).
void BM_HeadPoseWriteToContextCopy(benchmark::State& state) {
  Server server;
  if (!server.Start()) return state.SkipWithError("bus");
  Writer writer;
  SharedHMDDataBus* bus = &server.bus;
  auto wake = orvel::platform::SharedWakeWord::Create(orvel::bus::kBusWakeName);
  if (!wake) return state.SkipWithError("wake word");
  orvel::platform::WakeWord* word = &wake->Word();
  if (!writer.Start([bus, word](uint32_t k) {
        bus->Mutex(100);
        bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver))->headPose[3] = float(k);
        bus->MutexRelease();
        word->Publish();
      }))
    return state.SkipWithError("fork");
  DriverContext context(10.0f);
  context.CreateBusAndBuffer();
  context.PollSharedMemory();
  context.StartThread();
  std::vector<double> us;
  uint32_t k = 0;
  float pose[12];
  std::minstd_rand random(7);
  std::uniform_int_distribution<int> phaseUs(0, 999);
  for (auto _ : state) {
    ++k;
    // A write at a random point of the tick period, not right after the tick that ended the
    // previous sample.
    std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
    const int64_t t0 = orvel::platform::MonotonicNowNs();
    writer.Ask(k);
    do {
      context.HeadPose(pose);
    } while (pose[3] != float(k));
    const double t = double(orvel::platform::MonotonicNowNs() - t0) * 1e-3;
    us.push_back(t);
    state.SetIterationTime(t * 1e-6);
  }
  writer.Stop();
  context.Disconnect();
  Report(state, us);
}
BENCHMARK(BM_HeadPoseWriteToContextCopy)->UseManualTime()->Iterations(2000);

}  // namespace

// Private names for the bus and its lock, so a run never meets a real server.
int main(int argc, char** argv) {
  char dir[] = "/tmp/orvel-bench-driver-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("XDG_RUNTIME_DIR", dir, 1);
  setenv("ORVEL_SHM_PREFIX", ("bench" + std::to_string(getpid()) + "_").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
