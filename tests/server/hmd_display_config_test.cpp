// Finding and arranging the headset panel: the rules on a double of the desktop layer, and the
// read-only DRM layer on a fake sysfs tree.
#include "lumoralinkserver/hmd_display_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lumoralinkserver/server_log.h"
#include "platform/clock.h"
#include "sim/fake_edid.h"
#include "sim/fake_sysfs.h"
#include "tests/common/test_env.h"

using namespace orvel::platform;
using orvel::server::InitHMDDisplayConfig;

namespace {

// Runs InitHMDDisplayConfig against an in-memory desktop and checks what it changed, what it
// logged and how long it waited. Each test adds monitors to FakeLayer, starting with the leftmost,
// and the fixture installs that layer together with a test clock and a log file of its own. The
// code under test then queries paths, modes and identities and may validate, apply or resize,
// which alters the same arrays the test reads afterwards. The last test drops the fake and goes
// through the default layer on a fake sysfs tree instead.
struct Monitor {
  uint32_t sourceId;
  bool ids;
  uint16_t manufacturer, product;
  uint32_t width, height;
  int32_t x;
};

// A target id is the index into both paths_ and ids_, so the two must grow together and in the
// same order. Paths that share a source also share one entry in modes_, which is how a cloned
// panel is represented.
class FakeLayer final : public DisplayConfigLayer {
 public:
  int QueryActivePaths(std::vector<DisplayConfigPath>& paths,
                       std::vector<DisplayConfigMode>& modes) override {
    paths = paths_;
    modes = modes_;
    return 0;
  }
  int GetTargetIdentity(const DisplayConfigPath& path, DisplayTargetIdentity& id) override {
    id = ids_.at(path.targetId);
    return 0;
  }
  int SetDisplayConfig(const std::vector<DisplayConfigPath>& paths,
                       const std::vector<DisplayConfigMode>& modes, bool validateOnly) override {
    // Counted before the error check, so refused calls show up in the counters too.
    ++(validateOnly ? validates : applies);
    if (applyError) return applyError;
    // A validation leaves the arrays alone; only a successful apply makes the next query return
    // the new arrangement.
    if (!validateOnly) {
      paths_ = paths;
      modes_ = modes;
    }
    return 0;
  }
  int SetSourceSize(int, uint32_t sourceId, uint32_t w, uint32_t h) override {
    ++sizeSets;
    if (applyError) return applyError;
    // The size belongs to the source, so resizing a cloned source changes it for every path that
    // shows it.
    for (auto& m : modes_)
      if (m.id == sourceId) m.width = w, m.height = h;
    return 0;
  }
  bool DesktopChangeable() const override { return true; }

  void Add(const Monitor& m) {
    DisplayConfigPath p;
    p.sourceId = m.sourceId;
    p.targetId = uint32_t(paths_.size());
    p.connector = "card0-" + std::to_string(p.targetId);
    bool newSource = true;
    // A monitor on a known source reuses its mode, and its own width, height and x are dropped.
    // Adding source 0 twice gives two paths, both with sourceModeIndex 0, and a single mode.
    for (size_t i = 0; i < modes_.size(); ++i)
      if (modes_[i].id == m.sourceId) p.sourceModeIndex = uint32_t(i), newSource = false;
    if (newSource) {
      p.sourceModeIndex = uint32_t(modes_.size());
      modes_.push_back({DisplayModeType::kSource, m.sourceId, 0, m.width, m.height, m.x, 0});
    }
    paths_.push_back(p);
    ids_.push_back({m.ids, m.manufacturer, m.product});
  }
  std::vector<DisplayConfigPath> paths_;
  std::vector<DisplayConfigMode> modes_;
  std::vector<DisplayTargetIdentity> ids_;
  // A non-zero applyError is returned by validation, apply and resize alike, before any of them
  // changes the arrays.
  int validates = 0, applies = 0, sizeSets = 0, applyError = 0;
};

// Occupies x from 0 to 1919, so a panel extended to its right starts at x = 1920.
const Monitor kDesktop{0, true, 0x10AC, 0x4321, 1920, 1080, 0};

class HmdDisplayConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClock(&clock_);
    orvel::server::SetDisplayConfigLayer(&layer_);
    logPath_ = orvel::test::MakeTempSubdir("display") + "/server.log";
    orvel::server::SetServerLogFilePath(logPath_);
  }
  void TearDown() override {
    // The layer and the clock are registered by pointer to fixture members, so both are taken back
    // here, before the fixture is destroyed.
    orvel::server::SetDisplayConfigLayer(nullptr);
    orvel::server::SetServerLogFilePath("");
    SetClock(nullptr);
  }
  std::string Log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Logged(const std::string& s) const { return Log().find(s) != std::string::npos; }
  // Returns the milliseconds that passed on the test clock during the call, so 0 means that no
  // wait was made and 2000 shows the wait after a change.
  int64_t Run() {
    int64_t start = clock_.NowNs();
    InitHMDDisplayConfig();
    return (clock_.NowNs() - start) / 1000000;
  }
  TestClock clock_;
  FakeLayer layer_;
  std::string logPath_;
};

