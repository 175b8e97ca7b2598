// A whole headset update on the simulated headset (MCU with loader and writer firmwares, display
// controller and codec behind it, both camera bridges) with every protocol sleep at zero, printed
// beside one version check of all parts on the same headset in the same run: the update reads
// every version twice (before and after writing), and those reads wait in real time for the
// MCU's serial replies to end, so checks_share_pct is the part of the update that they take.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "sim/fake_sysfs.h"
#include "sim/firmware_set.h"
#include "sim/sim_headset.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/orvelhmd_upgrade.h"
#include "upgrade/orvelhmd_upgrade_devices.h"
#include "zero_sleep_clock.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace upgrade = orvel::upgrade;

void Quiet(const char*, uint64_t) {}
double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Sleeps at zero; after each one the simulated MCU takes in what the host wrote and moves its
// restarts on, as it would have in the time slept.
class SyncingClock final : public orvel::platform::Clock {
 public:
  explicit SyncingClock(orvel::sim::McuDfuSimDevice& mcu) : mcu_(mcu) {}
  int64_t NowNs() const override { return inner_.NowNs(); }
  int64_t WallNowNs() const override { return inner_.WallNowNs(); }
  void SleepNs(int64_t ns) override {
    inner_.SleepNs(ns);
    mcu_.Sync();
  }

 private:
  orvel::bench::ZeroSleepClock inner_;
  orvel::sim::McuDfuSimDevice& mcu_;
};

// A fresh simulated headset (current firmware) in a working folder that holds the newer images.
struct Headset {
  std::string dir;
  std::filesystem::path old = std::filesystem::current_path();
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs;
  std::unique_ptr<orvel::sim::SimContext> context;
  orvel::sim::SimHeadset headset;

  bool Start(std::string* error) {
    char tmpl[] = "/tmp/orvel-bench-update-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::current_path(dir);
    sysfs = std::make_unique<orvel::sim::FakeSysfs>(dir + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", sysfs->Root().c_str(), 1);
    context = std::make_unique<orvel::sim::SimContext>(orvel::sim::SimContext{dir, *sysfs});
    return orvel::sim::WriteFirmwareSet("hmd_firmwares", orvel::sim::FirmwareSet::Newer(), error) &&
           headset.Start(*context, error);
  }
  ~Headset() {
    headset.Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
};

void BM_FullHeadsetUpdateSleepsAtZero(benchmark::State& state) {
  RegisterDebugCallback(&Quiet);
  double update = 0, check = 0;
  for (auto _ : state) {
    std::string error;
    Headset h;
    SyncingClock clock(h.headset.McuDevice());
    orvel::platform::ScopedClock scoped(clock);
    if (!h.Start(&error)) return state.SkipWithError(error.c_str());
    auto t0 = Steady::now();
    if (!upgrade::GetFirmwareDevices().UpgradeCheckHmd(
            upgrade::ReadFirmwareManifest(upgrade::kManifestPath)))
      return state.SkipWithError("version check failed");
    check += Seconds(Steady::now() - t0);
    upgrade::SetUpgradeProgress(-1);
    t0 = Steady::now();
    if (olUpgradeStart(0) != 1) return state.SkipWithError("the update did not start");
    olUpgradeThreadSafe();
    update += Seconds(Steady::now() - t0);
    if (GetUpgradeProgress() != 101) return state.SkipWithError("the update failed");
  }
  const double n = double(state.iterations());
  state.counters["update_s"] = update / n;
  state.counters["version_check_s"] = check / n;
  state.counters["checks_share_pct"] = 100.0 * 2 * check / update;
  for (const char* key : {"MCU_VER", "STE_VER", "RGB_VER", "DisplayController_VER", "CODEC_VER",
                          "FPGA_B1_VER", "FPGA_B2_VER", "USBMUX_VER"})
    upgrade::SetHmdPartUpdateNeeded(key, false);
  RegisterDebugCallback(nullptr);
}
BENCHMARK(BM_FullHeadsetUpdateSleepsAtZero)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
