// Layout of "controler_service_share", the mapping that the tracking service creates and its
// client library opens: share types, offsets and records, byte for byte.
//
// Rules both sides follow:
// - Every record is packed little-endian; offsets below are pinned by static_assert.
// - The status block (share 0) has two writers (service; the client's image-time fields 114..130)
//   and is read and written one field at a time through StatusLoad/StatusStore. Its u64 fields sit
//   at odd offsets; the one at 123 straddles a cache line, so a reader takes it with
//   StatusLoadU64Stable, which reads until two reads agree.
// - Records with a single writer (head pose, image slots, hand poses) carry a sequence counter in
//   their reserved bytes: the writer makes it odd, writes the record, then makes it even again
//   (SeqWriteBegin/SeqWriteEnd); a reader copies with SeqReadCopy and retries a copy that raced a
//   write. The fields a record is recognised by (timestamp, ring counter) are still stored last,
//   so a reader that ignores the counter sees the same protocol.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tamo {

inline constexpr const char* kServiceShareName = "controler_service_share";

enum ShareType : int32_t {
  kShareTypeSystemInfo = 0,
  kShareTypeHeadPose = 2,
  kShareTypeImageInfo = 3,
  kShareTypeLeftHandPose = 6,
  kShareTypeRightHandPose = 7,
  kShareTypeLeftDeviceRawData = 9,
  kShareTypeRightDeviceRawData = 10,
  kShareTypeLeftImuRawData = 11,
  kShareTypeRightImuRawData = 12,
  kShareTypeTestControl = 13,
};
inline constexpr int32_t kShareTypeCount = 14;

// Sizes of share types 0..13 as declared; the offset table aligns each one up to 8.
inline constexpr uint64_t kShareSizes[kShareTypeCount] = {139, 96,  96, 40962416, 128, 128, 128,
                                                          128, 504, 14, 14,       24,  24,  272};

constexpr uint64_t AlignUp8(uint64_t v) { return (v + 7) & ~uint64_t(7); }

constexpr uint64_t ShareOffset(int32_t type) {
  uint64_t total = 0;
  for (int32_t t = 0; t < type; ++t) total += AlignUp8(kShareSizes[t]);
  return total;
}
inline constexpr uint64_t kServiceShareTotalSize = ShareOffset(kShareTypeCount);

// The offset table that the service and its client library both use.
inline constexpr std::array<uint64_t, kShareTypeCount> kShareOffsets = [] {
  std::array<uint64_t, kShareTypeCount> offsets{};
  for (int32_t t = 0; t < kShareTypeCount; ++t) offsets[size_t(t)] = ShareOffset(t);
  return offsets;
}();

static_assert(ShareOffset(1) == 144 && ShareOffset(2) == 240 && ShareOffset(3) == 336);
static_assert(ShareOffset(4) == 40962752 && ShareOffset(5) == 40962880);
static_assert(ShareOffset(6) == 40963008 && ShareOffset(7) == 40963136);
static_assert(ShareOffset(8) == 40963264 && ShareOffset(9) == 40963768);
static_assert(ShareOffset(10) == 40963784 && ShareOffset(11) == 40963800);
static_assert(ShareOffset(12) == 40963824 && ShareOffset(13) == 40963848);
static_assert(kServiceShareTotalSize == 40964120);

#pragma pack(push, 1)

// Share 0: controller and data status, time bases.
struct ServiceSystemInfo {
  uint8_t leftConnected;
  uint8_t leftCharging;
  uint8_t leftPaired;
  int32_t leftBattery;
  uint8_t rightConnected;
  uint8_t rightCharging;
  uint8_t rightPaired;
  int32_t rightBattery;
  int32_t leftImuAlive;
  int32_t rightImuAlive;
  int32_t imageAlive;
  int32_t headPoseAlive;
  int32_t leftTrackStatus;
  int32_t rightTrackStatus;
  uint8_t paused;
  char portName[75];
  uint8_t imageTimeValid;     // written by the client
  uint64_t cameraTimeBaseNs;  // written by the client
  uint64_t cameraToHostNs;    // service; the client resets it to 0 on a time resync
  uint64_t receiverToHostNs;
};

