// A second process on the service share, playing the client library's side: it maps the existing
// object without creating it, checks what the service wrote and writes the client's records.
// Usage: svc_share_peer check-service | write-client. Exit code 0 when every check held.
#include <cstdio>
#include <cstring>
#include <string>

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

int main(int argc, char** argv) {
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
