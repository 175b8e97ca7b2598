// EDID parsing and the DRM connector list over a fake sysfs tree.
#include "platform/display_targets.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/edid.h"
#include "sim/fake_edid.h"
#include "sim/fake_sysfs.h"
#include "tests/common/test_env.h"

namespace orvel {
namespace {

// Checks that EDID bytes turn into an identity and modes with exact fractional rates, that damaged
// bytes are refused or read within bounds, and that a DRM tree turns into a list of targets. The
// Edid tests pass bytes to ParseEdid and its result to ModesFromEdid. The DisplayTargets tests
// fill a fake tree and call ListDisplayTargets, which finds it through an environment variable, so
// ScopedSysfs must be alive during the call.
TEST(Edid, PanelIdentityAndExactRates) {
  const std::vector<uint8_t> bytes = sim::HeadsetPanelEdid();
  auto edid = platform::ParseEdid(bytes);
  ASSERT_TRUE(edid);
  EXPECT_TRUE(edid->checksumValid);
  EXPECT_EQ(edid->manufacturer, "OVL");
  EXPECT_EQ(edid->idBytes[0], 0x3E);
  EXPECT_EQ(edid->idBytes[1], 0xCC);
  EXPECT_EQ(edid->idBytes[2], 0x4B);
  EXPECT_EQ(edid->idBytes[3], 0x12);
  EXPECT_EQ(edid->manufacturerIdLE, sim::kPanelVendorId);
  EXPECT_EQ(edid->manufacturerIdBE, 0x3ECC);
  EXPECT_EQ(edid->productCode, sim::kPanelProductId);
  EXPECT_EQ(edid->monitorName, "ORVEL HMD");
  const auto modes = platform::ModesFromEdid(*edid);
  ASSERT_EQ(modes.size(), 3u);
  // Exact fractions: 90, 89.9 and 90.1 Hz, compared as the products of the fractions.
  const uint64_t tenths[3] = {900, 899, 901};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(modes[i].width, 2880u);
    EXPECT_EQ(modes[i].height, 1600u);
    EXPECT_EQ(modes[i].rateNumerator * 10, tenths[i] * modes[i].rateDenominator) << i;
  }
  // Comparing doubles with == holds here because both sides are one correctly rounded division of
  // the same exact ratio.
  EXPECT_EQ(modes[1].RefreshHz(), 899.0 / 10.0);
}

TEST(Edid, ExtensionTimingsAndNtscRate) {
  // 3003 x 1650 totals at 445.5 MHz: exactly 90000/1001 Hz; the fourth timing goes to the
  // extension block.
  std::vector<sim::FakeTiming> t = {{14850, 1920, 280, 1080, 45},
                                    {14850, 1920, 280, 1080, 45},
                                    {14850, 1920, 280, 1080, 45},
                                    {44550, 2880, 123, 1600, 50}};
  auto edid = platform::ParseEdid(sim::MakeEdid("ABC", 7, t, "X"));
  ASSERT_TRUE(edid);
  ASSERT_EQ(edid->detailedTimings.size(), 4u);
  // Index 3 shows that timings from the extension follow those of the base block.
  const auto& last = edid->detailedTimings[3];
  EXPECT_EQ(last.RateNumerator() * 1001, 90000 * last.RateDenominator());
}

TEST(Edid, MalformedInputIsRefusedOrBounded) {
  std::string error;
  const std::vector<uint8_t> good = sim::HeadsetPanelEdid();
  EXPECT_FALSE(platform::ParseEdid(nullptr, 0, &error));
  // One byte short of the 128-byte base block.
  EXPECT_FALSE(platform::ParseEdid(good.data(), 127, &error));
  EXPECT_FALSE(error.empty());
  std::vector<uint8_t> bad = good;
  // A valid EDID header starts with a zero byte.
  bad[0] = 0x12;
  EXPECT_FALSE(platform::ParseEdid(bad, &error));

  // Zero totals and zero actives are skipped, never divided by.
  std::vector<uint8_t> zero =
      sim::MakeEdid("ABC", 1, {{100, 0, 0, 0, 0}, {100, 10, 0, 0, 10}}, "Z");
  auto z = platform::ParseEdid(zero);
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->detailedTimings.empty());
  EXPECT_TRUE(platform::ModesFromEdid(*z).empty());

