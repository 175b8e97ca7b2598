// orvel-sim-firmware: writes firmware images for every part of the simulated headset, receiver
// and controllers, and the manifest "version.json" naming them, into one folder.
//   orvel-sim-firmware --dir DIR [--newer] [--mode MODE]
#include <cstdio>

#include "platform/cli_args.h"
#include "sim/firmware_set.h"

namespace {
const orvel::platform::CliTable kCli{
    "orvel-sim-firmware",
    "",
    "Writes a firmware image for every programmable part of the simulated devices and the\n"
    "manifest version.json (with each image's CRC-32) into DIR. By default the images carry the\n"
    "versions the simulated devices start with, so nothing needs an update; with --newer every\n"
    "part's image is newer than that.",
    {{"--dir", "DIR", "folder to write into (created if missing), e.g. WORK/hmd_firmwares"},
     {"--newer", "", "images one version ahead of the simulated devices"},
     {"--mode", "MODE", "the manifest's \"mode\" member (TestOK, TestNG, Force, ...)"}},
    0,
    0,
    "exit status: 0 when everything was written, 1 when a file could not be written"};
}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  const std::string dir = args.Value("--dir");
  if (dir.empty()) return args.Refuse("--dir DIR is required");
  orvel::sim::FirmwareSet set =
      args.Has("--newer") ? orvel::sim::FirmwareSet::Newer() : orvel::sim::FirmwareSet::Current();
  set.mode = args.Value("--mode");
  std::string error;
  if (!orvel::sim::WriteFirmwareSet(dir, set, &error)) {
    std::fprintf(stderr, "orvel-sim-firmware: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
