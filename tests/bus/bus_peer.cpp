// A second process on the data bus, linked against liborvelhmd.so: creates or opens the bus and
// reads, writes or locks it on command. Exit code 2 when the bus cannot be opened.
//
//   bus_peer read            open, print every accessor's value as name=value lines
//   bus_peer write           open, set every settable field to a known value
//   bus_peer hold [die]      open, take the bus mutex, print "locked", wait for end of input,
//                            then release it (or, with "die", exit while holding it)
//   bus_peer create [die]    create, print "created", wait for end of input, then close (or,
//                            with "die", exit without closing, as a crashed creator would)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cli_args.h"
#include "shm_accessor_api.h"
#include "upgrade/orvelhmd_calc_per.h"

namespace {

void WaitForEndOfInput() {
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
  }
}

void Say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

int Read() {
  std::printf("runStatus=%d\n", olSHMGetHMDRunStatus());
  std::printf("checkStatus=%d\n", olSHMCheckHMDStatus());
  std::printf("runMode=%d\n", olSHMGetHMDRunMode());
  std::printf("luminance=%d\n", olLuminanceGetVolume());
  std::printf("trackingQ=%d\n", int(olGetTrackingQLevel()));
  std::printf("userHeight=%d\n", olUserHeightGetVolume());
  std::printf("tempLimitation=%d\n", olTempLimitationGetVolume());
  std::printf("chapPlayAreaSize=%d\n", olGetChapPlayAreaSize());
  std::printf("chapNumPolygon=%d\n", olGetChapNumPolygon());
  std::printf("audioPreview=%d\n", int(olGetAudioPreview()));
  std::printf("zcResult=%d\n", olZCSystemResult());
  std::printf("zcResult2=%d\n", olSHMReaderZCHTGetResult());
  for (int code : {10, 11, 12, 13, 14, 15, 16, 18, 19, 30, 31})
    std::printf("state%d=%d\n", code, olZCGetControllerState(code));
  sShmVersionBlock v = olHmdGetVersion();
  int32_t words[18];
  std::memcpy(words, &v, sizeof(words));
  for (int i = 0; i < 18; ++i) std::printf("version%d=%d\n", i, words[i]);
  std::printf("notification=%d\n", olGetUpgradeNotification());
  std::printf("progress=%d\n", olGetUpgradeProgress());
  std::printf("reconnect=%d\n", int(olGetReconnectCableRequest()));
  std::printf("detach=%d\n", int(olGetHmdDetachRequest()));
  sShmHIDPackData imu;
  std::memset(&imu, 0xEE, sizeof(imu));
  olSHMGetImuData(&imu);
  float g0;
  std::memcpy(&g0, imu.gyro, sizeof(g0));
  uint32_t thermal;
  std::memcpy(&thermal, &imu.thermalStatus, sizeof(thermal));
  std::printf("imuWorn=%d\nimuGyro0=%g\nimuThermal=%u\n", imu.worn, double(g0), thermal);
  return 0;
}

int Write() {
  olLuminanceSetVolume(4);
  olUserHeightSetVolume(177);
  olSetChapPlayAreaSize(150);
  olSetChapNumPolygon(100);
  olSetAudioPreview(1);
  olZCSystemRequest(3);
  olSetReconnectCableRequest(1);
  // Last: the headset update request (progress 0, detach 1, request 1).
  return olSetUpgradeMode(0) ? 0 : 3;
}

const orvel::platform::CliSpec kCli{
    "bus_peer", "read|write|hold [die]|create [die]",
    "A second process on the headset data bus:\n"
    "  read          open, print every accessor's value as name=value lines\n"
    "  write         open, set every settable field to a known value\n"
    "  hold [die]    open, take the bus mutex, print \"locked\", wait for end of input, release\n"
    "                it (with die: exit while holding it)\n"
    "  create [die]  create, print \"created\", wait for end of input, close (with die: exit\n"
    "                without closing)",
    {}, 1, 2,
    "exit status: 0 done, 2 the bus could not be opened (or a refused argument), 1 read/write\n"
    "failed, 3 the update request was refused, 4 the bus mutex was not taken"};

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  const std::string cmd = args.Positionals()[0];
  const bool die = args.Positionals().size() > 1 && args.Positionals()[1] == "die";
  if (cmd != "read" && cmd != "write" && cmd != "hold" && cmd != "create")
    return args.Refuse("unknown command \"" + cmd + "\"");
  if (args.Positionals().size() > 1 && (!die || (cmd != "hold" && cmd != "create")))
    return args.Refuse("unexpected argument \"" + args.Positionals()[1] + "\"");
  if (cmd == "create") {
    if (olSHMReaderOpen(true) != 1) {
      std::fprintf(stderr, "bus_peer: the bus could not be created\n");
      return 2;
    }
    Say("created");
    WaitForEndOfInput();
    if (die) _exit(0);
    olSHMReaderClose();
    return 0;
  }
  if (olSHMReaderOpen(false) != 1) {
    std::fprintf(stderr, "bus_peer: the bus could not be opened (no server holds it)\n");
    return 2;
  }
  int rc = 1;
  if (cmd == "read") {
    rc = Read();
  } else if (cmd == "write") {
    rc = Write();
  } else if (cmd == "hold") {
    SharedHMDDataBus* bus = olSHMReader_GetInstance();
    if (!bus->Mutex(1000)) return 4;
    Say("locked");
    WaitForEndOfInput();
    if (die) _exit(0);
    bus->MutexRelease();
    rc = 0;
  }
  std::fflush(stdout);
  olSHMReaderClose();
  return rc;
}
