// The display core on the fake DRM tree and the test panel: EDID identity, target and mode
// choice, programs, failure paths with their lines, start/stop, the render and mitigation threads.
#include "sources/display/display_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/gfx/test_panel.h"
#include "sim/fake_edid.h"
#include "sim/fake_sysfs.h"
#include "tests/common/test_env.h"

namespace orvel {
namespace {
using driver::DisplayCall;
using driver::DisplayCore;
using driver::DisplayCoreEnvironment;

// Drives a DisplayCore through its whole life and checks both its getters and the lines it logs:
// StartDisplayCore chooses a target by EDID ids, InitDisplayCore then chooses a mode and creates
// the scan-out, and StopDisplayCore takes it all down again. A test adjusts a
// DisplayCoreEnvironment first (target list, program texts, injected failures, windows, clock) and
// then builds the core from it. The fixture shares one log, one fake sysfs root named by an
// environment variable and the process-wide TestPanel, so these must be in place before a core
// starts. Lines can arrive while a test reads them, hence the lock around the log.
class LogLines {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(s);
  }
  // Returns a copy taken under the lock. Has, Count and HasPrefix search that copy, so they never
  // lock the non-recursive mutex a second time and never hold it while comparing strings.
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool Has(const std::string& s) const {
    auto all = All();
    return std::find(all.begin(), all.end(), s) != all.end();
  }
  int Count(const std::string& s) const {
    auto all = All();
    return int(std::count(all.begin(), all.end(), s));
  }
  // With a start position of 0, rfind can match only at the very beginning of the line. This
  // serves lines whose tail varies, such as a compile failure followed by its message.
  bool HasPrefix(const std::string& p) const {
    for (auto& l : All())
      if (l.rfind(p, 0) == 0) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Builds a target by hand for the tests that replace the target list. The bytes are moved into
// t.edid first and parsed from there, because the parameter is empty afterwards. Bytes that do not
// parse leave the mode list empty.
platform::DisplayTarget Target(const std::string& name, std::vector<uint8_t> edid,
                               bool connected = true) {
  platform::DisplayTarget t;
  t.connector = name;
  t.cardIndex = 0;
  t.connected = connected;
  t.edid = std::move(edid);
  t.edidInfo = platform::ParseEdid(t.edid);
  if (t.edidInfo) t.modes = platform::ModesFromEdid(*t.edidInfo);
  return t;
}

// Both ids are the little-endian readings, 0xCC3E and 0x124B, so the panel matches them in the
// LE/LE column of the match line.
constexpr int32_t kVid = sim::kPanelVendorId, kPid = sim::kPanelProductId;

class DisplayCoreTest : public ::testing::Test {
 protected:
  // The variable has to be set before a core lists its targets, or the list would not come from
  // this tree. In stepped mode the blanks come from StepVBlank calls, which lets a test decide
  // when the render thread advances.
  void SetUp() override {
    root_ = test::MakeTempSubdir("sysfs");
    fake_ = std::make_unique<sim::FakeSysfs>(root_);
    fake_->AddDesktopMonitor();
    fake_->AddHeadsetPanel();
    setenv("ORVEL_SYSFS_ROOT", root_.c_str(), 1);
    gfx::TestPanel::Get().Enable(gfx::TestPanel::VBlankMode::kStepped);
  }
  // The variable and the panel are process-wide, so both are undone here to keep one test's
  // display from reaching the next.
  void TearDown() override {
    unsetenv("ORVEL_SYSFS_ROOT");
    gfx::TestPanel::Get().Disable();
  }
  // The callback keeps a pointer to the fixture and may be called from the core's threads. Cores
  // are therefore locals of the test bodies, destroyed before log_ is.
  DisplayCoreEnvironment Env() {
    DisplayCoreEnvironment env;
    env.log = [this](const std::string& s) { log_.Add(s); };
    return env;
  }
  // By default the old and new id pairs are equal and both fit the fake panel. Tests about the
  // order of the pairs pass different ones.
  static void Start(DisplayCore& core, float hz = 90.0f, int32_t vidOld = kVid,
                    int32_t pidOld = kPid, int32_t vidNew = kVid, int32_t pidNew = kPid) {
    core.StartDisplayCore(0, 0, 2880, 1600, hz, vidOld, pidOld, vidNew, pidNew);
  }
  std::string root_;
  std::unique_ptr<sim::FakeSysfs> fake_;
  LogLines log_;
};

TEST_F(DisplayCoreTest, MatchEdidIdsReadingsAndLines) {
  DisplayCore core(Env());
  // Twelve bytes are just enough to reach the ids at offsets 8 to 11. The rest stays zero, which
  // shows that matching looks at the ids and not at the EDID header.
  std::vector<uint8_t> edid(12, 0);
  edid[8] = 0x3E;
  edid[9] = 0xCC;
  edid[10] = 0x4B;
  edid[11] = 0x12;
  EXPECT_TRUE(core.MatchEdidIds(edid.data(), edid.size(), 0x3ECC, 0x124B));
  EXPECT_EQ(log_.All(),
            (std::vector<std::string>{
                "DisplayCore: EDID raw bytes [8-11]: 3E CC 4B 12",
                "DisplayCore: EDID VID(BE)=0x3ECC VID(LE)=0xCC3E PID(LE)=0x124B "
                "PID(BE)=0x4B12",
                "DisplayCore: Comparing with target VID=0x3ECC (16076) PID=0x124B (4683)",
                "DisplayCore: Match results - BE/LE=1 LE/LE=0 BE/BE=0 LE/BE=0"}));
  log_.Clear();
  // The same bytes read the other way round: CC3E is the vendor in little-endian and 4B12 the
  // product in big-endian, so only LE/BE matches.
  EXPECT_TRUE(core.MatchEdidIds(edid.data(), edid.size(), 0xCC3E, 0x4B12));
  EXPECT_TRUE(log_.Has("DisplayCore: Match results - BE/LE=0 LE/LE=0 BE/BE=0 LE/BE=1"));
  EXPECT_TRUE(core.MatchEdidIds(edid.data(), edid.size(), kVid, kPid));
  EXPECT_TRUE(log_.Has("DisplayCore: Match results - BE/LE=0 LE/LE=1 BE/BE=0 LE/BE=0"));
  // The product id fits here but the vendor id does not: half a pair is no match.
  EXPECT_FALSE(core.MatchEdidIds(edid.data(), edid.size(), 0x1234, 0x124B));
  log_.Clear();
  // The size is checked before any byte is read, so a short buffer gives this single line and no
  // raw bytes or comparison.
  EXPECT_FALSE(core.MatchEdidIds(edid.data(), 8, 0x3ECC, 0x124B));
  EXPECT_EQ(log_.All(), std::vector<std::string>{"DisplayCore: EDID buffer too small (8 bytes)"});
}

TEST_F(DisplayCoreTest, StartsOnTheFakeTreeAndPicksNinetyHertz) {
  DisplayCore core(Env());
  Start(core);
  ASSERT_TRUE(core.Ready());
  // Starting only leaves the initialisation pending. The device, notices and threads exist from
  // here on, but HasScanout stays false until InitDisplayCore has run.
  EXPECT_TRUE(core.InitPending());
  EXPECT_TRUE(core.Running());
  EXPECT_TRUE(core.MpoRunning());
  ASSERT_TRUE(core.Target());
  EXPECT_EQ(core.Target()->connector, "card0-DP-1");
  EXPECT_TRUE(log_.Has("DisplayCore: winrt::init_apartment succeeded"));
  EXPECT_TRUE(log_.Has("DisplayCore: Shader compile OK"));
  EXPECT_TRUE(log_.Has("DisplayCore: MPO mitigation thread started (WS_EX_LAYERED approach)"));
  EXPECT_TRUE(core.ThermalNotice(0).Present() && core.ThermalNotice(1).Present());
  EXPECT_EQ(core.BatteryNotice(1).width, 800u);
  EXPECT_NE(core.TextureMapMutex(), nullptr);
  EXPECT_FALSE(core.HasScanout());

  EXPECT_TRUE(core.TakeInitPending());
  core.InitDisplayCore();
  EXPECT_TRUE(log_.Has("DisplayCore: Mode set - 2880x1600"));
  EXPECT_TRUE(log_.Has("DisplayCore: InitDisplayCore completed successfully"));
  ASSERT_TRUE(core.HasScanout());
  // The rate is a fraction, so it is compared by multiplying with the denominator. This tells
  // exactly 90 Hz from the neighbouring 89.9 and 90.1 Hz without rounding.
  EXPECT_EQ(core.Mode().rateNumerator, 90 * core.Mode().rateDenominator);
  EXPECT_EQ(core.WindowWidth(), 2880.0f);
  EXPECT_EQ(gfx::TestPanel::Get().Width(), 2880u);
  for (int i = 0; i < DisplayCore::kSurfaceCount; ++i) {
    EXPECT_NE(core.Surface(i).renderTarget, 0u);
    EXPECT_NE(core.Surface(i).depthRenderTarget, 0u);
  }
  EXPECT_NE(core.PresentFence(), nullptr);
  EXPECT_NE(core.CameraTexture(), nullptr);
  core.StopDisplayCore();
  EXPECT_FALSE(core.Ready());
  EXPECT_FALSE(core.InitPending());
  EXPECT_FALSE(core.HasScanout());
  EXPECT_EQ(core.TextureMapMutex(), nullptr);
  EXPECT_EQ(core.DisplayDevice(), nullptr);
  EXPECT_TRUE(log_.Has("OrvelHMDLOG RenderThread finished."));
  core.StopDisplayCore();  // again: nothing left to release
}

TEST_F(DisplayCoreTest, TargetChoiceFirstMatchOldPairFirstNoMatchSilent) {
  const std::vector<uint8_t> panel = sim::HeadsetPanelEdid();
  // The old pair matches nothing; the new pair matches both panels: the first one wins, and on
  // it the old pair is compared before the new one. A connector without monitor is skipped.
  auto env = Env();
  env.listTargets = [&] {
    return std::vector<platform::DisplayTarget>{
        Target("card0-DP-0", panel, false), Target("card0-HDMI-A-1", sim::DesktopMonitorEdid()),
        Target("card0-DP-1", panel), Target("card0-DP-2", panel)};
  };
  {
    DisplayCore core(env);
    Start(core, 90, 0x1111, 0x2222, kVid, kPid);
    ASSERT_TRUE(core.Ready());
    EXPECT_EQ(core.Target()->connector, "card0-DP-1");
    const auto lines = log_.All();
    std::vector<std::string> compares;
    for (auto& l : lines)
      if (l.rfind("DisplayCore: Comparing", 0) == 0) compares.push_back(l);
    // Four comparisons also mean that the connector without a monitor was never compared and that
    // the search ended at DP-1, before DP-2.
    ASSERT_EQ(compares.size(), 4u);  // desktop: old, new; panel: old, new
    EXPECT_EQ(compares[2],
              "DisplayCore: Comparing with target VID=0x1111 (4369) PID=0x2222 (8738)");
    EXPECT_EQ(compares[3],
              "DisplayCore: Comparing with target VID=0xCC3E (52286) PID=0x124B (4683)");
  }
  log_.Clear();
  DisplayCore core(env);
  Start(core, 90, 0x1111, 0x2222, 0x3333, 0x4444);
  EXPECT_FALSE(core.Ready());
  EXPECT_FALSE(core.Running());
  // A start without a match must not log an error of its own: each line has to be the apartment
  // line or one of the matching lines.
  for (auto& l : log_.All()) {
    const bool apartment = l == "DisplayCore: winrt::init_apartment succeeded";
    const bool match = l.rfind("DisplayCore: EDID ", 0) == 0 ||
                       l.rfind("DisplayCore: Comparing", 0) == 0 ||
                       l.rfind("DisplayCore: Match results", 0) == 0;
    EXPECT_TRUE(apartment || match) << l;
  }
}

TEST_F(DisplayCoreTest, ModeChoiceNearestRateFirstOnTies) {
  struct Case {
    std::vector<sim::FakeTiming> timings;
    uint64_t wantNumTimes, wantDenTimes;  // rate = wantNumTimes / wantDenTimes
  };
  // Totals 3200 x 1625: clock 52 r gives r/10 Hz. 3003 x 1650 at 44550: 90000/1001 Hz.
  const sim::FakeTiming hz899{52 * 899, 2880, 320, 1600, 25}, hz901{52 * 901, 2880, 320, 1600, 25};
  const sim::FakeTiming ntsc{44550, 2880, 123, 1600, 50};
  // 89.9 and 90.1 Hz are both 0.1 away from the wanted 90, so the one listed first wins, which the
  // swapped second case confirms. 90000/1001 is about 89.91 Hz, only 0.09 away, so it wins
  // although it comes last.
  const std::vector<Case> cases = {
      {{hz899, hz901}, 899, 10}, {{hz901, hz899}, 901, 10}, {{hz899, hz901, ntsc}, 90000, 1001}};
  for (const Case& c : cases) {
    auto env = Env();
    const auto edid = sim::MakeEdid("OVL", 0x124B, c.timings, "T");
    env.listTargets = [&] {
      return std::vector<platform::DisplayTarget>{Target("card0-DP-1", edid)};
    };
    DisplayCore core(env);
    Start(core);
    ASSERT_TRUE(core.Ready());
    core.InitDisplayCore();
    ASSERT_TRUE(core.HasScanout());
    // Cross-multiplied so that the fractions compare exactly even if the core does not reduce them
    // to the same terms.
    EXPECT_EQ(core.Mode().rateNumerator * c.wantDenTimes,
              c.wantNumTimes * core.Mode().rateDenominator);
  }
}

TEST_F(DisplayCoreTest, BrokenProgramTextStopsTheStart) {
  struct Case {
    int which;  // 0 distortion VS, 1 distortion PS, 2 PS_RGBCam, 3 layer, 4 time warp, 5 notice
    const char* linePrefix;
  };
  const Case cases[] = {{0, "DisplayCore: VS compile FAILED: "},
                        {1, "DisplayCore: PS compile FAILED: "},
                        {2, "DisplayCore: PS_RGBCam compile FAILED: "},
                        {3, nullptr},
                        {4, nullptr},
                        {5, nullptr}};
  for (const Case& c : cases) {
    log_.Clear();
    auto env = Env();
    driver::ProgramSources src = driver::DefaultProgramSources();
    // Entries 0 and 1 point to the same text because one source holds both distortion stages. The
    // kind of damage done below decides which stage fails.
    std::string* texts[] = {&src.eyeDistortion,  &src.eyeDistortion, &src.rgbCam,
                            &src.compositeLayer, &src.atw,           &src.notice};
    // A reference, so the edits land in src itself. The copy into env.programs must come after
    // them, and before the core is built.
    std::string& t = *texts[c.which];
    // The vertex stage is broken by an unknown name. 28 is the exact length of the statement
    // searched for, so the replacement leaves the text around it untouched.
    if (c.which == 0) {
      t.replace(t.find("gl_Position = inPos * SHIFT;"), 28, "gl_Position = inPos * SHIFTT;");
    } else {
      // For the other programs the syntax error goes before the first main() after the stage
      // marker, so that it falls in the pixel part. A text with neither marker would make insert
      // throw instead of testing anything.
      const size_t ps =
          t.find("#else") != std::string::npos ? t.find("#else") : t.find("#ifdef PS");
      t.insert(t.find("void main()", ps), "float broken(}\n");
    }
    env.programs = src;
    DisplayCore core(env);
    Start(core);
    EXPECT_FALSE(core.Ready()) << c.which;
    EXPECT_FALSE(core.Running());
    EXPECT_EQ(core.DisplayDevice(), nullptr);
    int failures = 0;
    for (auto& l : log_.All())
      if (l.find("compile FAILED") != std::string::npos) ++failures;
    // The layer, time warp and notice programs stop the start just the same, but without a
    // "compile FAILED" line. For the first three exactly one such line is allowed, so the start
    // ends at the first failure.
    if (c.linePrefix) {
      EXPECT_TRUE(log_.HasPrefix(c.linePrefix)) << c.which;
      EXPECT_EQ(failures, 1);
    } else {
      EXPECT_EQ(failures, 0) << c.which;
    }
  }
}

TEST_F(DisplayCoreTest, InjectedFailuresLogTheirLines) {
  struct Case {
    DisplayCall call;
    // Picks one call among several of the same kind, such as surface 2 in the render target case;
    // -1 is used where no single instance is meant.
    int index;
    bool startFails;
    const char* line;  // expected line (nullptr: none of its own)
  };
  // The value does not fit a positive int32_t, so the cast keeps its bit pattern as a negative
  // number. The log prints the same pattern again as 0x887A0001.
  const gfx::HRESULT hr = int32_t(0x887A0001u);
  const Case cases[] = {
      {DisplayCall::kInitApartment, -1, false,
       "DisplayCore: winrt::init_apartment failed (HRESULT 0x887A0001) - continuing anyway"},
      {DisplayCall::kDisplayManagerCreate, -1, true,
       "DisplayCore: DisplayManager::Create FAILED - HRESULT 0x887A0001"},
      {DisplayCall::kAdapter, -1, true,
       "DisplayCore: Adapter of the display target not found - HRESULT 0x887A0001"},
      {DisplayCall::kCreateDevice, 1, true, nullptr},
      {DisplayCall::kAcquireTargets, -1, false,
       "DisplayCore: InitDisplayCore failed - HRESULT 0x887A0001"},
      {DisplayCall::kTryApply, -1, false,
       "DisplayCore: InitDisplayCore failed - HRESULT 0x887A0001"},
      {DisplayCall::kCreateTaskPool, -1, false,
       "DisplayCore: InitDisplayCore failed - HRESULT 0x887A0001"},
      {DisplayCall::kCreatePrimary, 1, false,
       "DisplayCore: InitDisplayCore failed - HRESULT 0x887A0001"},
      {DisplayCall::kCreateRtv, 2, false,
       "DisplayCore: Failed to create RTV for surface 2, hr=0x887A0001"},
      {DisplayCall::kCreateDepth, 0, false,
       "DisplayCore: Failed to create depth buffer for surface 0"},
      {DisplayCall::kCreateDsv, 1, false, "DisplayCore: Failed to create DSV for surface 1"},
      {DisplayCall::kCreateFence, -1, false,
       "DisplayCore: InitDisplayCore failed - HRESULT 0x887A0001"},
      {DisplayCall::kCreateCameraTexture, -1, false,
       "DisplayCore: InitDisplayCore failed - HRESULT 0x887A0001"},
  };
  // The cases fall into three groups. A failed apartment is only logged, a failed manager, adapter
  // or device stops the start, and the rest fail later in InitDisplayCore, which leaves the core
  // Ready but without a scan-out.
  for (const Case& c : cases) {
    log_.Clear();
    auto env = Env();
    env.failures.push_back({c.call, c.index, hr});
    DisplayCore core(env);
    Start(core);
    EXPECT_EQ(core.Ready(), !c.startFails) << int(c.call);
    if (!c.startFails) {
      core.InitDisplayCore();
      // Only a complete initialisation gives Present and the render thread a scan-out.
      EXPECT_EQ(core.HasScanout(), c.call == DisplayCall::kInitApartment) << int(c.call);
    }
    if (c.line) {
      EXPECT_TRUE(log_.Has(c.line)) << c.line;
    }
    // Stopping has to work from each of these half-built states, including after a start that
    // failed.
    core.StopDisplayCore();
    EXPECT_FALSE(core.Ready());
  }
}

TEST_F(DisplayCoreTest, NoScanoutWithoutTheTestPanelAndNoModeWithoutTimings) {
  // Takes back what SetUp enabled. The target still matches by its EDID, so the start succeeds and
  // only the initialisation finds nothing to scan out to.
  gfx::TestPanel::Get().Disable();
  {
    DisplayCore core(Env());
    Start(core);
    ASSERT_TRUE(core.Ready());
    core.InitDisplayCore();
    EXPECT_FALSE(core.HasScanout());
    EXPECT_TRUE(log_.Has("DisplayCore: InitDisplayCore failed - HRESULT 0x887A0022"));
  }
  // The panel returns so that the next failure can come only from the missing mode.
  gfx::TestPanel::Get().Enable(gfx::TestPanel::VBlankMode::kStepped);
  auto env = Env();
  // The ids are the panel's own, so the start finds its target, but a pixel clock of 0 gives no
  // usable refresh rate.
  const auto edid = sim::MakeEdid("OVL", 0x124B, {{0, 2880, 320, 1600, 25}}, "T");
  env.listTargets = [&] {
    return std::vector<platform::DisplayTarget>{Target("card0-DP-1", edid)};
  };
  DisplayCore core(env);
  Start(core);
  ASSERT_TRUE(core.Ready());
  core.InitDisplayCore();
  EXPECT_TRUE(log_.Has("DisplayCore: Failed to find a valid display mode"));
  EXPECT_FALSE(core.HasScanout());
  // This core was never started, so it has no target. InitDisplayCore has to log that and return
  // instead of using one.
  DisplayCore none(Env());
  none.InitDisplayCore();
  EXPECT_TRUE(log_.Has("DisplayCore: No target available for InitDisplayCore"));
}

TEST_F(DisplayCoreTest, CorruptNoticeImageLeavesItAbsentAndTheStartGoesOn) {
  auto env = Env();
  // The data starts like a PNG and then turns to junk, so it gets as far as the decoder and fails
  // there.
  env.batteryNoticePng = std::vector<uint8_t>{0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5, 6, 7, 8};
  DisplayCore core(env);
  Start(core);
  ASSERT_TRUE(core.Ready());
  // One image serves both battery notices, so both are absent, while the thermal notices, decoded
  // from their own data, are unaffected.
  EXPECT_FALSE(core.BatteryNotice(0).Present());
  EXPECT_FALSE(core.BatteryNotice(1).Present());
  EXPECT_TRUE(core.ThermalNotice(0).Present());
  EXPECT_TRUE(log_.HasPrefix("DisplayCore: DecodeEmbeddedImage failed - "));
  driver::NoticeImage img;
  // Null data of size 0 is refused with a result code and leaves the image absent. The call needs
  // a device, hence the started core.
  EXPECT_EQ(core.DecodeEmbeddedImage(&img, *core.DisplayDevice(), nullptr, 0),
            DisplayCore::kBadImage);
  EXPECT_FALSE(img.Present());
}

TEST_F(DisplayCoreTest, StartStopStartHoldsOneMutexAndLeavesNothingBehind) {
  DisplayCore core(Env());
  // Repeating the cycle shows that a stop leaves the core reusable. Round 1 also starts over a
  // core that is already initialised, so a live scan-out has to be torn down by the start itself.
  for (int round = 0; round < 3; ++round) {
    Start(core);
    ASSERT_TRUE(core.Ready()) << round;
    platform::NamedMutex* m = core.TextureMapMutex();
    ASSERT_NE(m, nullptr);
    // The lock can be taken from the test's thread, so a freshly started core is not holding the
    // mutex. It is given back before the core goes on.
    ASSERT_TRUE(platform::NamedMutex::Acquired(m->Lock(1000)));
    m->Unlock();
    core.InitDisplayCore();
    EXPECT_TRUE(core.HasScanout());
    if (round == 1) Start(core);  // a start over a running core stops it first
    core.StopDisplayCore();
    EXPECT_FALSE(core.Ready());
    EXPECT_FALSE(core.Running());
  }
}

// A core whose render thread always has a frame, scans out the surface and counts refreshes.
class FramingCore : public DisplayCore {
 public:
  using DisplayCore::DisplayCore;
  // The render thread calls the virtual functions below and writes the members of this class. It
  // has to be stopped here, because by the time the base destructor runs, both the overrides and
  // these members are gone.
  ~FramingCore() override { StopDisplayCore(); }
  std::atomic<int> refreshes{0};
  std::vector<int> order;  // surface indices, written by the render thread only

 protected:
  bool FrameAvailable() const override { return true; }
  void DrawRefresh(int s) override {
    {
      gfx::DeviceScope scope(*DisplayDevice());
      glBindFramebuffer(GL_FRAMEBUFFER, Surface(s).renderTarget);
      const float c[4] = {0.5f, 0, 0, 1};
      glClearBufferfv(GL_COLOR, 0, c);
      gfx::TestPanel::Get().Scanout(*DisplayDevice(), s);
    }
    // Only the first eight indices are kept, so a long run does not grow the vector. It has no
    // lock, and so may be read only once StopDisplayCore has ended the render thread.
    if (order.size() < 8) order.push_back(s);
    ++refreshes;
  }
};

TEST_F(DisplayCoreTest, RenderThreadPacedByBlanksStopsWithoutThem) {
  std::atomic<int> vsyncs{0};
  auto env = Env();
  env.vsyncEvent = [&] { ++vsyncs; };
  FramingCore core(env);
  Start(core);
  ASSERT_TRUE(core.Ready());
  core.InitDisplayCore();
  ASSERT_TRUE(core.HasScanout());
  gfx::TestPanel& panel = gfx::TestPanel::Get();
  // The blank is stepped inside the polled condition, so each poll lets the render thread go on by
  // a refresh. Once four have been reported, the stepping ends with the wait.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        panel.StepVBlank();
        return vsyncs.load() >= 4;
      },
      20000));
  // Nobody steps any more: every wait runs out after its bound and the stop still returns.
  std::vector<uint8_t> px;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(panel.LastScanout(&px, &w, &h));
  EXPECT_EQ(w, 2880u);
  // The clear wrote a linear 0.5 into red. Encoded as sRGB that is about 0.735, and 0.735 x 255
  // rounds to 188; a linear surface would hold about 128.
  EXPECT_EQ(px[0], 188);  // sRGB surface
  core.StopDisplayCore();
  EXPECT_GE(core.refreshes.load(), 4);
  ASSERT_GE(core.order.size(), 4u);
  // The surfaces are used in turn from the first one: 0, 1, 2, 0.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(core.order[i], int(i % 3));
}