TEST_F(HmdDisplayConfigTest, ExtendedAtTheRightSizeChangesNothingAndDoesNotWait) {
  layer_.Add(kDesktop);
  layer_.Add({1, true, 0xCC3E, 0x124B, 1280, 720, 1920});
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(Logged("HMD Display Mode is Extend."));
  EXPECT_TRUE(Logged("Current HMD Display Size: 1280 x 720"));
  // The sum is zero only if not even a validation was tried.
  EXPECT_EQ(layer_.applies + layer_.validates + layer_.sizeSets, 0);
}

TEST_F(HmdDisplayConfigTest, ClonedPanelMovesRightOfTheDesktopAndIsResized) {
  layer_.Add(kDesktop);
  layer_.Add({0, true, 0xCC3E, 0x124B, 1920, 1080, 0});  // shares the desktop's source
  EXPECT_EQ(Run(), 2000);
  EXPECT_TRUE(Logged("HMD Display Mode is Clone."));
  EXPECT_TRUE(Logged("Set HMD Display Mode Extend."));
  EXPECT_TRUE(Logged("Redo InitHMDDisplayConfig because Display Config is changed."));
  ASSERT_EQ(layer_.paths_.size(), 2u);
  const DisplayConfigPath& hmd = layer_.paths_[1];
  // Source 0 stays with the desktop, so the panel has to get another one. Its x of 1920 is the
  // desktop's x of 0 plus its width of 1920, and the size drops from the cloned 1920 x 1080 to
  // 1280 x 720.
  EXPECT_EQ(hmd.sourceId, 1u);
  const DisplayConfigMode& m = layer_.modes_.at(hmd.sourceModeIndex);
  EXPECT_EQ(m.x, 1920);
  EXPECT_EQ(m.y, 0);
  EXPECT_EQ(m.width, 1280u);
  EXPECT_EQ(m.height, 720u);
  EXPECT_EQ(layer_.paths_[0].sourceId, 0u);
}

TEST_F(HmdDisplayConfigTest, WrongSizeIsSetThenWaits) {
  layer_.Add(kDesktop);
  // Already extended on its own source, so only the size differs from what is wanted and the
  // arrangement needs no change.
  layer_.Add({1, true, 0xCC3E, 0x124B, 1920, 1080, 1920});
  EXPECT_EQ(Run(), 2000);
  EXPECT_TRUE(Logged("Set HMD Display Size: 1280 x 720"));
  EXPECT_EQ(layer_.modes_[1].width, 1280u);
}

