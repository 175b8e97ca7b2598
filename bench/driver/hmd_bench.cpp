// Headset pose latency: a stamped head pose written into the bus by another process, as the
// headset server does, until the host's TrackedDevicePoseUpdated carries it (through the
// driver context's shared-memory thread and the headset's pose thread, each woken by the new
// pose and ticking at least once per 1 ms). Printed beside the measured pose period and a bare
// 1 ms pause loop from the same run; bench_driver's cross-process wake-up is the floor.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/wake_word.h"
#include "protocol/bus_records.h"
#include "protocol/bus_wake.h"
#include "shared_hmd_data_bus.h"
#include "sim/fake_edid.h"
#include "sim/fake_sysfs.h"
#include "sources/driver_context.h"
#include "sources/interface_cache.h"
#include "sources/tav_tracked_hmd.h"
#include "vrhost/vr_host.h"

namespace {

using orvel::driver::DriverContext;
using orvel::driver::TavTrackedHMD;

// The host's pose entry point, watched: the newest pose's x and the number of poses; everything
// else goes on to the vrhost library.
class WatchedHost final : public vr::IVRDriverContext, public vr::IVRServerDriverHost {
 public:
  explicit WatchedHost(orvel::vrhost::VrHost& host) : host_(host) {}
  // Answers only the server-driver-host version with this object; lookups of other interfaces
  // return the library's own pointers, and calls on those are not watched. The static_cast is
  // needed because the class has two interface bases: the void pointer must hold the address of
  // the base the caller will cast it back to.
  void* GetGenericInterface(const char* version, vr::EVRInitError* error) override {
    if (std::string(version) == vr::IVRServerDriverHost_Version) {
      if (error) *error = vr::VRInitError_None;
      return static_cast<vr::IVRServerDriverHost*>(this);
    }
    return host_.GetGenericInterface(version, error);
  }
  vr::DriverHandle_t GetDriverHandle() override { return 1; }
  bool TrackedDeviceAdded(const char* serial, vr::ETrackedDeviceClass c,
                          vr::ITrackedDeviceServerDriver* d) override {
    return host_.TrackedDeviceAdded(serial, c, d);
  }
  void TrackedDevicePoseUpdated(uint32_t device, const vr::DriverPose_t& pose,
                                uint32_t size) override {
    // Stored before the call is passed on, so a measured latency ends on entry to the host and
    // leaves out the library's own handling of the pose. The release store pairs with the acquire
    // load in X().
    x_.store(pose.vecPosition[0], std::memory_order_release);
    poses_.fetch_add(1, std::memory_order_relaxed);
    host_.TrackedDevicePoseUpdated(device, pose, size);
  }
  void VsyncEvent(double offset) override { host_.VsyncEvent(offset); }
  void VendorSpecificEvent(uint32_t device, vr::EVREventType type, const vr::VREvent_Data_t& data,
                           double offset) override {
    host_.VendorSpecificEvent(device, type, data, offset);
  }
  bool IsExiting() override { return host_.IsExiting(); }
  bool PollNextEvent(vr::VREvent_t* event, uint32_t size) override {
    return host_.PollNextEvent(event, size);
  }
  void GetRawTrackedDevicePoses(float predicted, vr::TrackedDevicePose_t* poses,
                                uint32_t count) override {
    host_.GetRawTrackedDevicePoses(predicted, poses, count);
  }
  void RequestRestart(const char* reason, const char* exe, const char* args,
                      const char* dir) override {
    host_.RequestRestart(reason, exe, args, dir);
  }
  uint32_t GetFrameTimings(vr::Compositor_FrameTiming* timing, uint32_t frames) override {
    return host_.GetFrameTimings(timing, frames);
  }
  void SetDisplayEyeToHead(vr::TrackedDeviceIndex_t d, const vr::HmdMatrix34_t& l,
                           const vr::HmdMatrix34_t& r) override {
    host_.SetDisplayEyeToHead(d, l, r);
  }
  void SetDisplayProjectionRaw(vr::TrackedDeviceIndex_t d, const vr::HmdRect2_t& l,
                               const vr::HmdRect2_t& r) override {
    host_.SetDisplayProjectionRaw(d, l, r);
  }
  void SetRecommendedRenderTargetSize(vr::TrackedDeviceIndex_t d, uint32_t w, uint32_t h) override {
    host_.SetRecommendedRenderTargetSize(d, w, h);
  }

