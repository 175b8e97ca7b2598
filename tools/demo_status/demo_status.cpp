// demo_status: the figures that `make demo` shows. A host of the headset runtime library (as the
// companion application is) that reads the data bus and the headset IMU through the library and
// the controller service's shared memory, and writes what it sees, in words, to a file once a
// period (replaced whole, so a reader never sees half a snapshot).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "device_api.h"
#include "platform/cli_args.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/shared_memory.h"
#include "platform/time_units.h"
#include "protocol/service_share.h"
#include "shared_hmd_data_bus.h"
#include "shm_accessor_api.h"

namespace {

// Polls the running headset system and replaces a text snapshot once a period until a signal sets
// gStop. For each snapshot main asks Reader for the bus, IMU, head and controller lines, and
// between snapshots it calls PollHid about every 5 ms to add up reports for the next IMU line.
// Reader keeps the open flags, the shared-memory map and the previous counters, so a source that
// is missing is tried again at the next snapshot and rates come from counts over measured time.
// Bus has to run before Head, which reads only through a bus that Bus has opened.
volatile sig_atomic_t gStop = 0;
// Sets only a flag, since very little may be done inside a signal handler; the loops in main see
// it and leave normally, so the cleanup after them runs.
void OnSignal(int) { gStop = 1; }

const orvel::platform::CliTable kCli{
    "demo_status",
    "",
    "Writes the figures of the running system to FILE once a period until SIGINT or SIGTERM:\n"
    "the server's run state from the data bus, headset IMU reports per second through the\n"
    "runtime library's HID reader, the head pose the server publishes (position, forward\n"
    "direction, age), and the controllers' state, battery and clock offset from\n"
    "the tracking service's shared memory. Lines are \"name: text\".",
    {{"--out", "FILE", "snapshot file (required)"},
     {"--period-ms", "MS", "time between snapshots (default 1000)"}},
    0,
    0,
    ""};

const char* RunStateWords(int v) {
  switch (v) {
    case kRunStateMirror:
      return "mirror mode";
    case kRunStateSteamVR:
      return "runtime mode";
    case kRunStateInitialised:
      return "starting";
    case kRunStateStopped:
      return "stopped";
    default:
      return "unknown";
  }
}

const char* RequestWords(int v) {
  switch (v) {
    case kRequestRun:
      return "run";
    case kRequestHmdUpgrade:
      return "headset update";
    case kRequestControllerUpgrade:
      return "controller update";
    case kRequestReset:
      return "reset";
    case kRequestExit:
      return "exit";
    default:
      return "unknown";
  }
}

// The figures that need state between snapshots.
struct Reader {
  // Stays true once the bus has opened; it guards Head and the close at the end of main.
  bool busOpen = false;
  bool hidOpen = false;
  // Reports counted since the last IMU line, which sets it back to 0.
  int64_t hidCount = 0;
  // Null until the service's memory has been mapped, and again whenever the service is found not
  // running.
  std::unique_ptr<orvel::platform::SharedMemory> share;
  // The hands' pose counters at the last line; none until a line has read them from this map.
  std::optional<uint64_t> lastPoseSeq[2];

  std::string Bus() {
    if (!busOpen) busOpen = olSHMReaderOpen(false) == 1;
    if (!busOpen) return "bus: not open yet (the server creates it)";
    const int state = olSHMGetHMDRunStatus();
    const int request = olSHMGetHMDRunMode();
    std::string text = std::string("bus: open; server run state ") + RunStateWords(state) +
                       ", request " + RequestWords(request);
    if (state == kRunStateStopped && request == kRequestRun)
      text += " (waiting: the headset system is not built yet)";
    return text;
  }

