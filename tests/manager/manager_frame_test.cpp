// Image submission: ring slots, frame time from the time code, wrap, time base and resync; data
// records read back from what another process wrote into the share.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "grip_manager/client_manager.h"
#include "grip_manager/controller_manager.h"
#include "grip_manager/data_share_client.h"
#include "platform/clock.h"
#include "platform/shared_memory.h"
#include "tests/manager/fake_service.h"

namespace {

using orvel::test::FakeShare;

// The numbers fit together: a slot is 120 header bytes plus 1280 * 1600 image bytes, 2048120 in
// all, and kRing is ten such slots plus an 8-byte counter, 10 * 2048120 + 8 = 20481208.
constexpr size_t kRing = 20481208, kSlot = 2048120;
constexpr uint64_t kBaseNs = 5'000'000'000;  // image time base the service would set

// Copies through memcpy because many fields sit at unaligned offsets, such as the 64-bit values at
// 115 and 123 of the system info block, where a cast pointer would be undefined behaviour.
template <class T>
T Get(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
void Put(uint8_t* p, T v) {
  memcpy(p, &v, sizeof(T));
}

class ManagerFrameTest : public ::testing::Test {
 protected:
  // The share has to exist before Initialize, which attaches to it. The port has no listener, so
  // these tests depend on shared memory alone and never on a socket reply.
  void SetUp() override {
    ASSERT_TRUE(share_.ok());
    tamo::ClientManager::Instance().SetServicePort(port_.port());
    manager_ = zc_get_controler_manager("controller_demo");
    ASSERT_TRUE(manager_->Initialize(nullptr, 0, 0, ""));
    frame_.assign(1280 * 480, 0);
  }
  uint8_t* Info(size_t off) { return share_.At(tamo::kShareTypeSystemInfo, off); }
  uint8_t* Test(size_t off) { return share_.At(tamo::kShareTypeTestControl, off); }
  uint64_t Counter() { return Get<uint64_t>(share_.At(tamo::kShareTypeImageInfo, kRing)); }
  // Slot 0 starts at the ring counter's own address, so slot fields begin at offset 8 and a write
  // at offset 0 of slot 0 would hit the counter. Counter value 8 selects slot 8, and 10 selects
  // slot 0 again.
  uint8_t* Slot(uint64_t k) {
    return share_.At(tamo::kShareTypeImageInfo, kRing + (k % 10) * kSlot);
  }
  bool Submit(uint16_t code, uint32_t fn, uint8_t fill = 0) {
    frame_[0] = fill;
    // The time code is stored high byte first in bytes 2 and 3 of the last row, since 479 * 1280 =
    // 613120. Code 200 becomes 0x00, 0xC8.
    frame_[613122] = code >> 8;
    frame_[613123] = code & 0xFF;
    return manager_->SubmitShortFrameImage(0, frame_.data(), 0, 64, 1280, 480, fn);
  }
  // Host time at which a frame with `code` ends exposure, before any wrap.
  static int64_t EndOf(uint32_t code) { return kBaseNs + code * 125000ll + 64000; }

  // Declared before scoped_, which refers to it, so it is constructed first and destroyed last.
  orvel::platform::TestClock clock_{kBaseNs};
  orvel::platform::ScopedClock scoped_{clock_};
  orvel::test::ReservedPort port_;  // nothing listens there
  FakeShare share_;
  ZC::ControllerManager* manager_ = nullptr;
  std::vector<uint8_t> frame_;
};

TEST_F(ManagerFrameTest, FramesWaitForTheTimeBaseThenFillTheNextSlot) {
  // The time base is still zero here, so the call returns true although no slot is filled: the
  // return value alone does not prove that a frame was stored.
  EXPECT_TRUE(Submit(100, 1));
  EXPECT_EQ(Counter(), 0u);
  EXPECT_EQ(*Info(114), 1);  // examined, not stored

  Put<uint64_t>(Info(123), kBaseNs);
  Put<uint64_t>(share_.At(tamo::kShareTypeImageInfo, kRing), 7);  // ring counter as left by others
  // Moves time to the end of this frame's exposure, kBaseNs + 25,000,000 + 64,000 ns, so the frame
  // does not count as late.
  clock_.Advance(EndOf(200) - clock_.NowNs());
  EXPECT_TRUE(Submit(200, 42, 0x5A));
  EXPECT_EQ(Counter(), 8u);
  uint8_t* slot = Slot(8);
  // Start of exposure is the base plus 200 ticks of 125 us; the 64 passed to the submit call comes
  // back below as 64000 ns.
  EXPECT_EQ(Get<uint64_t>(slot + 8), kBaseNs + 200 * 125000ull);
  EXPECT_EQ(Get<uint32_t>(slot + 16), 64000u);
  EXPECT_EQ(Get<uint32_t>(slot + 20), 42u);
  EXPECT_EQ(Get<uint32_t>(slot + 24), 1280u);
  EXPECT_EQ(Get<uint32_t>(slot + 28), 480u);
  EXPECT_EQ(slot[128], 0x5A);
  EXPECT_EQ(slot[128 + 613123], 200);
}

TEST_F(ManagerFrameTest, TimeCodeWrapAdvancesTheCounterBase) {
  Put<uint64_t>(Info(123), kBaseNs);
  clock_.Advance(EndOf(65535) - clock_.NowNs());
  ASSERT_TRUE(Submit(65535, 1));
  const uint64_t before = Get<uint64_t>(Slot(Counter()) + 8);
  // Four ticks lead from code 65535 through 0 to code 3.
  clock_.Advance(4 * 125000);
  ASSERT_TRUE(Submit(3, 2));
  // One full turn of the 16-bit code is 65536 * 125000 ns. The second frame therefore starts at
  // 8,192,000,000 + 3 * 125000 = 8,192,375,000 ns after the base, four ticks after the first.
  EXPECT_EQ(Get<uint64_t>(Info(115)), 8'192'000'000u);
  EXPECT_EQ(Counter(), 2u);
  EXPECT_EQ(Get<uint64_t>(Slot(2) + 8), before + 4 * 125000);
}

TEST_F(ManagerFrameTest, LateFrameRestartsTimeSyncAndLaterFramesWait) {
  Put<uint64_t>(Info(123), kBaseNs);
  // The first frame never resynchronises, however late.
  clock_.Advance(10'000'000'000);
  ASSERT_TRUE(Submit(10, 1));
  EXPECT_EQ(Counter(), 1u);
  EXPECT_EQ(*Test(1), 0);

  // The codes are one tick apart, so adding that tick leaves the second frame exactly 901 ms
  // later, relative to its time code, than the first.
  clock_.Advance(901'000'000 + (EndOf(11) - EndOf(10)));
  ASSERT_TRUE(Submit(11, 2));
  EXPECT_EQ(Counter(), 1u);  // written but never published
  // A restart clears the time base, the wrap base and the examined flag, then raises the request
  // flag and records the request time in milliseconds.
  EXPECT_EQ(Get<uint64_t>(Info(123)), 0u);
  EXPECT_EQ(Get<uint64_t>(Info(115)), 0u);
  EXPECT_EQ(*Info(114), 0);
  EXPECT_EQ(*Test(1), 1);
  EXPECT_EQ(Get<uint64_t>(Test(8)), static_cast<uint64_t>(clock_.NowMs()));

  // Within 300 ms every frame is dropped without touching the status block.
  clock_.AdvanceMs(299);
  ASSERT_TRUE(Submit(12, 3));
  EXPECT_EQ(*Info(114), 0);

  // The service clears the request and sets a new time base: frames flow again.
  *Test(1) = 0;
  // Chosen so that code 13 starts exactly now: 13 ticks are 1,625,000 ns. The clock still stands
  // at 299 ms after the request, so clearing the flag is enough to let frames through.
  const uint64_t newBase = clock_.NowNs() - 13 * 125000ull;
  Put<uint64_t>(Info(123), newBase);
  ASSERT_TRUE(Submit(13, 4));
  EXPECT_EQ(Counter(), 2u);
  EXPECT_EQ(Get<uint64_t>(Slot(2) + 8), newBase + 13 * 125000ull);
}

TEST_F(ManagerFrameTest, SuspendedCameraDataAndFramesThatDoNotFit) {
  Put<uint64_t>(Info(123), kBaseNs);
  *Test(0) = 1;
  // A suspended frame also returns true; only the untouched examined flag shows that it was
  // skipped.
  EXPECT_TRUE(Submit(5, 1));
  EXPECT_EQ(*Info(114), 0);
  *Test(0) = 0;

  // Both buffers hold at least the size passed with them, so the refusals come from the dimensions
  // and not from short data.
  std::vector<uint8_t> small(640 * 480, 0), big(1280 * 1600 + 1, 0);
  EXPECT_FALSE(manager_->SubmitShortFrameImage(0, small.data(), 0, 0, 640, 480, 1));
  EXPECT_FALSE(manager_->SubmitShortFrameImage(0, big.data(), 0, 0, 1280, 1600, 1));
  EXPECT_FALSE(manager_->SubmitShortFrameImage(0, nullptr, 0, 0, 1280, 480, 1));
  EXPECT_EQ(Counter(), 0u);
}

TEST_F(ManagerFrameTest, HeadPoseAndImuRecordsLandAtTheirOffsets) {
  const float pos[3] = {1, 2, 3}, quat[4] = {0.1f, 0.2f, 0.3f, 0.9f}, acc[3] = {0, 0, 1},
              gyro[3] = {4, 5, 6};
  // The fill pattern makes bytes that the writer leaves alone recognisable afterwards.
  memset(share_.At(tamo::kShareTypeHeadPose), 0xEE, 96);
  EXPECT_TRUE(manager_->SubmitHeadTrackingData(0, pos, quat, acc, gyro, 123456789));
  uint8_t* head = share_.At(tamo::kShareTypeHeadPose);
  EXPECT_EQ(memcmp(head, pos, 12), 0);
  EXPECT_EQ(memcmp(head + 12, quat, 16), 0);
  EXPECT_EQ(head[28], 0xEE);  // reserved bytes untouched
  EXPECT_EQ(memcmp(head + 56, acc, 12), 0);
  EXPECT_EQ(memcmp(head + 68, gyro, 12), 0);
  EXPECT_EQ(Get<uint64_t>(head + 88), 123456789u);

  const int16_t a[3] = {1, 2, 3}, b[3] = {-4, -5, -6};
  EXPECT_TRUE(manager_->SubmitHandImuRawData(2, a, b, 0x1122334455667788ull, 9));
  uint8_t* imu = share_.At(tamo::kShareTypeRightImuRawData);
  EXPECT_EQ(imu[0], 2);
  EXPECT_EQ(Get<uint64_t>(imu + 1), 0x1122334455667788ull);
  EXPECT_EQ(memcmp(imu + 9, b, 6), 0);   // triplet B first
  EXPECT_EQ(memcmp(imu + 17, a, 6), 0);  // then triplet A
  EXPECT_EQ(imu[23], 9);
  uint8_t leftBefore[24];
  memcpy(leftBefore, share_.At(tamo::kShareTypeLeftImuRawData), 24);
  // Hand 5 still returns true, but the left record must not change.
  EXPECT_TRUE(manager_->SubmitHandImuRawData(5, a, b, 1, 1));
  EXPECT_EQ(memcmp(leftBefore, share_.At(tamo::kShareTypeLeftImuRawData), 24), 0);
}

// A pose record whose writer stays inside a write (odd sequence counter) cannot be copied
// consistently: the read says so instead of handing on a torn record as a good one.
TEST_F(ManagerFrameTest, HandPoseNeverCopiedConsistentlyIsNotReportedAsRead) {
  auto* record = reinterpret_cast<tamo::ServiceHandPose*>(share_.At(tamo::kShareTypeLeftHandPose));
  uint64_t* seq = &record->seq;
  // Writer and reader share this thread, so the read has to give up by itself; one that waited for
  // the writer would hang here.
  tamo::SeqWriteBegin(seq);
  uint8_t pose[128];
  EXPECT_FALSE(manager_->GetHandTrackingData(1, pose));
  tamo::SeqWriteEnd(seq);
  EXPECT_TRUE(manager_->GetHandTrackingData(1, pose));
}

TEST_F(ManagerFrameTest, ReadsWhatAnotherProcessWroteIntoTheShare) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A second process maps the same object and writes the service's records.
    auto map = orvel::platform::SharedMemory::Map("controler_service_share",
                                                  tamo::DataShareClient::TotalSize(),
                                                  orvel::platform::SharedMemory::Mode::kOpen);
    // The child leaves through _exit, which skips the exit handlers and static destructors
    // inherited from the parent. A failed mapping reaches the parent as exit status 1.
    if (!map) _exit(1);
    tamo::DataShareClient layout;
    uint8_t* base = map->As<uint8_t>();
    uint8_t* left = base + layout.Offset(tamo::kShareTypeLeftHandPose);
    for (int i = 0; i < 128; ++i) left[i] = static_cast<uint8_t>(i);
    uint8_t* raw = base + layout.Offset(tamo::kShareTypeRightDeviceRawData);
    for (int i = 0; i < 14; ++i) raw[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t* info = base + layout.Offset(tamo::kShareTypeSystemInfo);
    info[0] = 1;
    int32_t battery = 87;
    memcpy(info + 3, &battery, 4);
    info[138] = 0x42;
    _exit(0);
  }
  int status = 0;
  // Waiting for the child ensures that all its writes are done before the parent reads.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  uint8_t pose[128];
  ASSERT_TRUE(manager_->GetHandTrackingData(1, pose));
  for (int i = 0; i < 128; ++i) ASSERT_EQ(pose[i], i);
  ZC::TvrHandDeviceRawData raw{};
  ASSERT_TRUE(manager_->GetHandDeviceRawData(2, &raw));
  EXPECT_EQ(raw.hand, 0xA0);
  // The child wrote 0xA0 + i into 14 bytes, so 0xAD is the last one, index 13.
  EXPECT_EQ(raw.state1[3], 0xAD);
  uint8_t info[139];
  ASSERT_TRUE(manager_->GetSystemInfo(info));
  EXPECT_EQ(info[0], 1);
  EXPECT_EQ(Get<int32_t>(info + 3), 87);
  EXPECT_EQ(info[138], 0x42);
}

}  // namespace
