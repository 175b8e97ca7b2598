// Registry of simulated devices that orvel-sim runs; each device file registers itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/fake_sysfs.h"

namespace orvel::sim {

// What a running simulator offers its devices: the folder it publishes in and the fake sysfs.
struct SimContext {
  std::string dir;  // ORVEL_SIM_DIR: sockets and ptys are announced here
  FakeSysfs& sysfs;
  // Host time (CLOCK_MONOTONIC ns) at which the simulated motions start, so that they match the
  // published truth; 0: a device starts its motion when it is made.
  int64_t motionStartNs = 0;
};

// One simulated device as orvel-sim runs it. Start and Stop are called from the simulator's main
// thread; the device runs its own threads in between.
class SimDevice {
 public:
  virtual ~SimDevice() = default;
  virtual bool Start(SimContext& context, std::string* error) = 0;
  virtual void Stop() = 0;
  // One line for the device map that orvel-sim prints (e.g. "mcu 7c3a:9fed /dev/pts/3").
  virtual std::string Describe() const = 0;
};

using SimDeviceFactory = std::function<std::unique_ptr<SimDevice>()>;

struct SimDeviceEntry {
  std::string name;
  SimDeviceFactory factory;
};

std::vector<SimDeviceEntry>& RegisteredSimDevices();

// A file-scope `static SimDeviceRegistrar r("mcu", [] { return std::make_unique<X>(); });`
// adds a device to every simulator run.
struct SimDeviceRegistrar {
  SimDeviceRegistrar(std::string name, SimDeviceFactory factory);
};

}  // namespace orvel::sim