// Share 2: newest head pose from the headset side.
struct ServiceHeadPose {
  float position[3];
  float orientation[4];  // x, y, z, w
  uint8_t reserved0[28];
  float acceleration[3];  // g
  float angularRate[3];   // submitter's unit, passed on unchanged
  uint64_t seq;           // reserved bytes 80..87: sequence counter of the writer
  uint64_t timestampNs;   // host time; stored last
};

// One slot of the image ring in share 3. Pixels follow the header at offset 128.
struct ServiceImageSlot {
  uint64_t ringCounter;  // meaningful in slot 0 only
  uint64_t exposureStartNs;
  uint32_t exposureNs;
  uint32_t frameNumber;
  uint32_t width;
  uint32_t height;
  uint64_t seq;  // reserved bytes 32..39: sequence counter of the writer
  uint8_t reserved[88];
  // uint8_t pixels[width * height] at offset 128
};

// Shares 6 and 7: newest fused pose of a controller.
struct ServiceHandPose {
  uint64_t timeNs;
  int32_t hand;  // 1 left, 2 right
  float position[3];
  float orientation[4];  // x, y, z, w
  float acceleration[3];
  float angularRate[3];
  float velocity[3];
  float angularVelocity[3];
  int32_t trackStatus;
  uint8_t reserved0[4];
  uint64_t seq;  // reserved bytes 96..103: sequence counter of the writer
  uint8_t reserved1[24];
};

// Share 13: test and time-resync control.
struct ServiceTestControl {
  uint8_t suspend;
  uint8_t resyncRequest;
  uint8_t reserved0[6];
  uint64_t resyncStartMs;
  uint8_t reserved1[256];
};

#pragma pack(pop)

// One raw controller IMU sample as the radio receiver delivers it (also shares 11 and 12).
#pragma pack(push, 1)
struct TvrHandImuRawData {
  uint8_t hand;          // 1 left, 2 right
  uint64_t timestampNs;  // receiver clock; host time after the service adds its offset
  int16_t gyro[3];
  uint8_t reserved[2];
  int16_t accel[3];
  uint8_t extra;
};
#pragma pack(pop)

inline constexpr uint64_t kImageRingOffset = 20481208;  // inside share 3
inline constexpr uint64_t kImageSlotSize = 2048120;
inline constexpr int kImageSlotCount = 10;
inline constexpr uint64_t kImagePixelOffset = 128;
inline constexpr uint64_t kImageSlotPixelCapacity = kImageSlotSize - kImagePixelOffset;  // 2047992
inline constexpr uint32_t kImageExposureNs = 64000;

static_assert(kImageRingOffset + kImageSlotCount * kImageSlotSize <=
              kShareSizes[kShareTypeImageInfo]);

static_assert(sizeof(ServiceSystemInfo) == 139);
static_assert(offsetof(ServiceSystemInfo, leftCharging) == 1);
static_assert(offsetof(ServiceSystemInfo, leftPaired) == 2);
static_assert(offsetof(ServiceSystemInfo, leftBattery) == 3);
static_assert(offsetof(ServiceSystemInfo, rightConnected) == 7);
static_assert(offsetof(ServiceSystemInfo, rightCharging) == 8);
static_assert(offsetof(ServiceSystemInfo, rightPaired) == 9);
static_assert(offsetof(ServiceSystemInfo, rightBattery) == 10);
static_assert(offsetof(ServiceSystemInfo, leftImuAlive) == 14);
static_assert(offsetof(ServiceSystemInfo, rightImuAlive) == 18);
static_assert(offsetof(ServiceSystemInfo, imageAlive) == 22);
static_assert(offsetof(ServiceSystemInfo, headPoseAlive) == 26);
static_assert(offsetof(ServiceSystemInfo, leftTrackStatus) == 30);
static_assert(offsetof(ServiceSystemInfo, rightTrackStatus) == 34);
static_assert(offsetof(ServiceSystemInfo, paused) == 38);
static_assert(offsetof(ServiceSystemInfo, portName) == 39);
static_assert(offsetof(ServiceSystemInfo, imageTimeValid) == 114);
static_assert(offsetof(ServiceSystemInfo, cameraTimeBaseNs) == 115);
static_assert(offsetof(ServiceSystemInfo, cameraToHostNs) == 123);
static_assert(offsetof(ServiceSystemInfo, receiverToHostNs) == 131);