// A window list of the test's making.
class FakeWindows : public driver::WindowList {
 public:
  struct Window {
    bool visible;
    uint32_t pid;
    std::optional<std::string> path;  // nullopt: the process cannot be opened
    uint32_t style = 0;
    int layeredCalls = 0;
    uint8_t alpha = 0;
  };
  std::map<driver::WindowHandle, Window> windows;
  std::atomic<int> passes{0};
  std::mutex mu;

  // The handles are copied under the lock and visited without it, because visit calls back into
  // the functions below, which take the same mutex and would deadlock. The pass is counted after
  // the last visit, so a count of 2 means two finished passes.
  void EnumWindows(const std::function<bool(driver::WindowHandle)>& visit) override {
    std::vector<driver::WindowHandle> handles;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [h, w] : windows) handles.push_back(h);
    }
    for (auto h : handles)
      if (!visit(h)) break;
    ++passes;
  }
  bool IsWindowVisible(driver::WindowHandle h) override {
    std::lock_guard<std::mutex> lock(mu);
    return windows[h].visible;
  }
  uint32_t GetWindowProcessId(driver::WindowHandle h) override {
    std::lock_guard<std::mutex> lock(mu);
    return windows[h].pid;
  }
  // Looks the path up by process id, since the caller has no window handle here. An unknown
  // process and one that cannot be opened both give nullopt.
  std::optional<std::string> QueryFullProcessImageName(uint32_t pid) override {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [h, w] : windows)
      if (w.pid == pid) return w.path;
    return std::nullopt;
  }
  uint32_t GetExStyle(driver::WindowHandle h) override {
    std::lock_guard<std::mutex> lock(mu);
    return windows[h].style;
  }
  void SetExStyle(driver::WindowHandle h, uint32_t s) override {
    std::lock_guard<std::mutex> lock(mu);
    windows[h].style = s;
  }
  bool SetLayeredWindowAttributes(driver::WindowHandle h, uint32_t, uint8_t alpha,
                                  uint32_t flags) override {
    std::lock_guard<std::mutex> lock(mu);
    windows[h].layeredCalls++;
    // The alpha is recorded only when the flags are exactly kLwaAlpha. The later check for 254
    // thus covers the flags too.
    windows[h].alpha = flags == driver::kLwaAlpha ? alpha : 0;
    return true;
  }
};