TEST_F(HmdDisplayConfigTest, IdentityRules) {
  // No target with EDID ids: both messages, nothing changed.
  layer_.Add({0, false, 0, 0, 1920, 1080, 0});
  layer_.Add({1, false, 0, 0, 1280, 720, 1920});
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(Logged("No targets provide EDID ids (edidIdsValid=0 for all)."));
  EXPECT_TRUE(Logged("manufacturerId+productCodeId cannot be used in this environment."));

  // Ids, but not the headset's (same maker, other product).
  layer_ = FakeLayer{};
  // Assigning a new FakeLayer empties the arrays and counters but keeps the address registered in
  // SetUp. The log is not emptied, so each part looks for a message that the earlier parts do not
  // produce.
  layer_.Add(kDesktop);
  layer_.Add({1, true, 0xCC3E, 0x124C, 1280, 720, 1920});
  Run();
  EXPECT_TRUE(Logged("Target not found by EDID ids."));
  EXPECT_EQ(layer_.sizeSets, 0);

  // Two identical panels: the first path is the headset's.
  layer_ = FakeLayer{};
  layer_.Add({0, true, 0xCC3E, 0x124B, 1920, 1080, 0});
  layer_.Add({1, true, 0xCC3E, 0x124B, 1280, 720, 1920});
  Run();
  // The second panel already has the right size, so choosing it would give no resize at all. The
  // single call, with the first mode going from 1920 to 1280, shows that the first path was taken.
  EXPECT_EQ(layer_.sizeSets, 1);
  EXPECT_EQ(layer_.modes_[0].width, 1280u);
  EXPECT_EQ(layer_.modes_[1].width, 1280u);
}

TEST_F(HmdDisplayConfigTest, ApplyFailingIsLoggedAndTheSizeStepStillRuns) {
  layer_.Add(kDesktop);
  layer_.Add({0, true, 0xCC3E, 0x124B, 1920, 1080, 0});
  layer_.applyError = 87;
  EXPECT_EQ(Run(), 2000);
  EXPECT_TRUE(Logged("SDC_VALIDATE failed.error = 87"));
  EXPECT_TRUE(Logged("ChangeDisplaySettingsEx failed. error = 87"));
  // A refused apply would still have been counted, so zero shows that the failed validation
  // stopped the sequence before it. The resize is tried all the same and fails with the same 87.
  EXPECT_EQ(layer_.applies, 0);
  EXPECT_GE(layer_.sizeSets, 1);
}

TEST_F(HmdDisplayConfigTest, DrmLayerFindsThePanelAndLeavesTheDesktop) {
  std::string root = orvel::test::MakeTempSubdir("sysfs");
  setenv("ORVEL_SYSFS_ROOT", root.c_str(), 1);
  orvel::sim::FakeSysfs sysfs(root);
  sysfs.AddDesktopMonitor();
  sysfs.AddHeadsetPanel();
  // Replaces the fake from SetUp with the default layer, which reads the tree under
  // ORVEL_SYSFS_ROOT.
  orvel::server::SetDisplayConfigLayer(nullptr);
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(Logged("HMD display found on card0-DP-1")) << Log();
  EXPECT_TRUE(Logged("the desktop is left as it is"));

  // A panel whose descriptor is cut short or fails its checksum gives no ids.
  std::vector<uint8_t> edid = orvel::sim::HeadsetPanelEdid();
  EXPECT_TRUE(IdentityFromEdid(edid).edidIdsValid);
  EXPECT_EQ(IdentityFromEdid(edid).edidManufactureId, 0xCC3E);
  EXPECT_EQ(IdentityFromEdid(edid).edidProductCodeId, 0x124B);
  std::vector<uint8_t> bad = edid;
  // Flipping one bit changes the byte sum by 1, so the block no longer adds up to 0 modulo 256.
  bad[20] ^= 0x01;
  EXPECT_FALSE(IdentityFromEdid(bad).edidIdsValid);
  bad = edid;
  // An EDID block starts with a zero byte, so this breaks the fixed header as well as the sum.
  bad[0] = 0x01;
  EXPECT_FALSE(IdentityFromEdid(bad).edidIdsValid);
  // An EDID base block is 128 bytes long, so 100 bytes end before the checksum byte.
  EXPECT_FALSE(
      IdentityFromEdid(std::vector<uint8_t>(edid.begin(), edid.begin() + 100)).edidIdsValid);
  unsetenv("ORVEL_SYSFS_ROOT");
}

}  // namespace
