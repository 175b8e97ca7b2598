// The button controller at 5 ms per pass on a double of the audio endpoint and colour camera.
#include "lumoralinkserver/button_controller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"

using orvel::bus::AtomicLoad;
using orvel::server::GetButtonState;
using orvel::server::HmdButtonContoller;

namespace {

// Stands in for the audio endpoint and the colour camera: state lives in plain members that tests
// set beforehand and read afterwards. The counters record accepted calls, so a test can tell one
// volume step from several that end at the same level.
class FakeButtonDevices final : public orvel::server::ButtonDevices {
 public:
  float GetVolume() override { return volume; }
  void SetVolume(float level) override {
    // Clamped to 0..1, so a step from 0.995 to 1.005 is stored as exactly 1.0.
    volume = level < 0.0f ? 0.0f : (level > 1.0f ? 1.0f : level);
    ++volumeSets;
  }
  bool IsRgbStreaming() override { return streaming; }
  bool SetRgbStreaming(bool on) override {
    if (on && !startWorks) return false;
    streaming = on;
    // The conditional yields the counter itself, not a copy, so the increment lands in starts or
    // stops. A stop is counted even when the stream was already off.
    ++(on ? starts : stops);
    return true;
  }
  void PlayButtonSound(int id) override { sounds.push_back(id); }
  float volume = 0.5f;
  bool streaming = false;
  bool startWorks = true;
  int volumeSets = 0, starts = 0, stops = 0;
  std::vector<int> sounds;
};

// Pass counts convert through this value: 200 passes are 1.0 s and 50 passes are 0.25 s.
constexpr float kDt = 0.005f;

class ButtonControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&record_, 0, sizeof(record_));
    record_.runState = kRunStateSteamVR;
    // The device pointer, button state, pending alert and busy flag are globals that outlive a
    // fixture, so each test must start by setting them again.
    orvel::server::SetButtonDevices(&dev_);
    orvel::server::ResetButtonState();
    orvel::server::pendingAlert.store(-1);
    std::lock_guard<std::mutex> lock(orvel::server::rgbMutex);
    orvel::server::rgbStreamBusy = false;
  }
  // The global pointer must be dropped before dev_ is destroyed with the fixture.
  void TearDown() override { orvel::server::SetButtonDevices(nullptr); }
  // Holds one combination of buttons for n passes. A release exists only as a later call with the
  // button false, so a test that needs one must add that pass.
  void Passes(int n, bool up, bool down, bool pass) {
    for (int i = 0; i < n; ++i) HmdButtonContoller(&record_, up, down, pass, kDt);
  }
  sShmOpenVRDriver record_;
  FakeButtonDevices dev_;
  orvel::platform::TestClock testClock_;
  // Must stay below testClock_: it is built from that clock, and reverse destruction ends the
  // override before the clock goes.
  orvel::platform::ScopedClock clock_{testClock_};
};

TEST_F(ButtonControllerTest, VolumeUpStepsThenRepeatsAfterOneSecond) {
  dev_.volume = 0.5f;
  Passes(1, true, false, false);
  EXPECT_NEAR(dev_.volume, 0.51f, 1e-6);
  EXPECT_EQ(dev_.sounds, std::vector<int>{104});
  Passes(199, true, false, false);  // held 1.0 s: no repeat yet
  EXPECT_EQ(dev_.volumeSets, 1);
  Passes(200, true, false, false);  // one more second: a step about every 0.1 s
  // One second at 0.1 s per step gives ten repeats. The margin of one either way absorbs rounding
  // in the summed float time, and the leading 1 is the step made on the press.
  EXPECT_GE(dev_.volumeSets, 1 + 9);
  EXPECT_LE(dev_.volumeSets, 1 + 11);
  Passes(1, false, false, false);  // release after a long hold: the step sound once more
  EXPECT_EQ(dev_.sounds, (std::vector<int>{104, 104}));
  EXPECT_FALSE(GetButtonState().upHeld);
}

TEST_F(ButtonControllerTest, VolumeUpReachingMaximumPlaysOnlyTheMaximumSound) {
  dev_.volume = 0.995f;
  // 1.5 s, well past the one-second delay, so a repeat at the top would show up in volumeSets.
  Passes(300, true, false, false);
  EXPECT_FLOAT_EQ(dev_.volume, 1.0f);
  EXPECT_EQ(dev_.volumeSets, 1);  // no repeat at the top
  Passes(1, false, false, false);
  EXPECT_EQ(dev_.sounds, std::vector<int>{105});
}

TEST_F(ButtonControllerTest, VolumeDownStepsAndRepeats) {
  dev_.volume = 0.5f;
  Passes(1, false, true, false);
  EXPECT_NEAR(dev_.volume, 0.49f, 1e-6);
  EXPECT_EQ(dev_.sounds, std::vector<int>{103});
  Passes(399, false, true, false);
  EXPECT_GE(dev_.volumeSets, 10);
  Passes(1, false, false, false);
  EXPECT_EQ(dev_.sounds, (std::vector<int>{103, 103}));
  // A short press makes no release sound.
  dev_.sounds.clear();
  // 50 ms is far below the repeat delay, so only the press sound is expected.
  Passes(10, false, true, false);
  Passes(1, false, false, false);
  EXPECT_EQ(dev_.sounds, std::vector<int>{103});
}