  // An extension count beyond the data, and an extension whose timing offset points past the
  // block, read nothing out of bounds.
  std::vector<uint8_t> ext = good;
  // Byte 126 holds the extension count. Changing it without correcting the checksum makes
  // checksumValid false, yet the three base timings are still delivered.
  ext[126] = 200;
  auto e = platform::ParseEdid(ext);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->checksumValid);
  EXPECT_EQ(e->detailedTimings.size(), 3u);
  // Now one of the 200 claimed extension blocks exists. Its byte 2, at 130, gives the offset of
  // its first timing, and 250 lies outside the 128-byte block.
  ext.resize(256, 0);
  ext[128] = 0x02;
  ext[130] = 250;
  EXPECT_EQ(platform::ParseEdid(ext)->detailedTimings.size(), 3u);
  ext[130] = 120;  // one descriptor would cross the block end
  // Offset 120 plus an 18-byte descriptor ends at 138, past 128. The non-zero byte at 128 + 120 =
  // 248 would make it look like a real timing if it were read.
  ext[248] = 0xFF;
  EXPECT_EQ(platform::ParseEdid(ext)->detailedTimings.size(), 3u);
}

class ScopedSysfs {
 public:
  // The tree is created before the variable points to it, and the destructor clears the variable
  // before the tree member goes away.
  ScopedSysfs() : fake(test::MakeTempSubdir("sysfs")) {
    setenv("ORVEL_SYSFS_ROOT", fake.Root().c_str(), 1);
  }
  ~ScopedSysfs() { unsetenv("ORVEL_SYSFS_ROOT"); }
  sim::FakeSysfs fake;
};

TEST(DisplayTargets, ConnectorsOfTheFakeTree) {
  ScopedSysfs s;
  s.fake.AddDesktopMonitor();
  s.fake.AddHeadsetPanel();
  s.fake.AddDrmConnector(1, "DP-2", false, {});
  const auto targets = platform::ListDisplayTargets();
  ASSERT_EQ(targets.size(), 3u);
  // The desktop monitor was added first but is listed second, so the list does not follow the
  // order of creation.
  EXPECT_EQ(targets[0].connector, "card0-DP-1");
  EXPECT_EQ(targets[1].connector, "card0-HDMI-A-1");
  EXPECT_EQ(targets[2].connector, "card1-DP-2");
  EXPECT_TRUE(targets[0].HasMonitor());
  ASSERT_TRUE(targets[0].edidInfo);
  EXPECT_EQ(targets[0].edidInfo->manufacturerIdLE, sim::kPanelVendorId);
  EXPECT_EQ(targets[0].modes.size(), 3u);
  EXPECT_EQ(targets[1].modes.size(), 1u);
  EXPECT_EQ(targets[1].modes[0].rateNumerator, 60u * targets[1].modes[0].rateDenominator);
  EXPECT_FALSE(targets[2].HasMonitor());
  EXPECT_EQ(targets[2].cardIndex, 1);
}

TEST(DisplayTargets, GarbageEdidGivesAMonitorWithoutModes) {
  ScopedSysfs s;
  // Twenty bytes cannot be parsed, but a connected output with EDID data still counts as having a
  // monitor.
  s.fake.AddDrmConnector(0, "DP-1", true, std::vector<uint8_t>(20, 0xAB));
  const auto targets = platform::ListDisplayTargets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_TRUE(targets[0].HasMonitor());
  EXPECT_FALSE(targets[0].edidInfo);
  EXPECT_TRUE(targets[0].modes.empty());
}

}  // namespace
}  // namespace orvel