static_assert(sizeof(ServiceHeadPose) == 96);
static_assert(offsetof(ServiceHeadPose, orientation) == 12);
static_assert(offsetof(ServiceHeadPose, acceleration) == 56);
static_assert(offsetof(ServiceHeadPose, angularRate) == 68);
static_assert(offsetof(ServiceHeadPose, seq) == 80);
static_assert(offsetof(ServiceHeadPose, timestampNs) == 88);

static_assert(sizeof(ServiceImageSlot) == kImagePixelOffset);
static_assert(offsetof(ServiceImageSlot, exposureStartNs) == 8);
static_assert(offsetof(ServiceImageSlot, exposureNs) == 16);
static_assert(offsetof(ServiceImageSlot, frameNumber) == 20);
static_assert(offsetof(ServiceImageSlot, width) == 24);
static_assert(offsetof(ServiceImageSlot, height) == 28);
static_assert(offsetof(ServiceImageSlot, seq) == 32);

static_assert(sizeof(ServiceHandPose) == 128);
static_assert(offsetof(ServiceHandPose, hand) == 8);
static_assert(offsetof(ServiceHandPose, position) == 12);
static_assert(offsetof(ServiceHandPose, orientation) == 24);
static_assert(offsetof(ServiceHandPose, acceleration) == 40);
static_assert(offsetof(ServiceHandPose, angularRate) == 52);
static_assert(offsetof(ServiceHandPose, velocity) == 64);
static_assert(offsetof(ServiceHandPose, angularVelocity) == 76);
static_assert(offsetof(ServiceHandPose, trackStatus) == 88);
static_assert(offsetof(ServiceHandPose, seq) == 96);

static_assert(sizeof(ServiceTestControl) == 272);
static_assert(offsetof(ServiceTestControl, resyncRequest) == 1);
static_assert(offsetof(ServiceTestControl, resyncStartMs) == 8);

static_assert(sizeof(TvrHandImuRawData) == 24);
static_assert(offsetof(TvrHandImuRawData, timestampNs) == 1);
static_assert(offsetof(TvrHandImuRawData, gyro) == 9);
static_assert(offsetof(TvrHandImuRawData, accel) == 17);
static_assert(offsetof(TvrHandImuRawData, extra) == 23);

// The sequence counters sit 8-aligned in the mapping (a page-aligned base plus these offsets).
static_assert((ShareOffset(kShareTypeHeadPose) + offsetof(ServiceHeadPose, seq)) % 8 == 0);
static_assert((ShareOffset(kShareTypeLeftHandPose) + offsetof(ServiceHandPose, seq)) % 8 == 0);
static_assert((ShareOffset(kShareTypeRightHandPose) + offsetof(ServiceHandPose, seq)) % 8 == 0);
static_assert(
    (ShareOffset(kShareTypeImageInfo) + kImageRingOffset + offsetof(ServiceImageSlot, seq)) % 8 ==
    0);
static_assert(kImageSlotSize % 8 == 0);

// ---- access to fields that another thread or process may touch at the same time ----

