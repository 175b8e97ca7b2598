// A fresh process that opens the stereo camera as any host does (the calibration read from the
// headset flash first) and prints the baseline and calibration identifier it finds.
#include <cstdio>

#include "camera/camera_api.h"
#include "platform/cli_args.h"

namespace {
const orvel::platform::CliTable kCli{
    "calibration_peer",
    "",
    "Opens the stereo camera as any host does and prints the baseline and calibration identifier\n"
    "it finds.",
    {},
    0,
    0,
    ""};
}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  bxOpen(0, 0);
  char id[64] = {};
  bxGetCalibrationBuildID(id, sizeof id);
  std::printf("%.6f %s\n", bxGetStereoBaseline(), id);
  bxClose();
  return 0;
}
