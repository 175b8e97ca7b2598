// Each boundary's time conversion against a table: zero, ordinary times, the field's largest
// value, and the wrap of the headset's 32-bit sample counter.
#include "platform/time_units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using namespace orvel::platform;

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();
// A host time after four days up: 345600 s and 123456789 ns.
constexpr int64_t kUptimeNs = 345'600'123'456'789;

TEST(TimeUnits, IntegerFieldsToAndFromNs) {
  struct Row {
    const char* name;
    int64_t ns;
    uint64_t field;  // what the ns become in the field
    int64_t back;    // the field read back as ns
  };
  const Row headPoseTime[] = {
      {"zero", 0, 0, 0},
      {"uptime, truncated to whole us", kUptimeNs, 345'600'123'456, 345'600'123'456'000},
      {"negative host time", -5'000, 0, 0},
      {"largest ns", kMaxI64, uint64_t(kMaxI64 / 1000), kMaxI64 / 1000 * 1000},
  };
  for (const Row& r : headPoseTime) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(HeadPoseTimeFromNs(r.ns), r.field);
    EXPECT_EQ(NsFromHeadPoseTime(r.field), r.back);
  }
  // The largest field values do not fit int64 ns: they read as the latest time there is.
  EXPECT_EQ(NsFromHeadPoseTime(kMaxU64), kMaxI64);
  EXPECT_EQ(NsFromHeadPoseTime(uint64_t(kMaxI64 / 1000) + 1), kMaxI64);

  const Row controllerPoseTime[] = {
      {"zero", 0, 0, 0},
      {"uptime", kUptimeNs, uint64_t(kUptimeNs), kUptimeNs},
      {"negative host time", -1, 0, 0},
      {"largest ns", kMaxI64, uint64_t(kMaxI64), kMaxI64},
  };
  for (const Row& r : controllerPoseTime) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ControllerPoseTimeFromNs(r.ns), r.field);
    EXPECT_EQ(NsFromControllerPoseTime(r.field), r.back);
    EXPECT_EQ(EngineNsFromNs(r.ns), r.field);
  }
  EXPECT_EQ(NsFromControllerPoseTime(kMaxU64), kMaxI64);

  const Row ticks[] = {
      {"zero", 0, 0, 0},
      {"uptime, truncated to whole ticks", kUptimeNs, 3'456'001'234'567, 345'600'123'456'700},
      {"largest ns", kMaxI64, uint64_t(kMaxI64 / 100), kMaxI64 / 100 * 100},
  };
  for (const Row& r : ticks) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(TicksFromNs(r.ns), int64_t(r.field));
    EXPECT_EQ(NsFromTicks(int64_t(r.field)), r.back);
  }
}

TEST(TimeUnits, SampleCounterStepsAndWrap) {
  struct Row {
    const char* name;
    int64_t ns;
    uint32_t counter;
  };
  const int64_t wrapNs = (int64_t(1) << 32) * 25'000;  // 107374.18 s
  const Row rows[] = {
      {"zero", 0, 0},
      {"one step less a ns", 24'999, 0},
      {"one step", 25'000, 1},
      {"uptime", kUptimeNs, uint32_t((kUptimeNs / 25'000) % (int64_t(1) << 32))},
      {"last count before the wrap", wrapNs - 1, kMaxU32},
      {"the wrap", wrapNs, 0},
      {"one step past the wrap", wrapNs + 25'000, 1},
      {"negative host time", -25'000, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(SampleTimeFromNs(r.ns), r.counter);
  }
  EXPECT_EQ(NsFromSampleSteps(0), 0);
  EXPECT_EQ(NsFromSampleSteps(40), 1'000'000);
  EXPECT_EQ(NsFromSampleSteps(kMaxU32), wrapNs - 25'000);
  // A difference of two counts taken across the wrap is the steps between them.
  const uint32_t before = kMaxU32 - 1, after = 2;
  EXPECT_EQ(NsFromSampleSteps(uint32_t(after - before)), 4 * 25'000);
}

TEST(TimeUnits, SecondsAndMilliseconds) {
  struct Row {
    const char* name;
    int64_t ns;
    double seconds;
  };
  const Row rows[] = {
      {"zero", 0, 0.0},
      {"1 ms", 1'000'000, 0.001},
      {"minus 1 ns", -1, -1e-9},
      {"uptime", kUptimeNs, 345600.123456789},
      {"largest ns", kMaxI64, 9223372036.854775807},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_DOUBLE_EQ(HeadTrackingSecondsFromNs(r.ns), r.seconds);
    EXPECT_DOUBLE_EQ(PoseTimeOffsetFromNs(r.ns), r.seconds);
    if (std::fabs(r.seconds) < 1e6) {
      EXPECT_EQ(NsFromPoseTimeOffset(r.seconds), r.ns);
    }
  }

  // Engine milliseconds: every ns that went in comes back as the same ns.
  const uint64_t engineNs[] = {0,
                               1,
                               999'999,
                               1'000'000,
                               uint64_t(kUptimeNs),
                               uint64_t(kUptimeNs) + 1,
                               4'000'000'000'000'007};
  for (uint64_t ns : engineNs) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(NsFromEngineMs(EngineMsFromNs(ns)), ns);
  }
  EXPECT_DOUBLE_EQ(EngineMsFromNs(uint64_t(kUptimeNs)), 345600123.456789);
  EXPECT_DOUBLE_EQ(EngineMsFromNs(kMaxU64), 18446744073709.551615);
  EXPECT_EQ(NsFromEngineMs(EngineMsFromNs(kMaxU64)), kMaxU64);
  EXPECT_EQ(NsFromEngineMs(-1.0), 0u);
  EXPECT_EQ(NsFromEngineMs(std::nan("")), 0u);
}

}  // namespace