// Single-field load/store of the status block and other shared fields at any alignment: byte by
// byte with relaxed atomics, so a concurrent access is defined behaviour. A multi-byte value can
// be torn by a concurrent writer; readers of a u64 that may change use StatusLoadU64Stable.
template <class T>
inline T SharedLoad(const void* field) {
  static_assert(std::is_trivially_copyable_v<T>);
  unsigned char bytes[sizeof(T)];
  auto* src = static_cast<unsigned char*>(const_cast<void*>(field));
  for (size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = std::atomic_ref<unsigned char>(src[i]).load(std::memory_order_acquire);
  T v;
  std::memcpy(&v, bytes, sizeof(T));
  return v;
}

template <class T>
inline void SharedStore(void* field, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  auto* dst = static_cast<unsigned char*>(field);
  for (size_t i = 0; i < sizeof(T); ++i)
    std::atomic_ref<unsigned char>(dst[i]).store(bytes[i], std::memory_order_release);
}

// A u64 that another process may be rewriting: read until two consecutive reads agree.
inline uint64_t SharedLoadU64Stable(const void* field) {
  uint64_t a = SharedLoad<uint64_t>(field);
  for (int i = 0; i < 64; ++i) {
    uint64_t b = SharedLoad<uint64_t>(field);
    if (a == b) return a;
    a = b;
  }
  return a;
}

// Status block field helpers, by member: StatusStore(info, &ServiceSystemInfo::paused, uint8_t(1)).
template <class M>
inline M StatusLoad(const ServiceSystemInfo* info, M ServiceSystemInfo::*member) {
  return SharedLoad<M>(&(info->*member));
}
template <class M>
inline void StatusStore(ServiceSystemInfo* info, M ServiceSystemInfo::*member, M value) {
  SharedStore<M>(&(info->*member), value);
}
inline uint64_t StatusLoadU64Stable(const ServiceSystemInfo* info,
                                    uint64_t ServiceSystemInfo::*member) {
  return SharedLoadU64Stable(&(info->*member));
}

// ---- sequence counter of single-writer records ----

inline std::atomic_ref<uint64_t> SeqRef(uint64_t* seq) { return std::atomic_ref<uint64_t>(*seq); }

// Writer: SeqWriteBegin, write the fields (SharedStore or plain stores), SeqWriteEnd.
inline void SeqWriteBegin(uint64_t* seq) {
  auto ref = SeqRef(seq);
  uint64_t v = ref.load(std::memory_order_relaxed);
  ref.store(v | 1, std::memory_order_relaxed);  // odd: write in progress
  // The field stores that follow are release stores, so none becomes visible before this one.
}
inline void SeqWriteEnd(uint64_t* seq) {
  auto ref = SeqRef(seq);
  uint64_t v = ref.load(std::memory_order_relaxed);
  ref.store((v | 1) + 1, std::memory_order_release);  // even again, one step on
}

// Copies `size` bytes of a record guarded by `seq` into `out`. Returns false when every try raced
// a write (the copy then holds the last attempt). A writer that never uses the counter leaves it
// at 0 and every copy succeeds at once.
inline bool SeqReadCopy(const void* record, size_t size, const uint64_t* seq, void* out,
                        int tries = 64) {
  auto ref = std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(seq));
  auto* src = static_cast<const unsigned char*>(record);
  auto* dst = static_cast<unsigned char*>(out);
  for (int t = 0; t < tries; ++t) {
    uint64_t before = ref.load(std::memory_order_acquire);
    if (before & 1) continue;
    // Acquire loads: the second counter load below cannot move before any of them.
    for (size_t i = 0; i < size; ++i)
      dst[i] = std::atomic_ref<unsigned char>(const_cast<unsigned char&>(src[i]))
                   .load(std::memory_order_acquire);
    if (ref.load(std::memory_order_relaxed) == before) return true;
  }
  return false;
}

// Copies `size` bytes into shared memory with release byte stores (pairs with SeqReadCopy).
inline void SharedWriteBytes(void* dst, const void* src, size_t size) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < size; ++i)
    std::atomic_ref<unsigned char>(d[i]).store(s[i], std::memory_order_release);
}

// Slot k of the image ring, from the start of share 3.
inline ServiceImageSlot* ImageSlotAt(void* share3, int k) {
  return reinterpret_cast<ServiceImageSlot*>(static_cast<unsigned char*>(share3) +
                                             kImageRingOffset + uint64_t(k) * kImageSlotSize);
}

// Whether a slot's size fits its pixel area (width and height come from another process).
inline bool ImageSizeFitsSlot(uint32_t width, uint32_t height) {
  return width > 0 && height > 0 && uint64_t(width) * height <= kImageSlotPixelCapacity;
}

}  // namespace tamo

namespace ZC {

// The controller's input record as the radio receiver delivers it (also shares 9 and 10).
#pragma pack(push, 1)
struct TvrHandDeviceRawData {
  uint8_t hand;  // 1 left, 2 right
  uint8_t state0[8];
  uint8_t batteryCharging;  // bits 0..6 battery level, bit 7 charging
  uint8_t state1[4];
};
#pragma pack(pop)
static_assert(sizeof(TvrHandDeviceRawData) == 14);
static_assert(offsetof(TvrHandDeviceRawData, batteryCharging) == 9);

}  // namespace ZC
