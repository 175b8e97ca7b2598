// orvel-fwupdate: writes one headset part's firmware from "./hmd_firmwares/" (as the manifest
// names it) through the headset runtime library's command-line entry points, printing the
// progress and the part's update phases as they change.
//   orvel-fwupdate PART    (mcu, stereo, rgb, display, codec, fpga1, fpga2, usbmux)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "orvelhmd_log.h"
#include "platform/cli_args.h"
#include "upgrade/orvelhmd_calc_per.h"
#include "upgrade/orvelhmd_cli_exports.h"
#include "upgrade/orvelhmd_fwdl.h"
#include "upgrade/orvelhmd_upgrade_devices.h"

namespace {

using orvel::upgrade::HmdPart;

const orvel::platform::CliTable kCli{
    "orvel-fwupdate",
    "PART",
    "Writes one headset part's firmware image, named by ./hmd_firmwares/version.json, and prints\n"
    "the progress (10 to 94 while the image is written) and the part's update phases.\n"
    "PART is one of: mcu, stereo, rgb, display, codec, fpga1, fpga2, usbmux.",
    {},
    1,
    1,
    "exit status: 0 when the part was written, 1 when it was not, 2 for a wrong PART"};

struct PartEntry {
  const char* name;
  HmdPart part;
  const char* prefix;  // manifest key prefix
  int (*write)();
};

const PartEntry kEntries[] = {
    {"mcu", HmdPart::kMCU, "MCU", [] { return olProgrammerMCU_forCLI(true, 0); }},
    {"stereo", HmdPart::kSTE, "STE", [] { return olProgrammerOV580_forCLI(0); }},
    {"rgb", HmdPart::kRGB, "RGB", [] { return olProgrammerOV580_forCLI(1); }},
    {"display", HmdPart::kDisplayController, "DisplayController",
     [] { return olProgrammerDISP_forCLI(); }},
    {"codec", HmdPart::kCODEC, "CODEC", [] { return olProgrammerCODEC_forCLI(); }},
    {"fpga1", HmdPart::kFPGA_B1, "FPGA_B1", [] { return olProgrammerFPGA_forCLI(1); }},
    {"fpga2", HmdPart::kFPGA_B2, "FPGA_B2", [] { return olProgrammerFPGA_forCLI(2); }},
    {"usbmux", HmdPart::kUSBMUX, "USBMUX", [] { return olProgrammerUSBMUX_forCLI(); }},
};

// The library's log lines: the phase lines are shown, the rest is left out.
void OnLogLine(const char* text, uint64_t size) {
  const std::string line(text, size);
  if (line.find("Update phase:") != std::string::npos || line.find("[ERROR]") != std::string::npos)
    std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  const std::string wanted = args.Positionals()[0];
  const PartEntry* entry = nullptr;
  for (const PartEntry& e : kEntries)
    if (wanted == e.name) entry = &e;
  if (!entry) return args.Refuse("unknown PART \"" + wanted + "\"");

  RegisterDebugCallback(&OnLogLine);
  // The byte progress needs the image's size; without it only the phases are shown.
  const std::string p = entry->prefix;
  const std::wstring image = orvel::upgrade::MakeFirmwareFileName(
      (p + "_HEAD").c_str(), (p + "_VER").c_str(), (p + "_FOOT").c_str());
  ByteProgressInitializeVolume();
  const int size =
      image.empty() ? -1 : orvel::upgrade::GetFirmwareDevices().ImageSize(entry->part, image);
  if (size > 0) ByteProgressAddVolume(size);
  ByteProgressSetTotal();
  orvel::upgrade::SetUpgradeProgress(10);

  std::atomic<bool> done{false};
  std::thread watcher([&] {
    int shown = -2;
    while (!done.load()) {
      const int now = GetUpgradeProgress();
      if (now != shown) {
        std::printf("progress %d\n", now);
        std::fflush(stdout);
        shown = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const int result = entry->write();
  done = true;
  watcher.join();
  std::printf("%s %s\n", entry->name, result == 1 ? "written" : "not written");
  RegisterDebugCallback(nullptr);
  return result == 1 ? 0 : 1;
}
