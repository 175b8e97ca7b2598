// The server program on the simulated headset: time from a device change (the headset's MCU
// serial port appearing while the server waits without it) to run state 4, beside a same-run
// baseline: the time from the server's start with the whole headset present to run state 4.
// Report only.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shm_accessor_api.h"
#include "sim/camera_device.h"
#include "sim/fake_sysfs.h"
#include "sim/hid_device.h"
#include "sim/sim_mcu.h"
#include "tests/bus/peer_process.h"

namespace orvel::bench {
std::string PulseRuntimeDir();  // the sound benchmark's private daemon, "" without one
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kManifest =
    R"({"MCU_VER":"2","STE_VER":"2","RGB_VER":"2","DisplayController_VER":"2",)"
    R"("CODEC_VER_FORE":"2","CODEC_VER_BACK":"2","FPGA_B1_VER":"2","FPGA_B2_VER":"2",)"
    R"("USBMUX_VER":"2"})";

// One run of the server with its simulated devices in folders of its own.
class Run {
 public:
  Run() {
    char tmpl[] = "/tmp/orvel-bench-devchange-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/work/hmd_firmwares");
    fs::create_directories(dir_ + "/config");
    std::ofstream(dir_ + "/work/hmd_firmwares/version.json") << kManifest;
    sysfs_ = std::make_unique<orvel::sim::FakeSysfs>(dir_ + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
    setenv("ORVEL_SIM_DIR", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("ORVEL_SHM_PREFIX", ("bdc" + std::to_string(getpid()) + "_").c_str(), 1);
    const std::string pulse = orvel::bench::PulseRuntimeDir();
    if (!pulse.empty()) setenv("XDG_RUNTIME_DIR", pulse.c_str(), 1);
    old_ = fs::current_path();
    fs::current_path(dir_ + "/work");
  }
  ~Run() {
    if (started_) {
      if (olSHMReaderOpen(false) == 1) {
        SharedHMDDataBus* bus = olSHMReader_GetInstance();
        sShmOpenVRDriver* r = bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver));
        orvel::bus::AtomicStore(r->request, uint8_t(kRequestExit));
      }
      server_.ReadAll(60000);
      server_.Wait(30000);
    }
    olSHMReaderClose();
    devices_.clear();
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool Add(std::unique_ptr<orvel::sim::SimDevice> device) {
    orvel::sim::SimContext context{dir_, *sysfs_};
    std::string error;
    if (!device->Start(context, &error)) return false;
    devices_.push_back(std::move(device));
    return true;
  }
  bool AddHid() {
    orvel::sim::SimHidDevice::Options o;
    o.rateHz = 0;
    return Add(std::make_unique<orvel::sim::SimHidDevice>(o));
  }
  // Both cameras and the panel beside a desktop monitor.
  bool AddCamerasAndPanel() {
    if (!Add(std::make_unique<orvel::sim::SimCameraDevice>(orvel::sim::SimCameraDevice::Options{})))
      return false;
    orvel::sim::SimCameraDevice::Options colour;
    colour.kind = orvel::sim::SimCameraDevice::Kind::kColour;
    if (!Add(std::make_unique<orvel::sim::SimCameraDevice>(colour))) return false;
    sysfs_->AddDesktopMonitor();
    sysfs_->AddHeadsetPanel();
    return true;
  }
  // The MCU, its display port ready at once; its serial port is what the server's device-change
  // watch looks for.
  bool AddMcu() {
    auto mcu = std::make_unique<orvel::sim::McuSimDevice>();
    mcu->resetDownMs = 100;
    mcu->Model().WithLock([&] { return mcu->Model().dpReadyDelayMs = 0; });
    return Add(std::move(mcu));
  }
  bool Start() {
    const std::string bin = fs::read_symlink("/proc/self/exe").parent_path().string();
    started_ = server_.Start(bin + "/lumoralinkserver", {});
    return started_;
  }
  // Reads the server's lines until one contains `text`.
  bool WaitForLine(const std::string& text) {
    std::string line;
    while (server_.ReadLine(line, 30000))
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  static bool WaitForRunState4(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      if (olSHMReaderOpen(false) == 1 && olSHMGetHMDRunStatus() == 4) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

 private:
  std::string dir_;
  fs::path old_;
  std::unique_ptr<orvel::sim::FakeSysfs> sysfs_;
  std::vector<std::unique_ptr<orvel::sim::SimDevice>> devices_;
  orvel::test::PeerProcess server_;
  bool started_ = false;
};

void Skip(benchmark::State& state, const char* why) { state.SkipWithError(why); }

// Baseline: the server started with the whole headset present, until run state 4.
void BM_ServerStartToRunState4(benchmark::State& state) {
  if (orvel::bench::PulseRuntimeDir().empty()) return Skip(state, "no private sound server");
  for (auto _ : state) {
    Run run;
    if (!run.AddHid() || !run.AddCamerasAndPanel() || !run.AddMcu()) {
      Skip(state, "simulated headset did not start");
      break;
    }
    const auto t0 = Clock::now();
    if (!run.Start() || !Run::WaitForRunState4(60000)) {
      Skip(state, "no run state 4");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

// The server waiting without the headset's MCU; its serial port appears (the device change):
// until run state 4.
void BM_DeviceChangeToRunState4(benchmark::State& state) {
  if (orvel::bench::PulseRuntimeDir().empty()) return Skip(state, "no private sound server");
  for (auto _ : state) {
    Run run;
    if (!run.AddHid() || !run.AddCamerasAndPanel()) {
      Skip(state, "simulated headset did not start");
      break;
    }
    if (!run.Start() || !run.WaitForLine("Lumoralink Server Discard.")) {
      Skip(state, "the server did not wait for the headset");
      break;
    }
    const auto t0 = Clock::now();
    if (!run.AddMcu() || !Run::WaitForRunState4(60000)) {
      Skip(state, "no run state 4");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

BENCHMARK(BM_ServerStartToRunState4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeviceChangeToRunState4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
