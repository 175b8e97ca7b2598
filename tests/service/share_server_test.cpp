// The service share server: offsets, take-over and zero-fill, the liveness lock, file mode, and a
// second process reading and writing every record at its offset.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "platform/process.h"
#include "service/data_share_server.h"
#include "tests/common/test_env.h"

namespace tamo {
namespace {

// Tests the shared-memory server from both sides: in this process through GetPointer, and from a
// helper program that RunPeer starts in a given mode. The tests share one object name and the
// object outlives its server, so each relies on Initialize to clear what an earlier one left.
// RunPeer returns the helper's exit code, 0 to 255. Its own failures are negative so they cannot
// be mistaken for one: -100 not started, -101 not finished within 30 s, -102 ended other than by a
// normal exit.
int RunPeer(const std::string& mode) {
  orvel::platform::StartOptions options;
  options.path = orvel::test::TestProgram("svc_share_peer");
  options.args = {mode};
  pid_t pid = orvel::platform::StartProcess(options);
  if (pid < 0) return -100;
  int status = 0;
  if (!orvel::platform::WaitForExit(pid, 30000, &status)) return -101;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -102;
}

TEST(DataShareServer, PointersFollowTheOffsetTable) {
  DataShareServer server;
  EXPECT_EQ(server.GetPointer(0), nullptr);  // closed
  ASSERT_TRUE(server.Initialize(kServiceShareName));
  uint8_t* base = server.GetPointer(0);
  ASSERT_NE(base, nullptr);
  for (int t = 0; t < kShareTypeCount; ++t) EXPECT_EQ(server.GetPointer(t), base + ShareOffset(t));
  // Type 13 is the last record. It starts 272 bytes before the total size, 40964120 - 40963848, so
  // its final byte has index 271.
  EXPECT_EQ(server.GetPointer(13), base + 40963848);
  EXPECT_EQ(server.GetPointer(14), nullptr);
  EXPECT_EQ(server.GetPointer(-1), nullptr);
  EXPECT_EQ(server.TotalSize(), 40964120u);

  struct stat st {};
  // The prefix comes from the environment and is joined to the share name without a separator.
  // ORVEL_SHM_PREFIX must be set, because a null pointer cannot be appended to a string.
  const std::string object =
      std::string("/dev/shm/") + getenv("ORVEL_SHM_PREFIX") + kServiceShareName;
  ASSERT_EQ(stat(object.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(uint64_t(st.st_size), 40964120u);
}

TEST(DataShareServer, TakesOverAStaleObjectAndRefusesALiveOne) {
  {
    DataShareServer first;
    ASSERT_TRUE(first.Initialize(kServiceShareName));
    // Marks the start of one record and the very last byte of the object, so that the zero-fill is
    // checked at its far end too.
    std::memset(first.GetPointer(6), 0x5A, 128);
    first.GetPointer(13)[271] = 7;

    DataShareServer rival;  // a second service while the first lives would wipe its data
    EXPECT_FALSE(rival.Initialize(kServiceShareName));
    EXPECT_EQ(first.GetPointer(6)[0], 0x5A);
  }
  // The object outlives the first service (never unlinked); the next one zero-fills it.
  DataShareServer second;
  ASSERT_TRUE(second.Initialize(kServiceShareName));
  const uint8_t* base = second.GetPointer(0);
  // A stride of 4093 is just under 4096, so every full 4 KiB page is sampled, at a shifting
  // offset, with about ten thousand reads instead of 41 million.
  for (uint64_t i = 0; i < second.TotalSize(); i += 4093) ASSERT_EQ(base[i], 0) << i;
  // Both marked bytes are read directly, since the stride can step over them: its last sample is
  // at 40962744, while the second mark is at 40964119.
  EXPECT_EQ(second.GetPointer(6)[0], 0);
  EXPECT_EQ(second.GetPointer(13)[271], 0);
  // Initialize again on the same object: still works and clears.
  second.GetPointer(2)[5] = 1;
  ASSERT_TRUE(second.Initialize(kServiceShareName));
  EXPECT_EQ(second.GetPointer(2)[5], 0);
}

TEST(DataShareServer, SecondProcessSeesEveryRecordAtItsOffset) {
  // An object left by an earlier test may still exist here, so its mere presence must not satisfy
  // the peer.
  EXPECT_EQ(RunPeer("check-service"), 3);  // no live service yet: the client refuses to attach

  DataShareServer server;
  ASSERT_TRUE(server.Initialize(kServiceShareName));
  auto* info = reinterpret_cast<ServiceSystemInfo*>(server.GetPointer(kShareTypeSystemInfo));
  StatusStore(info, &ServiceSystemInfo::leftBattery, int32_t(77));
  StatusStore(info, &ServiceSystemInfo::rightCharging, uint8_t(1));
  StatusStore(info, &ServiceSystemInfo::paused, uint8_t(1));
  std::strcpy(info->portName, "/dev/ttyACM7");
  // Eight different bytes, so a truncated or reordered copy cannot compare equal.
  StatusStore(info, &ServiceSystemInfo::cameraToHostNs, uint64_t(0x1122334455667788ull));
  StatusStore(info, &ServiceSystemInfo::receiverToHostNs, uint64_t(987654321));
  ServiceHandPose pose{};
  pose.timeNs = 5000000;
  pose.hand = 2;
  pose.position[2] = 1.5f;
  pose.orientation[3] = 1.0f;
  pose.trackStatus = 3;
  server.CopyTo(kShareTypeRightHandPose, &pose, sizeof(pose));
  ZC::TvrHandDeviceRawData raw{};
  raw.hand = 1;
  raw.batteryCharging = 77;
  raw.state1[3] = 0xEE;
  server.CopyTo(kShareTypeLeftDeviceRawData, &raw, sizeof(raw));
  server.GetPointer(kShareTypeTestControl)[0] = 1;
  EXPECT_EQ(RunPeer("check-service"), 0);

  ASSERT_EQ(RunPeer("write-client"), 0);
  // From here the peer's writes are read at literal byte offsets, not through the structs, so a
  // layout change made in both programs at once still fails. memcpy is needed because several
  // offsets, such as 115, are unaligned.
  uint64_t u64;
  uint32_t u32;
  float f;
  const uint8_t* head = server.GetPointer(kShareTypeHeadPose);
  std::memcpy(&u64, head + 88, 8);
  EXPECT_EQ(u64, 123456789u);
  std::memcpy(&f, head + 4, 4);
  EXPECT_EQ(f, 2.0f);
  std::memcpy(&f, head + 64, 4);
  EXPECT_EQ(f, 1.0f);
  // 20481208 is 10 * 2048120 + 8: ten slots and one 8-byte word, so this skips one whole ring of
  // that size.
  const uint8_t* ring = server.GetPointer(kShareTypeImageInfo) + 20481208;
  std::memcpy(&u64, ring, 8);
  EXPECT_EQ(u64, 1u);
  // Counted from the ring's start, not from behind its leading 8-byte word, so the offsets below
  // include those 8 bytes.
  const uint8_t* slot1 = ring + 2048120;
  std::memcpy(&u64, slot1 + 8, 8);
  EXPECT_EQ(u64, 42000000u);
  std::memcpy(&u32, slot1 + 16, 4);
  EXPECT_EQ(u32, 64000u);
  std::memcpy(&u32, slot1 + 24, 4);
  EXPECT_EQ(u32, 1280u);
  std::memcpy(&u32, slot1 + 28, 4);
  EXPECT_EQ(u32, 480u);
  // The last pixel byte of a 1280 x 480 image whose pixels begin at 128, which shows that the
  // whole image arrived.
  EXPECT_EQ(slot1[128 + 1280 * 480 - 1], 0xAB);
  const uint8_t* imu = server.GetPointer(kShareTypeRightImuRawData);
  EXPECT_EQ(imu[0], 2);
  std::memcpy(&u64, imu + 1, 8);
  EXPECT_EQ(u64, 777u);
  int16_t i16;
  std::memcpy(&i16, imu + 11, 2);
  EXPECT_EQ(i16, -5);
  std::memcpy(&i16, imu + 21, 2);
  EXPECT_EQ(i16, 4096);
  const uint8_t* status = server.GetPointer(kShareTypeSystemInfo);
  EXPECT_EQ(status[114], 1);
  std::memcpy(&u64, status + 115, 8);
  // The value needs more than 32 bits, so a narrowed store would show.
  EXPECT_EQ(u64, 8192000000u);
  const uint8_t* control = server.GetPointer(kShareTypeTestControl);
  EXPECT_EQ(control[1], 1);
  std::memcpy(&u64, control + 8, 8);
  EXPECT_EQ(u64, 31337u);
}

}  // namespace
}  // namespace tamo
