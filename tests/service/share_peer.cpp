// A second process on the service share, playing the client library's side: it maps the existing
// object without creating it, checks what the service wrote and writes the client's records.
// Usage: svc_share_peer check-service | write-client | watch-poses MS. Exit code 0 when every
// check held.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/cli_args.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/shared_memory.h"
#include "protocol/service_share.h"

using namespace tamo;

namespace {

int failures = 0;
void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "peer: %s\n", what);
    ++failures;
  }
}

template <class T>
T* At(uint8_t* base, int32_t type) {
  return reinterpret_cast<T*>(base + ShareOffset(type));
}

}  // namespace

// Plays the client's part of the clock alignment (image times valid, a camera time base), then
// reads both controllers' pose records for up to `ms` milliseconds: every new record counts, and
// the tracking statuses are listed in the order they came. Both hands must deliver records at IMU
// rate and go from TrackImuOnly (1) to TrackSearching (2).
int WatchPoses(uint8_t* base, long ms) {
  auto* info = At<ServiceSystemInfo>(base, kShareTypeSystemInfo);
  // The simulated receiver stamps its camera time code from the monotonic clock: 16 bits of
  // 125 us, wrapping every 8.192 s. The client adds 8.192 s to the base at every wrap, so the
  // extended camera time runs on without jumps; this peer keeps the base in step the same way.
  constexpr uint64_t kWrapNs = 8192000000;
  auto keepTimeBase = [&] {
    const uint64_t base = uint64_t(orvel::platform::MonotonicNowNs()) / kWrapNs * kWrapNs;
    if (StatusLoadU64Stable(info, &ServiceSystemInfo::cameraTimeBaseNs) != base)
      StatusStore(info, &ServiceSystemInfo::cameraTimeBaseNs, base);
  };
  keepTimeBase();
  StatusStore(info, &ServiceSystemInfo::imageTimeValid, uint8_t(1));
  const int32_t types[2] = {kShareTypeLeftHandPose, kShareTypeRightHandPose};
  uint64_t lastTime[2] = {0, 0};
  long records[2] = {0, 0};
  uint64_t firstTime[2] = {0, 0};
  std::vector<int32_t> statuses[2];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Done early once both hands went from 1 to 2 and sent 500 records (two seconds' worth).
  auto enough = [&] {
    for (int h = 0; h < 2; ++h) {
      if (records[h] < 500 || statuses[h].size() < 2) return false;
    }
    return true;
  };
  while (std::chrono::steady_clock::now() < end && !enough()) {
    keepTimeBase();
    for (int h = 0; h < 2; ++h) {
      auto* shared = At<ServiceHandPose>(base, types[h]);
      ServiceHandPose pose;
      if (!SeqReadCopy(shared, sizeof(pose), &shared->seq, &pose)) continue;
      if (pose.timeNs == 0 || pose.timeNs == lastTime[h]) continue;
      Expect(pose.hand == h + 1, "hand number of the record");
      Expect(pose.timeNs > lastTime[h], "record times increase");
      if (firstTime[h] == 0) firstTime[h] = pose.timeNs;
      lastTime[h] = pose.timeNs;
      ++records[h];
      if (statuses[h].empty() || statuses[h].back() != pose.trackStatus)
        statuses[h].push_back(pose.trackStatus);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (records[0] == 0 && records[1] == 0 &&
      StatusLoadU64Stable(info, &ServiceSystemInfo::receiverToHostNs) == 0) {
    // The service holds every sample back until it knows the receiver's clock offset.
    std::printf("no receiver-to-host clock offset: no sample was let through\n");
    return 5;
  }
  for (int h = 0; h < 2; ++h) {
    const double span = double(lastTime[h] - firstTime[h]) * 1e-9;
    std::printf("hand %d: %ld records over %.2f s (%.0f/s), statuses", h + 1, records[h], span,
                span > 0 ? double(records[h]) / span : 0.0);
    for (int32_t s : statuses[h]) std::printf(" %d", s);
    std::printf("\n");
    Expect(span > 0 && double(records[h]) / span > 100.0, "records at IMU rate");
    const bool imuOnlyThenSearching =
        statuses[h].size() >= 2 && statuses[h][0] == 1 && statuses[h][1] == 2;
    Expect(imuOnlyThenSearching, "TrackImuOnly, then TrackSearching");
  }
  return failures == 0 ? 0 : 1;
}

const orvel::platform::CliTable kCli{
    "svc_share_peer",
    "check-service|write-client|watch-poses MS",
    "A second process on the service share, playing the client library's side.",
    {},
    1,
    2,
    "exit status: 0 every check held, 1 a check failed, 2 a refused argument, 3 no live service,\n"
    "4 the share could not be mapped"};

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  if (argc == 3 && std::string(argv[1]) == "watch-poses") {
    if (!orvel::platform::FileLock::IsHeld(kServiceShareName)) return 3;
    std::string error;
    auto map =
        orvel::platform::SharedMemory::Map(kServiceShareName, kServiceShareTotalSize,
                                           orvel::platform::SharedMemory::Mode::kOpen, &error);
    if (!map) {
      std::fprintf(stderr, "peer: %s\n", error.c_str());
      return 4;
    }
    return WatchPoses(map->As<uint8_t>(), std::strtol(argv[2], nullptr, 10));
  }
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  // A client opens only while the service lives (it holds the liveness lock).
  if (!orvel::platform::FileLock::IsHeld(kServiceShareName)) {
    std::fprintf(stderr, "peer: no live service\n");
    return 3;
  }
  std::string error;
  auto map = orvel::platform::SharedMemory::Map(kServiceShareName, kServiceShareTotalSize,
                                                orvel::platform::SharedMemory::Mode::kOpen, &error);
  if (!map) {
    std::fprintf(stderr, "peer: %s\n", error.c_str());
    return 4;
  }
  auto* base = map->As<uint8_t>();
  if (mode == "check-service") {
    auto* info = At<ServiceSystemInfo>(base, kShareTypeSystemInfo);
    Expect(StatusLoad(info, &ServiceSystemInfo::leftBattery) == 77, "left battery at 3");
    Expect(StatusLoad(info, &ServiceSystemInfo::rightCharging) == 1, "right charging at 8");
    Expect(StatusLoad(info, &ServiceSystemInfo::paused) == 1, "paused at 38");
    Expect(std::strcmp(info->portName, "/dev/ttyACM7") == 0, "port name at 39");
    Expect(StatusLoadU64Stable(info, &ServiceSystemInfo::cameraToHostNs) == 0x1122334455667788ull,
           "camera offset at 123");
    Expect(StatusLoadU64Stable(info, &ServiceSystemInfo::receiverToHostNs) == 987654321ull,
           "receiver offset at 131");
    ServiceHandPose pose;
    auto* right = At<ServiceHandPose>(base, kShareTypeRightHandPose);
    Expect(SeqReadCopy(right, sizeof(pose), &right->seq, &pose), "right pose snapshot");
    Expect(pose.timeNs == 5000000 && pose.hand == 2 && pose.position[2] == 1.5f &&
               pose.orientation[3] == 1.0f && pose.trackStatus == 3,
           "right pose fields");
    auto* raw = At<ZC::TvrHandDeviceRawData>(base, kShareTypeLeftDeviceRawData);
    Expect(raw->hand == 1 && raw->batteryCharging == 77 && raw->state1[3] == 0xEE,
           "left raw record");
    auto* control = At<ServiceTestControl>(base, kShareTypeTestControl);
    Expect(control->suspend == 1, "suspend byte");
  } else if (mode == "write-client") {
    auto* head = At<ServiceHeadPose>(base, kShareTypeHeadPose);
    ServiceHeadPose h{};
    h.position[0] = 1.0f;
    h.position[1] = 2.0f;
    h.position[2] = 3.0f;
    h.orientation[3] = 1.0f;
    h.acceleration[2] = 1.0f;
    SeqWriteBegin(&head->seq);
    SharedWriteBytes(head, &h, offsetof(ServiceHeadPose, seq));
    SharedStore<uint64_t>(&head->timestampNs, 123456789ull);
    SeqWriteEnd(&head->seq);

    uint8_t* ring = base + ShareOffset(kShareTypeImageInfo);
    ServiceImageSlot* slot = ImageSlotAt(ring, 1);
    SeqWriteBegin(&slot->seq);
    SharedStore<uint64_t>(&slot->exposureStartNs, 42000000ull);
    SharedStore<uint32_t>(&slot->exposureNs, kImageExposureNs);
    SharedStore<uint32_t>(&slot->frameNumber, 9);
    SharedStore<uint32_t>(&slot->width, 1280);
    SharedStore<uint32_t>(&slot->height, 480);
    reinterpret_cast<uint8_t*>(slot)[kImagePixelOffset + 1280 * 480 - 1] = 0xAB;
    SeqWriteEnd(&slot->seq);
    SharedStore<uint64_t>(&ImageSlotAt(ring, 0)->ringCounter, 1);

    TvrHandImuRawData imu{};
    imu.hand = 2;
    imu.timestampNs = 777;
    imu.gyro[1] = -5;
    imu.accel[2] = 4096;
    SharedWriteBytes(base + ShareOffset(kShareTypeRightImuRawData), &imu, sizeof(imu));

    auto* info = At<ServiceSystemInfo>(base, kShareTypeSystemInfo);
    StatusStore(info, &ServiceSystemInfo::cameraTimeBaseNs, uint64_t(8192000000));
    StatusStore(info, &ServiceSystemInfo::imageTimeValid, uint8_t(1));
    auto* control = At<ServiceTestControl>(base, kShareTypeTestControl);
    SharedStore<uint64_t>(&control->resyncStartMs, 31337);
    SharedStore<uint8_t>(&control->resyncRequest, 1);
  } else {
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