TEST_F(ButtonControllerTest, BothVolumeButtonsDoNothingNotEvenPassThrough) {
  Passes(1, false, false, false);  // unlock the pass-through counter
  // Half a second would be long enough for pass-through state 2 if the volume buttons were up.
  Passes(100, true, true, true);
  EXPECT_EQ(dev_.volumeSets, 0);
  EXPECT_TRUE(dev_.sounds.empty());
  EXPECT_EQ(dev_.starts, 0);
  EXPECT_EQ(GetButtonState().passThroughCounter, 0);
}

TEST_F(ButtonControllerTest, PassThroughPressLengths) {
  struct Case {
    int passes;      // pressed passes at 5 ms
    int stateHeld;   // pass-through state while still held
    int stateAfter;  // after release
  };
  // At 5 ms per pass, 15 ms is ignored, 20 to 245 ms gives state 1 on release, and 250 ms gives
  // state 2 while the button is still down.
  const std::vector<Case> cases = {
      {3, 0, 0}, {4, 0, 1}, {49, 0, 1}, {50, 2, 2}, {120, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passes);
    // Without this reset the state left by the previous case would turn the next press into a
    // switch-off.
    orvel::server::ResetButtonState();
    dev_.streaming = false;
    Passes(1, false, false, false);  // counter starts locked until a release
    Passes(c.passes, false, false, true);
    EXPECT_EQ(GetButtonState().passThroughState, c.stateHeld);
    Passes(1, false, false, false);
    EXPECT_EQ(GetButtonState().passThroughState, c.stateAfter);
    EXPECT_EQ(dev_.streaming, c.stateAfter != 0);
  }
  // On: the next press switches it off and locks the counter until release.
  Passes(1, false, false, true);
  EXPECT_EQ(GetButtonState().passThroughState, 0);
  EXPECT_EQ(GetButtonState().passThroughCounter, -1);
  EXPECT_FALSE(dev_.streaming);
  Passes(100, false, false, true);  // still held: nothing starts
  EXPECT_EQ(GetButtonState().passThroughState, 0);
}

TEST_F(ButtonControllerTest, PassThroughOnlyInSteamVrMode) {
  record_.runState = kRunStateMirror;
  Passes(1, false, false, false);
  Passes(60, false, false, true);
  Passes(1, false, false, false);
  EXPECT_EQ(dev_.starts, 0);
}

TEST_F(ButtonControllerTest, ThermalLevelFourStopsAndBlocksPassThrough) {
  Passes(1, false, false, false);
  Passes(10, false, false, true);
  Passes(1, false, false, false);
  ASSERT_TRUE(dev_.streaming);
  record_.thermalStatus = 0x00010004u;  // level 4 in the low byte
  Passes(1, false, false, false);
  EXPECT_FALSE(dev_.streaming);
  EXPECT_EQ(GetButtonState().passThroughState, 0);
  // Stopping a running stream because of heat is silent; the notification and alert 0 appear only
  // when a later press is refused.
  EXPECT_EQ(record_.hmdNotifyRequest, 0);
  EXPECT_EQ(orvel::server::pendingAlert.load(), -1);
  Passes(10, false, false, true);
  Passes(1, false, false, false);
  EXPECT_FALSE(dev_.streaming);
  EXPECT_EQ(AtomicLoad(record_.hmdNotifyRequest), 1);
  EXPECT_EQ(orvel::server::pendingAlert.load(), 0);
  record_.thermalStatus = 3;
  Passes(1, false, false, false);
  Passes(10, false, false, true);
  Passes(1, false, false, false);
  EXPECT_TRUE(dev_.streaming);
}

TEST_F(ButtonControllerTest, BusyColourCameraDelaysPassThrough) {
  {
    std::lock_guard<std::mutex> lock(orvel::server::rgbMutex);
    orvel::server::rgbStreamBusy = true;
  }
  int64_t start = testClock_.NowNs();
  EXPECT_FALSE(orvel::server::WaitRgbIdle());
  // The waiting passes on the test clock, so the difference is exact: 10 times 50 ms.
  EXPECT_EQ(testClock_.NowNs() - start, 500'000'000);  // ten looks, 50 ms apart

  // A released press is forgotten; a held one tries half pass-through again 50 passes later.
  Passes(1, false, false, false);
  Passes(10, false, false, true);
  Passes(1, false, false, false);
  EXPECT_EQ(dev_.starts, 0);
  EXPECT_EQ(GetButtonState().passThroughCounter, 0);
  // The first attempt falls on the 50th held pass and finds the camera busy. There is no release
  // before the next 50 passes, so the same hold must succeed once the flag is down.
  Passes(50, false, false, true);
  EXPECT_EQ(dev_.starts, 0);
  {
    std::lock_guard<std::mutex> lock(orvel::server::rgbMutex);
    orvel::server::rgbStreamBusy = false;
  }
  Passes(50, false, false, true);
  EXPECT_EQ(GetButtonState().passThroughState, 2);
  EXPECT_TRUE(orvel::server::WaitRgbIdle());
}

}  // namespace
