// A second process on the data bus, linked against liborvelhmd.so: creates or opens the bus and
// reads, writes or locks it on command. Exit code 2 when the bus cannot be opened.
//
//   bus_peer read            open, print every accessor's value as name=value lines
//   bus_peer write           open, set every settable field to a known value
//   bus_peer hold [die]      open, take the bus mutex, print "locked", wait for end of input,
//                            then release it (or, with "die", exit while holding it)
//   bus_peer create [die]    create, print "created", wait for end of input, then close (or,
//                            with "die", exit without closing, as a crashed creator would)
//   bus_peer driver          open, then play the driver plug-in's side of the driver record
//                            until end of input, one command per line, each answered "ok":
//                            alive (set driverAlive every 1 ms tick under the bus mutex),
//                            quiet (stop that), once (one tick), launched (runtimeLaunched),
//                            roomsetup (roomSetupFinished), haptic <0|1> <s> <Hz> <amplitude>,
//                            zc <request> (a controller-system request; answered "result <r>"
//                            once the server has answered, or "result 0" after 10 s)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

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

// One driver tick: the liveness byte under the bus mutex, as the driver's shared-memory thread
// writes it.
void DriverTick(SharedHMDDataBus* bus, sShmOpenVRDriver* record) {
  if (!bus->Mutex(100)) return;
  orvel::bus::AtomicExchange(record->driverAlive, uint8_t(1));
  bus->MutexRelease();
}

int Driver() {
  SharedHMDDataBus* bus = olSHMReader_GetInstance();
  sShmOpenVRDriver* record = bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver));
  std::atomic<bool> alive{false}, stop{false};
  std::thread ticker([&] {
    while (!stop.load()) {
      if (alive.load()) DriverTick(bus, record);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string pending;
  char buf[256];
  ssize_t n;
  int rc = 0;
  while ((n = read(STDIN_FILENO, buf, sizeof(buf))) > 0) {
    pending.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::istringstream line(pending.substr(0, eol));
      pending.erase(0, eol + 1);
      std::string cmd;
      line >> cmd;
      if (cmd == "alive") {
        alive.store(true);
      } else if (cmd == "quiet") {
        alive.store(false);
      } else if (cmd == "once") {
        DriverTick(bus, record);
      } else if (cmd == "launched") {
        orvel::bus::AtomicStore(record->runtimeLaunched, uint8_t(1));
      } else if (cmd == "roomsetup") {
        orvel::bus::AtomicExchange(record->roomSetupFinished, uint8_t(1));
      } else if (cmd == "haptic") {
        int hand = 0;
        float d = 0, f = 0, a = 0;
        line >> hand >> d >> f >> a;
        orvel::bus::PostHapticRequest(record->hapticRequest[hand ? 1 : 0], d, f, a);
      } else if (cmd == "zc") {
        int request = 0;
        line >> request;
        olZCSystemRequest(request);
        int result = 0;
        for (int i = 0; i < 10000 && (result = olZCSystemResult()) == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::printf("result %d\n", result);
      } else if (!cmd.empty()) {
        std::printf("unknown %s\n", cmd.c_str());
        rc = 1;
      }
      Say("ok");
    }
  }
  stop.store(true);
  ticker.join();
  return rc;
}

const orvel::platform::CliTable kCli{
    "bus_peer",
    "read|write|hold [die]|create [die]|driver",
    "A second process on the headset data bus:\n"
    "  read          open, print every accessor's value as name=value lines\n"
    "  write         open, set every settable field to a known value\n"
    "  hold [die]    open, take the bus mutex, print \"locked\", wait for end of input, release\n"
    "                it (with die: exit while holding it)\n"
    "  create [die]  create, print \"created\", wait for end of input, close (with die: exit\n"
    "                without closing)\n"
    "  driver        open, then play the driver's side until end of input; commands, one a\n"
    "                line, each answered \"ok\": alive, quiet, once, launched, roomsetup,\n"
    "                haptic <0|1> <s> <Hz> <amplitude>, zc <request>",
    {},
    1,
    2,
    "exit status: 0 done, 2 the bus could not be opened (or a refused argument), 1 read/write\n"
    "failed, 3 the update request was refused, 4 the bus mutex was not taken"};

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  const std::string cmd = args.Positionals()[0];
  const bool die = args.Positionals().size() > 1 && args.Positionals()[1] == "die";
  if (cmd != "read" && cmd != "write" && cmd != "hold" && cmd != "create" && cmd != "driver")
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
  } else if (cmd == "driver") {
    rc = Driver();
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
