// Byte layout of the service share: golden offsets and field positions both sides rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol/service_share.h"

namespace tamo {
namespace {

TEST(ShareLayout, OffsetTableMatchesGoldenValues) {
  const uint64_t golden[kShareTypeCount] = {0,        144,      240,      336,      40962752,
                                            40962880, 40963008, 40963136, 40963264, 40963768,
                                            40963784, 40963800, 40963824, 40963848};
  for (int t = 0; t < kShareTypeCount; ++t) EXPECT_EQ(ShareOffset(t), golden[t]) << "type " << t;
  EXPECT_EQ(kServiceShareTotalSize, 40964120u);
  EXPECT_EQ(AlignUp8(139), 144u);
  EXPECT_EQ(AlignUp8(144), 144u);
  EXPECT_EQ(AlignUp8(14), 16u);
}

// Fields written through the record types land at the byte offsets another process reads.
TEST(ShareLayout, RecordFieldsLandAtTheirBytes) {
  ServiceSystemInfo info{};
  StatusStore(&info, &ServiceSystemInfo::rightBattery, int32_t(0x11223344));
  StatusStore(&info, &ServiceSystemInfo::cameraToHostNs, uint64_t(0x0102030405060708));
  const auto* b = reinterpret_cast<const uint8_t*>(&info);
  EXPECT_EQ(b[10], 0x44);
  EXPECT_EQ(b[13], 0x11);
  EXPECT_EQ(b[123], 0x08);
  EXPECT_EQ(b[130], 0x01);
  EXPECT_EQ(StatusLoadU64Stable(&info, &ServiceSystemInfo::cameraToHostNs), 0x0102030405060708u);

  TvrHandImuRawData imu{};
  imu.hand = 2;
  imu.timestampNs = 0xAABBCCDDEEFF0011ull;
  imu.accel[0] = -2;
  imu.extra = 0x5A;
  const auto* r = reinterpret_cast<const uint8_t*>(&imu);
  EXPECT_EQ(r[0], 2);
  EXPECT_EQ(r[1], 0x11);
  EXPECT_EQ(r[8], 0xAA);
  EXPECT_EQ(r[17], 0xFE);
  EXPECT_EQ(r[18], 0xFF);
  EXPECT_EQ(r[23], 0x5A);
}

TEST(ShareLayout, ImageSlotBoundsAndSizeCheck) {
  std::vector<uint8_t> share3(1);  // only the address arithmetic is used
  auto* base = share3.data();
  EXPECT_EQ(reinterpret_cast<uint8_t*>(ImageSlotAt(base, 0)), base + 20481208);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(ImageSlotAt(base, 9)), base + 20481208 + 9 * 2048120);
  struct Case {
    uint32_t w, h;
    bool fits;
  } cases[] = {{1280, 480, true},    {0, 480, false},     {1280, 0, false},
               {2047992, 1, true},   {2047993, 1, false}, {0xFFFFFFFF, 0xFFFFFFFF, false},
               {65536, 65536, false}};
  for (const auto& c : cases) EXPECT_EQ(ImageSizeFitsSlot(c.w, c.h), c.fits) << c.w << "x" << c.h;
}

// A reader that copies with the sequence counter never sees a half-written record.
TEST(ShareLayout, SequenceCounterGivesConsistentSnapshots) {
  ServiceHandPose shared{};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    ServiceHandPose local{};
    for (uint32_t i = 1; !stop.load(); ++i) {
      local.timeNs = i;
      for (float& f : local.position) f = float(i);
      for (float& f : local.angularVelocity) f = float(i);
      local.trackStatus = int32_t(i);
      SeqWriteBegin(&shared.seq);
      SharedWriteBytes(&shared, &local, offsetof(ServiceHandPose, seq));
      SeqWriteEnd(&shared.seq);
    }
  });
  int consistent = 0;
  // A copy that raced a write is refused (a writer preempted mid-write refuses every copy for a
  // while); every copy handed out must be whole.
  bool torn = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (consistent < 20000 && !torn && std::chrono::steady_clock::now() < deadline) {
    ServiceHandPose copy;
    if (!SeqReadCopy(&shared, sizeof(shared), &shared.seq, &copy)) continue;
    const float t = float(copy.timeNs);
    torn = copy.position[0] != t || copy.angularVelocity[2] != t ||
           uint64_t(copy.trackStatus) != copy.timeNs;
    ++consistent;
  }
  stop = true;
  writer.join();
  EXPECT_FALSE(torn);
  EXPECT_GT(consistent, 0);
}

}  // namespace
}  // namespace tamo
