// orvel-sim: runs the simulated headset devices and publishes where each one is.
//   orvel-sim --dir D [--only name,name] (--help for the whole usage)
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

#include "platform/cli_args.h"
#include "sim/fake_sysfs.h"
#include "sim/sim_device.h"

namespace {
volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

const orvel::platform::CliSpec kCli{
    "orvel-sim", "",
    "Runs the simulated headset devices (MCU and radio receiver on pseudo-terminals, HID report\n"
    "stream, stereo and colour cameras on Unix sockets) until SIGINT or SIGTERM. Point\n"
    "ORVEL_SYSFS_ROOT at DIR/sysfs and ORVEL_SIM_DIR at DIR so that the programs find them.",
    {{"--dir", "DIR", "folder to publish in (created if missing): DIR/sysfs, sockets,\n"
                      "DIR/devices.txt, and DIR/ready once all is up"},
     {"--only", "NAME,...", "run only these devices (names as in devices.txt)"}},
    0, 0, ""};
}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  std::string dir = args.Value("--dir");
  std::vector<std::string> only;
  if (args.Has("--only")) {
    std::stringstream ss(args.Value("--only"));
    for (std::string name; std::getline(ss, name, ',');) only.push_back(name);
  }
  if (dir.empty()) return args.Refuse("--dir DIR is required");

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