  double X() const { return x_.load(std::memory_order_acquire); }
  uint64_t Poses() const { return poses_.load(std::memory_order_relaxed); }

 private:
  orvel::vrhost::VrHost& host_;
  std::atomic<double> x_{0.0};
  std::atomic<uint64_t> poses_{0};
};

// The server side: the bus, and a writer process that stamps the head pose under the bus mutex
// with each number it reads from its pipe.
struct Server {
  SharedHMDDataBus bus;
  std::unique_ptr<orvel::platform::SharedWakeWord> wake;
  pid_t pid = -1;
  int toChild = -1;
  // headPose is a row-major 3 x 4 matrix: indices 0, 5 and 10 are the diagonal of the rotation,
  // and index 3 is the x translation that the writer stamps.
  sShmOpenVRDriver* Record() { return bus.ByteToOpenVRDriverDataPtr(bus.GetData(eShmVrDriver)); }
  bool Start() {
    if (!bus.Initialize(true)) return false;
    bus.Mutex(1000);
    Record()->runState = kRunStateSteamVR;
    Record()->driverWatchdog = 5.0001f;
    Record()->headPose[0] = Record()->headPose[5] = Record()->headPose[10] = 1.0f;
    bus.MutexRelease();
    bus.ByteToHIDPackDataPtr(bus.GetData(eShmHmdData))->worn = 1;
    // The bus and the wake word are both set up before the fork, so the child inherits them and
    // can write without opening anything itself.
    wake = orvel::platform::SharedWakeWord::Create(orvel::bus::kBusWakeName);
    if (!wake) return false;
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // The child must drop its own copy of the write end. While that stayed open, read would
      // never report end of file, the loop would not finish and the destructor's waitpid would
      // hang.
      close(fds[1]);
      uint32_t k;
      while (read(fds[0], &k, sizeof(k)) == sizeof(k)) {
        bus.Mutex(100);
        // A float holds whole numbers exactly up to 16,777,216, so the 2000 stamps stay distinct
        // and later compare equal to double(k).
        Record()->headPose[3] = float(k);
        bus.MutexRelease();
        // Published after the mutex is released, so a woken reader finds the new pose in place and
        // need not wait for this process to let go of the lock.
        wake->Word().Publish();
      }
      // _exit skips the destructors and exit handlers copied from the parent, so the child neither
      // tears down the bus nor flushes the parent's buffered output a second time.
      _exit(0);
    }
    close(fds[0]);
    toChild = fds[1];
    return true;
  }
  // Returns once the number is handed to the pipe. The pose changes later, in the writer process,
  // so the pipe transit and the child's wake-up are part of the latency measured.
  void Stamp(uint32_t k) { (void)!::write(toChild, &k, sizeof(k)); }
  ~Server() {
    // Closing the pipe comes first: the end of file is what ends the child's loop, and waiting
    // before it would block forever. The -1 defaults make this harmless when Start failed before
    // the fork.
    if (toChild >= 0) close(toChild);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

// Baseline: the period of a loop that does nothing but pause 1 ms, as both driver loops do.
void BM_BaselineOneMillisecondLoop(benchmark::State& state) {
  auto& clock = orvel::platform::GetClock();
  const int64_t start = orvel::platform::MonotonicNowNs();
  for (auto _ : state) {
    const int64_t t0 = orvel::platform::MonotonicNowNs();
    clock.SleepNs(1'000'000);
    state.SetIterationTime(double(orvel::platform::MonotonicNowNs() - t0) * 1e-9);
  }
  // Mean over the whole loop, including the library's work between iterations, whereas the manual
  // time covers the pause alone. The max avoids a division by zero when no iteration ran.
  state.counters["period_us"] = double(orvel::platform::MonotonicNowNs() - start) * 1e-3 /
                                double(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_BaselineOneMillisecondLoop)->UseManualTime()->Iterations(2000);

void BM_HeadPoseBusToPoseUpdated(benchmark::State& state) {
  const std::string sysfsRoot = std::string(getenv("XDG_RUNTIME_DIR")) + "/sysfs";
  orvel::sim::FakeSysfs sysfs(sysfsRoot);
  sysfs.AddHeadsetPanel();
  setenv("ORVEL_SYSFS_ROOT", sysfsRoot.c_str(), 1);
  orvel::vrhost::VrHost vrHost;
  WatchedHost host(vrHost);
  std::string error;
  vrHost.Settings().LoadText(
      R"({"driver_orvelhmd": {"displayVID_new": )" + std::to_string(orvel::sim::kPanelVendorId) +
          R"(, "displayPID_new": )" + std::to_string(orvel::sim::kPanelProductId) +
          R"(, "windowWidth": 2880, "windowHeight": 1600, "displayFrequency": 90.0}})",
      &error);
  // The cache is given the watching host, not vrHost, so the driver's interface lookup goes
  // through GetGenericInterface above and its poses pass the watcher.
  orvel::driver::InterfaceCache::Get().ResetForProvider(&host);

  // Declared before the context and the headset, so it is destroyed after them, and its fork
  // happens before the context's thread is started.
  Server server;
  if (!server.Start()) return state.SkipWithError("bus");
  DriverContext context(10.0f);
  context.CreateBusAndBuffer();
  context.RecordTime();
  // One poll by hand makes the connection on this thread, so that Connected() can be checked
  // before the background thread takes over.
  context.PollSharedMemory();
  if (!context.Connected()) return state.SkipWithError("connect");
  context.StartThread();
  TavTrackedHMD hmd(&context);
  host.TrackedDeviceAdded(hmd.SerialNumber(), vr::TrackedDeviceClass_HMD, &hmd);
  if (hmd.Activate(0) != vr::VRInitError_None) return state.SkipWithError("activate");

  std::vector<double> us;
  uint32_t k = 0;
  // The fixed seed gives the same sequence of delays in each run; 0 to 999 us spans the 1 ms
  // period of the loops.
  std::minstd_rand random(7);
  std::uniform_int_distribution<int> phaseUs(0, 999);
  const int64_t start = orvel::platform::MonotonicNowNs();
  // Poses sent during activation are subtracted, so that the period covers the sampling loop only.
  const uint64_t posesAtStart = host.Poses();
  for (auto _ : state) {
    // The first stamp is 1, because x_ starts at 0.0 and a stamp of 0 would end the wait at once.
    // Later stamps are new values too, so an older pose cannot end the wait.
    ++k;
    // A write at a random point of both loops' periods.
    std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
    const int64_t t0 = orvel::platform::MonotonicNowNs();
    server.Stamp(k);
    // Spins instead of sleeping, so that the observer's own wake-up delay is not added to the
    // sample.
    while (host.X() != double(k)) {
    }
    const double t = double(orvel::platform::MonotonicNowNs() - t0) * 1e-3;
    us.push_back(t);
    state.SetIterationTime(t * 1e-6);
  }
  const double elapsedUs = double(orvel::platform::MonotonicNowNs() - start) * 1e-3;
  const uint64_t poses = host.Poses() - posesAtStart;
  // Taken down from the user to the used: the headset holds a pointer to the context, so it stops
  // first; the cache then forgets the host before the host goes out of scope.
  hmd.Deactivate();
  context.Disconnect();
  orvel::driver::InterfaceCache::Get().ForgetProviderContext();
  unsetenv("ORVEL_SYSFS_ROOT");

  std::sort(us.begin(), us.end());
  // With 2000 sorted samples the median is at index 1000 and p99 at index 1980, which leaves 20
  // samples from there to the maximum.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
  // Elapsed time includes the random delays, during which poses keep coming. For example, 4000
  // poses in 2 s give 500 us.
  state.counters["pose_period_us"] = poses ? elapsedUs / double(poses) : 0.0;
}
BENCHMARK(BM_HeadPoseBusToPoseUpdated)->UseManualTime()->Iterations(2000);

}  // namespace