  // The head pose the server publishes in the driver record (read under the bus mutex, as the
  // driver reads it) and how long ago it was published.
  std::string Head() {
    SharedHMDDataBus* bus = busOpen ? olSHMReader_GetInstance() : nullptr;
    if (!bus) return "head: no bus";
    float pose[12] = {};
    uint64_t t = 0;
    // Pose and time are copied under one lock, so they belong together, and the slower formatting
    // waits until the mutex is released. Without the lock t stays 0.
    if (bus->Mutex(100)) {
      const auto* record = bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver));
      std::copy(record->headPose, record->headPose + 12, pose);
      t = record->headPoseTime;
      bus->MutexRelease();
    }
    if (t == 0) return "head: no pose published yet (the server's IMU thread publishes it)";
    // Both times are in nanoseconds before the subtraction, so the stored time is converted first.
    const double ageMs =
        double(orvel::platform::MonotonicNowNs() - orvel::platform::NsFromHeadPoseTime(t)) /
        double(orvel::platform::kNsPerMs);
    char text[200];
    // The 12 numbers are a 3 by 4 matrix stored by rows. Elements 3, 7 and 11 are its last column,
    // the position; 2, 6 and 10 are its z axis, negated because forward is -z. An identity
    // rotation gives forward (0, 0, -1).
    std::snprintf(text, sizeof text,
                  "head: position %+.3f %+.3f %+.3f m, forward %+.2f %+.2f %+.2f, published "
                  "%.1f ms ago by the server",
                  pose[3], pose[7], pose[11], -pose[2], -pose[6], -pose[10], ageMs);
    return text;
  }

  // Called every few milliseconds: the reader keeps only the reports since its last poll.
  void PollHid() {
    if (!hidOpen) return;
    const int n = olHIDGetDataPolling();
    // Zero or negative results add nothing, so an empty or failed poll cannot lower the count.
    if (n > 0) hidCount += n;
  }

  std::string Imu(double seconds) {
    if (!hidOpen) {
      // Long reports (kind 2) first, then short ones (kind 1).
      hidOpen = olHIDOpen(2) == 1 || olHIDOpen(1) == 1;
      if (!hidOpen) return "imu: the headset HID device is not open (not found yet)";
      // Counting starts here, so the first rate appears with the next snapshot, after an interval
      // of polling.
      hidCount = 0;
      return "imu: HID device open, counting";
    }
    char text[160];
    // Divides by the measured interval, not the nominal period: 2005 reports in 1.0025 s print as
    // 2000. The caller must pass a value above 0.
    std::snprintf(text, sizeof text,
                  "imu: %.0f reports/s (headset HID, through the runtime library)",
                  double(hidCount) / seconds);
    hidCount = 0;
    return text;
  }

  std::string Controllers(double seconds) {
    // The lock shows whether the service runs; the map cannot, as it stays readable after its
    // writer has gone. Dropping the map and both counters makes the next service start from a
    // fresh map, with no rate taken across the restart.
    if (!orvel::platform::FileLock::IsHeld(tamo::kServiceShareName)) {
      share.reset();
      lastPoseSeq[0] = lastPoseSeq[1] = std::nullopt;
      return "controllers: the tracking service is not running";
    }
    if (!share) {
      share =
          orvel::platform::SharedMemory::Map(tamo::kServiceShareName, tamo::kServiceShareTotalSize,
                                             orvel::platform::SharedMemory::Mode::kOpen);
      if (!share) return "controllers: the service's shared memory is not readable yet";
    }
    auto* base = share->As<uint8_t>();
    const auto* s = reinterpret_cast<const tamo::ServiceSystemInfo*>(base);
    using S = tamo::ServiceSystemInfo;
    std::string out;
    for (int h = 0; h < 2; ++h) {
      // The member pointer picks the left or right field, so one loop body serves both hands.
      const bool connected = tamo::StatusLoad(s, h == 0 ? &S::leftConnected : &S::rightConnected);
      const bool paired = tamo::StatusLoad(s, h == 0 ? &S::leftPaired : &S::rightPaired);
      const int battery = tamo::StatusLoad(s, h == 0 ? &S::leftBattery : &S::rightBattery);
      const bool charging = tamo::StatusLoad(s, h == 0 ? &S::leftCharging : &S::rightCharging);
      const bool imu = tamo::StatusLoad(s, h == 0 ? &S::leftImuAlive : &S::rightImuAlive);
      // An offset of 0 means not measured yet. It separates samples held back for want of the
      // offset from samples that are simply not arriving.
      const bool aligned = tamo::StatusLoadU64Stable(s, &S::receiverToHostNs) != 0;
      const auto* pose = reinterpret_cast<const tamo::ServiceHandPose*>(
          base +
          tamo::ShareOffset(h == 0 ? tamo::kShareTypeLeftHandPose : tamo::kShareTypeRightHandPose));
      const uint64_t seq = tamo::SharedLoad<uint64_t>(&pose->seq);
      // The first line after the service (re)starts only reads the counter: a rate needs two.
      char poses[32] = "poses counting";
      // The difference is unsigned, so a counter that went backwards would give a huge rate; the
      // comparison leaves "counting" in that case. Two steps of seq count as one pose: from 100 to
      // 300 in 2 s prints 50/s.
      if (lastPoseSeq[h] && seq >= *lastPoseSeq[h])
        std::snprintf(poses, sizeof poses, "poses %.0f/s",
                      double((seq - *lastPoseSeq[h]) / 2) / seconds);
      lastPoseSeq[h] = seq;
      // The order must match the trackStatus values 0 to 5. The range check below keeps other
      // values from indexing past the array.
      static const char* const kTracking[] = {"TrackNoImu",    "TrackImuOnly",  "TrackSearching",
                                              "TrackTracking", "TrackCoasting", "TrackLost"};
      const int32_t track = tamo::SharedLoad<int32_t>(&pose->trackStatus);
      char line[240];
      std::snprintf(line, sizeof line, "%s: %s, %s, battery %d%% (%s), IMU samples %s, %s, %s\n",
                    h == 0 ? "left" : "right", connected ? "connected" : "not connected",
                    paired ? "paired" : "not paired", battery,
                    charging ? "charging" : "not charging",
                    imu       ? "arriving"
                    : aligned ? "not arriving"
                              : "held back until the clock offset is known",
                    poses, track >= 0 && track <= 5 ? kTracking[track] : "no pose yet");
      out += line;
    }
    const uint64_t offset = tamo::StatusLoadU64Stable(s, &S::receiverToHostNs);
    char line[160];
    if (offset == 0) {
      std::snprintf(line, sizeof line,
                    "clock: receiver-to-host offset not measured yet (it needs camera frames)");
    } else {
      // Nanoseconds to milliseconds: 1500000 prints as 1.500 ms.
      std::snprintf(line, sizeof line, "clock: receiver-to-host offset %.3f ms",
                    double(offset) / 1e6);
    }
    return out + line;
  }
};

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  const std::string out = args.Value("--out");
  if (out.empty()) return args.Refuse("--out FILE is required");
  // Text that does not start with a number gives 0, which the range check refuses.
  const long periodMs = std::strtol(args.Value("--period-ms", "1000").c_str(), nullptr, 10);
  if (periodMs < 100 || periodMs > 60000) return args.Refuse("--period-ms must be 100 to 60000");

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  auto& clock = orvel::platform::GetClock();
  Reader reader;
  int64_t last = clock.NowNs();
  while (!gStop) {
    const std::string bus = reader.Bus();
    // Measured because making a snapshot adds to the period. On the first pass it is close to 0,
    // but no rate is printed then, as Reader has no earlier count.
    const double seconds = double(clock.NowNs() - last) / 1e9;
    last = clock.NowNs();
    const std::string imu = reader.Imu(seconds > 0 ? seconds : 1);
    const std::string head = reader.Head();
    const std::string controllers = reader.Controllers(seconds > 0 ? seconds : 1);
    {
      // The inner scope closes and so flushes the stream before the rename; otherwise a reader
      // could open a file still missing its end.
      std::ofstream f(out + ".new", std::ios::trunc);
      f << bus << "\n" << imu << "\n" << head << "\n" << controllers << "\n";
    }
    // The new file is in the same directory as the old one, so the rename swaps them in one step.
    std::rename((out + ".new").c_str(), out.c_str());
    const int64_t until = clock.NowNs() + periodMs * 1'000'000;
    // Sleeping in 5 ms steps lets a signal end the wait early instead of after a full period,
    // which can be 60 s.
    while (!gStop && clock.NowNs() < until) {
      reader.PollHid();
      clock.SleepMs(5);
    }
  }
  if (reader.hidOpen) olHIDClose();
  if (reader.busOpen) olSHMReaderClose();
  // Removes the snapshot so that old figures are not taken for live ones after the program ends.
  std::remove(out.c_str());
  return 0;
}