TEST_F(DisplayCoreTest, MpoMitigationRules) {
  auto windows = std::make_shared<FakeWindows>();
  const std::string player = "C:\\Steam\\bin\\SteamVR_Media_Player.exe";
  // Only windows 1 and 6 qualify; each of the others breaks one condition. Window 6 is layered
  // already, and the mixed case of the path shows that the name is compared without regard to
  // case.
  windows->windows = {{1, {true, 10, player, 0x10}},
                      {2, {false, 11, player}},       // invisible
                      {3, {true, 0, player}},         // no process id
                      {4, {true, 12, std::nullopt}},  // process not opened
                      {5, {true, 13, std::string("C:\\other.exe")}},
                      {6, {true, 14, player, driver::kWsExLayered | 0x4}}};
  platform::TestClock clock;
  auto env = Env();
  env.windows = windows;
  env.clock = &clock;
  DisplayCore core(env);
  Start(core);
  ASSERT_TRUE(core.Ready());
  ASSERT_TRUE(test::WaitFor([&] { return windows->passes.load() >= 2; }, 20000));
  // The mitigation thread is ended first, so the styles and counts read below no longer change.
  core.StopDisplayCore();
  EXPECT_FALSE(core.MpoRunning());
  std::lock_guard<std::mutex> lock(windows->mu);
  // The layered bit is added to the window's own 0x10 and does not replace it. Window 6 had the
  // bit already and keeps its style as it was.
  EXPECT_EQ(windows->windows[1].style, 0x10u | driver::kWsExLayered);
  EXPECT_EQ(windows->windows[1].alpha, 254);
  EXPECT_GE(windows->windows[1].layeredCalls, 2);  // every pass
  EXPECT_EQ(windows->windows[6].style, driver::kWsExLayered | 0x4);
  EXPECT_EQ(windows->windows[6].alpha, 254);
  for (driver::WindowHandle h : {2, 3, 4, 5}) EXPECT_EQ(windows->windows[h].layeredCalls, 0) << h;
  // Two windows in at least two passes give at least 2 x 2 = 4 lines, so the line is logged on
  // each pass and not just on the first.
  EXPECT_GE(log_.Count("DisplayCore: MPO mitigation: WS_EX_LAYERED alpha=254 applied to "
                       "steamvr_media_player (visible, operable, MPO disabled)"),
            4);
}

}  // namespace
}  // namespace orvel
