// The list of simulated devices that orvel-sim runs.
#include "sim/sim_device.h"

namespace orvel::sim {

std::vector<SimDeviceEntry>& RegisteredSimDevices() {
  static std::vector<SimDeviceEntry> devices;
  return devices;
}

SimDeviceRegistrar::SimDeviceRegistrar(std::string name, SimDeviceFactory factory) {
  RegisteredSimDevices().push_back({std::move(name), std::move(factory)});
}

}  // namespace orvel::sim
