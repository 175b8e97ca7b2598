// zcht_host: a host of the headset runtime library that opens the controller system itself
// (which starts the tracking service), pairs the controllers and prints their state once a
// second until SIGINT or SIGTERM; then closes the controller system (which ends the service).
//   zcht_host [SECONDS]    (run for that long instead of until a signal)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "controller/zc_controller.h"
#include "controller/zc_controller_exports.h"
#include "platform/cli_args.h"

namespace {
volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

const orvel::platform::CliTable kCli{
    "zcht_host",
    "[SECONDS]",
    "A host of the headset runtime library: opens the controller system (which ends any stale\n"
    "tracking service of this user and starts its own), pairs the controllers and prints their\n"
    "state once a second, for SECONDS seconds or until SIGINT or SIGTERM; then closes the\n"
    "controller system, which ends the service.",
    {},
    0,
    1,
    "exit status: 0 after closing, 1 when the controller system did not open"};
}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  int seconds = -1;
  if (!args.Positionals().empty()) {
    const std::string& text = args.Positionals()[0];
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value <= 0 || value > 86400)
      return args.Refuse("SECONDS must be a whole number from 1 to 86400, not \"" + text + "\"");
    seconds = int(value);
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (olSHM_ZCHTOpen() != 1) {
    std::fprintf(stderr, "zcht_host: the controller system did not open\n");
    return 1;
  }
  std::printf("zcht_host: controller system open, service pid %d\n",
              int(olSHM_ZCHT_GetInstance()->ServicePid()));
  olSHM_ZCHTAction(0);  // pair start
  for (int t = 0; !gStop && (seconds < 0 || t < seconds); ++t) {
    ZCController* bridge = olSHM_ZCHT_GetInstance();
    const ZCHeadTrackingStatus left = bridge->GetHandControllerStatus(ZC_DEVICE_LEFT);
    const ZCHeadTrackingStatus right = bridge->GetHandControllerStatus(ZC_DEVICE_RIGHT);
    const ZCHeadTracking6Dof pose = bridge->GetHandControllerData(ZC_DEVICE_LEFT);
    std::printf(
        "left connected=%d paired=%d battery=%d  right connected=%d paired=%d battery=%d  "
        "left pose t=%llu\n",
        left.connected, left.paired, left.battery, right.connected, right.paired, right.battery,
        static_cast<unsigned long long>(pose.timestampNs));
    std::fflush(stdout);
    sleep(1);
  }
  olSHM_ZCHTClose();
  std::printf("zcht_host: controller system closed\n");
  return 0;
}
