// VR system thread: cost of one 5 ms pass in SteamVR mode with two controllers on a scripted
// controller manager, and of the controller copy into the driver record (what a change of a
// controller's status waits for once the pass runs), each beside a same-run baseline: the bus
// mutex taken and released around a plain copy of the same record fields.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "lumoralinkserver/bridge_holder.h"
#include "lumoralinkserver/hmd_display_config.h"
#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/vr_system_thread.h"
#include "platform/clock.h"
#include "shm_accessor_api.h"
#include "sim/fake_sysfs.h"
#include "tests/manager/fake_controller_manager.h"

namespace {

orvel::test::FakeControllerManager gManager;
ZC::ControllerManager* Factory(const char*) { return &gManager; }
bool NoParam(int, int) { return true; }

class BenchLinks final : public orvel::server::VRSystemLinks {
 public:
  int GetBacklightLevel() override { return 3; }
  void SetStereoStreaming(bool) override {}
  void StopColourStream() override {}
  bool ColourStreaming() override { return false; }
  orvel::server::BridgeHandle OpenControllerSystem() override {
    auto bridge = std::make_shared<ZCController>();
    return bridge->Initialize(0, 0, true) ? bridge : nullptr;
  }
  bool IsProcessRunning(ZCController&) override { return true; }
  bool HeadsetDisplayPresent() override { return true; }
};

class NullStore final : public orvel::server::PropertyStore {
 public:
  int Read(char*, int) override { return 0; }
  int Write(const char*, int) override { return 1; }
};

// The bus with both controllers connected and paired, in SteamVR mode.
struct Setup {
  Setup() {
    char tmpl[] = "/tmp/orvel-bench-vrsys-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("ORVEL_SHM_PREFIX", ("bvr" + std::to_string(getpid()) + "_").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    sysfs = std::make_unique<orvel::sim::FakeSysfs>(dir + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", sysfs->Root().c_str(), 1);
    ok = olSHMReaderOpen(true) == 1;
    if (!ok) return;
    bus = olSHMReader_GetInstance();
    record = bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver));
    ZCController_SetManagerFactory(&Factory);
    orvel::server::SetVRSystemLinks(&links);
    orvel::server::SetPropertyStore(&store);
    orvel::server::SetDisplayParamCommand(&NoParam);
    const uint8_t hand[7] = {1, 0, 1, 80, 0, 0, 0};
    std::memcpy(gManager.statusBlock, hand, 7);
    std::memcpy(gManager.statusBlock + 7, hand, 7);
    const float pose[7] = {0.1f, 1.2f, -0.3f, 0, 0, 0, 1};
    std::memcpy(gManager.poseRecord + 12, pose, sizeof(pose));
    record->luminance = 3;
    record->userHeight = 170;
    record->chapPlayAreaSize = 170;
    record->chapNumPolygon = 100;
    record->runState = kRunStateInitialised;
    system = std::make_unique<orvel::server::VRSystem>(record, bus);
    ok = system->Start();
    record->driverAlive = 1;
    system->Pass();
    ok = ok && record->runState == kRunStateSteamVR;
    system->Pass();  // the connection-change check
  }
  ~Setup() {
    system.reset();
    orvel::server::GetBridgeHolder().Take();
    while (orvel::server::ctrlCheckRunning.load()) usleep(1000);
    orvel::server::SetVRSystemLinks(nullptr);
    orvel::server::SetPropertyStore(nullptr);
    orvel::server::SetDisplayParamCommand(nullptr);
    ZCController_SetManagerFactory(nullptr);
    olSHMReaderClose();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs;
  BenchLinks links;
  NullStore store;
  SharedHMDDataBus* bus = nullptr;
  sShmOpenVRDriver* record = nullptr;
  std::unique_ptr<orvel::server::VRSystem> system;
  bool ok = false;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

template <class F>
void Timed(benchmark::State& state, F&& body) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

// One pass (the 5 ms sleep not included); the driver keeps signalling.
void BM_VRSystemPass(benchmark::State& state) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  Setup s;
  if (!s.ok) return state.SkipWithError("set-up failed");
  Timed(state, [&] {
    s.record->driverAlive = 1;
    clock.AdvanceMs(5);
    s.system->Pass();
  });
}
BENCHMARK(BM_VRSystemPass);

// Controller status and poses into the driver record under the bus mutex.
void BM_ControllerStatusToRecord(benchmark::State& state) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  Setup s;
  if (!s.ok) return state.SkipWithError("set-up failed");
  auto bridge = orvel::server::GetBridgeHolder().Get();
  Timed(state, [&] {
    if (s.bus->Mutex(100)) {
      orvel::server::CtrlStatusToVRDriver(s.record, bridge.get());
      s.bus->MutexRelease();
    }
  });
}
BENCHMARK(BM_ControllerStatusToRecord);

// Baseline: the bus mutex around a plain copy of the same controller fields (672 to 880).
void BM_BaselineMutexAndCopy(benchmark::State& state) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  Setup s;
  if (!s.ok) return state.SkipWithError("set-up failed");
  uint8_t source[208];
  std::memset(source, 1, sizeof(source));
  Timed(state, [&] {
    if (s.bus->Mutex(100)) {
      std::memcpy(&s.record->chargingLeft, source, sizeof(source));
      benchmark::ClobberMemory();
      s.bus->MutexRelease();
    }
  });
}
BENCHMARK(BM_BaselineMutexAndCopy);

}  // namespace
