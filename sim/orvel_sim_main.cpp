// orvel-sim: runs the simulated headset devices and publishes where each one is.
//   orvel-sim --dir D [--only name,name]
// Creates D/sysfs (point ORVEL_SYSFS_ROOT at it), the devices' ptys and sockets, D/devices.txt
// (one line per device) and finally D/ready; runs until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sim/fake_sysfs.h"
#include "sim/sim_device.h"

namespace {
volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

int Usage() {
  std::cerr << "usage: orvel-sim --dir DIR [--only name,name,...]\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      std::stringstream ss(argv[++i]);
      for (std::string name; std::getline(ss, name, ',');) only.push_back(name);
    } else {
      return Usage();
    }
  }
  if (dir.empty()) return Usage();

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "orvel-sim: cannot create " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  dir = std::filesystem::canonical(dir).string();
  std::filesystem::remove(dir + "/ready", ec);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  orvel::sim::FakeSysfs sysfs(dir + "/sysfs");
  orvel::sim::SimContext context{dir, sysfs};
  std::vector<std::unique_ptr<orvel::sim::SimDevice>> running;
  std::ofstream map(dir + "/devices.txt", std::ios::trunc);
  for (auto& entry : orvel::sim::RegisteredSimDevices()) {
    if (!only.empty() && std::find(only.begin(), only.end(), entry.name) == only.end()) continue;
    auto device = entry.factory();
    std::string error;
    if (!device->Start(context, &error)) {
      std::cerr << "orvel-sim: " << entry.name << " did not start: " << error << "\n";
      continue;
    }
    map << entry.name << ": " << device->Describe() << "\n";
    running.push_back(std::move(device));
  }
  map.close();
  std::ofstream(dir + "/ready") << getpid() << "\n";
  std::cout << "orvel-sim: " << running.size() << " simulated devices in " << dir << std::endl;

  while (!gStop) usleep(50000);

  for (auto it = running.rbegin(); it != running.rend(); ++it) (*it)->Stop();
  std::filesystem::remove(dir + "/ready", ec);
  return 0;
}
