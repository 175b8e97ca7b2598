// Service utilities: checksum, 33-bit time addition, folders, host time and sleeps.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "platform/clock.h"
#include "service_common/service_utils.h"
#include "tests/common/test_env.h"

namespace tamo {
namespace {

// Checks the service helpers against hand-worked values, a temporary folder and the monotonic
// clock. The folder test moves the process's working directory and puts it back. The host-time
// test needs the real clock, while the sleep test installs a test clock for its own scope only.
TEST(ServiceUtils, ChecksumAndTimeCode) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x55};
  EXPECT_EQ(XorChecksum(bytes, 3), 0x00);
  EXPECT_EQ(XorChecksum(bytes, 4), 0x55);
  EXPECT_EQ(XorChecksum(bytes, 1), 0x01);

  // Only the added value is cut to its low 33 bits; the sum is not. In the second case the value
  // is the largest that fits, and the sum passes 33 bits unwrapped.
  struct Case {
    uint64_t base, value, sum;
  } cases[] = {
      {0, 5, 5},
      {1000, (uint64_t(1) << 33) - 1, 1000 + (uint64_t(1) << 33) - 1},
      {1000, uint64_t(1) << 33, 1000},                        // bit 33 dropped
      {8192000000, (uint64_t(7) << 40) | 12345, 8192012345},  // high bits dropped
  };
  for (const auto& c : cases) EXPECT_EQ(AddTimeCode33(c.base, c.value), c.sum);
}

TEST(ServiceUtils, FoldersAndFiles) {
  const std::string dir = orvel::test::MakeTempSubdir("utils");
  const std::string fresh = dir + "/new";
  EXPECT_FALSE(CreateDirectoryIfMissing(nullptr));
  EXPECT_TRUE(CreateDirectoryIfMissing(fresh.c_str()));
  EXPECT_FALSE(CreateDirectoryIfMissing(fresh.c_str()));  // an existing folder gives false
  EXPECT_FALSE(FileExists(fresh));                        // a folder is not a file
  const std::string file = dir + "/head.yaml";
  { std::ofstream(file) << "x"; }
  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(CreateDirectoryIfMissing(file.c_str()));
  EXPECT_FALSE(FileExists(dir + "/missing"));

  // The working directory is shared by the whole process, so it is saved here and restored below.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(CurrentDirectory(), dir);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(ServiceUtils, HostTimeIsTheMonotonicClock) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t before = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  // Two direct clock readings enclose this one, so a different time base would fall outside them.
  const int64_t ns = NowNanoseconds();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t after = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  EXPECT_GE(ns, before);
  EXPECT_LE(ns, after);
  // This reading is taken after the closing one, so it gets 50 ms of slack.
  EXPECT_NEAR(double(NowMilliseconds()), double(after / 1000000), 50.0);
}

TEST(ServiceUtils, SleepsGoThroughTheInjectedClock) {
  orvel::platform::TestClock clock;
  orvel::platform::ScopedClock scoped(clock);
  const int64_t start = NowNanoseconds();
  SleepMicroseconds(500);
  EXPECT_GE(NowNanoseconds() - start, 500000);
  SleepMilliseconds(3000);
  // Rounding the start down to milliseconds cannot break this: both sides are whole milliseconds,
  // and at least 3000 lie between them.
  EXPECT_GE(NowMilliseconds() - start / 1000000, 3000);
}

TEST(ServiceUtils, TextConversionRoundTrip) {
  const std::string text = "ctrl_mrg_service.log \xC3\xA9 \xF0\x9F\x98\x80";
  EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text);
  // 28 bytes become 24 wide characters: 22 ASCII ones, one from two bytes and one from four. This
  // relies on a 32-bit wchar_t, as on Linux.
  EXPECT_EQ(Utf8ToWide(text).size(), 24u);
}

}  // namespace
}  // namespace tamo
