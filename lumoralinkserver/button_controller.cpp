// Volume and pass-through buttons.
#include "lumoralinkserver/button_controller.h"

#include <bit>
#include <cstdint>

#include "camera/camera_api.h"
#include "device_api.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/sound_engine.h"
#include "platform/clock.h"

using orvel::bus::AtomicExchange;
using orvel::bus::AtomicLoad;

namespace orvel::server {

std::mutex rgbMutex;
bool rgbStreamBusy = false;
std::atomic<int> pendingAlert{-1};

namespace {

class RuntimeButtonDevices final : public ButtonDevices {
 public:
  float GetVolume() override { return olAudioGetVolume(); }
  void SetVolume(float level) override { olAudioSetVolume(level); }
  bool IsRgbStreaming() override { return bxRGBGetIsVideoTransfer() == 1; }
  bool SetRgbStreaming(bool on) override { return bxRGBVideoTransfer(on ? 1 : 0); }
  void PlayButtonSound(int id) override { ButtonSoundEngine().PlayButtonSound(id); }
};

RuntimeButtonDevices gRuntimeDevices;
// Null selects gRuntimeDevices. The pointer is not owned, so an installed object must outlive its
// use by the button thread.
std::atomic<ButtonDevices*> gDevices{nullptr};
std::mutex gStateMutex;  // the VR thread writes, other threads take copies
ButtonState gState;

ButtonDevices& Devices() {
  ButtonDevices* d = gDevices.load();
  return d ? *d : gRuntimeDevices;
}

// One volume step, the single-precision value just above 0.01.
const float kVolumeStep = std::bit_cast<float>(uint32_t{0x3C23D70B});
constexpr int kSoundDown = 103;
constexpr int kSoundUp = 104;
constexpr int kSoundMax = 105;
constexpr uint32_t kThermalPassThroughLimit = 4;
constexpr int kHalfPassThroughPasses = 50;
constexpr int kFullPassThroughMinPasses = 4;

// A press steps the volume once at the first pass. After one second held, it steps again about
// every 0.1 s, timed by adding up dt.
void VolumeUp(ButtonState& s, ButtonDevices& d, bool pressed, float dt) {
  if (!pressed) {
    // Ends a long press with a sound, unless the maximum was reached, which had its own sound
    // already.
    if (s.upHeldTime >= 1.0f && !s.upMaxReached) d.PlayButtonSound(kSoundUp);
    s.upHeldTime = s.upRepeatTime = 0.0f;
    s.upHeld = s.upMaxReached = false;
    return;
  }
  if (!s.upHeld) {
    float volume = d.GetVolume();
    SERVER_LOG_INFO("Button Audio Volume UP %f.", volume);
    d.SetVolume(volume + kVolumeStep);
    // The level is read back because the endpoint clamps it: from 0.995 the step asks for about
    // 1.005, 1.0 is read, and the maximum sound plays.
    if (d.GetVolume() >= 1.0f) {
      s.upMaxReached = true;
      d.PlayButtonSound(kSoundMax);
    } else {
      d.PlayButtonSound(kSoundUp);
    }
  } else {
    float volume = d.GetVolume();
    // The repeat time also runs during the first second, so the first repeat comes as soon as that
    // second is over, not 0.1 s later.
    if (volume < 1.0f && s.upHeldTime >= 1.0f && s.upRepeatTime >= 0.1f) {
      SERVER_LOG_INFO("Button Audio Volume UP (continue press).");
      d.SetVolume(volume + kVolumeStep);
      if (d.GetVolume() >= 1.0f) {
        s.upMaxReached = true;
        d.PlayButtonSound(kSoundMax);
      }
      s.upRepeatTime = 0.0f;
    }
  }
  s.upHeldTime += dt;
  s.upRepeatTime += dt;
  s.upHeld = true;
}

// Same timing as VolumeUp, but without a limit flag or limit sound, so releasing a long press
// plays the down sound even at volume zero.
void VolumeDown(ButtonState& s, ButtonDevices& d, bool pressed, float dt) {
  if (!pressed) {
    if (s.downHeldTime >= 1.0f) d.PlayButtonSound(kSoundDown);
    s.downHeldTime = s.downRepeatTime = 0.0f;
    s.downHeld = false;
    return;
  }
  if (!s.downHeld) {
    float volume = d.GetVolume();
    SERVER_LOG_INFO("Button Audio Volume DOWN. %f", volume);
    d.SetVolume(volume - kVolumeStep);
    d.PlayButtonSound(kSoundDown);
  } else {
    float volume = d.GetVolume();
    if (volume > 0.0f && s.downHeldTime >= 1.0f && s.downRepeatTime >= 0.1f) {
      d.SetVolume(volume - kVolumeStep);
      s.downRepeatTime = 0.0f;
    }
  }
  s.downHeldTime += dt;
  s.downRepeatTime += dt;
  s.downHeld = true;
}

// A short press starts full mode on release, a hold of 50 passes starts half mode, and in either
// mode the next new press stops the stream. At 5 ms per pass, 50 passes are about 250 ms.
void PassThrough(ButtonState& s, ButtonDevices& d, sShmOpenVRDriver* record, bool pressed) {
  if (AtomicLoad(record->runState) != kRunStateSteamVR) return;
  // Only the low byte is compared, so a status of 0x0104 counts as 4 and reaches the limit.
  uint32_t thermal = AtomicLoad(record->thermalStatus) & 0xFFu;
  if (thermal >= kThermalPassThroughLimit) {
    if (d.IsRgbStreaming()) d.SetRgbStreaming(false);
    s.passThroughState = 0;
    // Locks the button, so one held while the headset cools does nothing until it is released
    // once.
    s.passThroughCounter = -1;
    if (pressed) {
      AtomicExchange(record->hmdNotifyRequest, uint8_t(1));
      pendingAlert.store(0);
    }
    return;
  }
  if (s.passThroughState == 1 || s.passThroughState == 2) {
    // The press that started half mode is still down at first, with the counter at 50. Only a
    // release sets it to 0, so that same press cannot stop the stream again.
    if (!pressed) {
      s.passThroughCounter = 0;
    } else if (s.passThroughCounter == 0) {
      s.passThroughState = 0;
      s.passThroughCounter = -1;
      d.SetRgbStreaming(false);
      SERVER_LOG_ERROR("TEMP WARNING Passthrough camera stopped.");
    }
    return;
  }
  if (pressed) {
    if (s.passThroughCounter >= 0) {
      ++s.passThroughCounter;
      // The idle wait, up to 500 ms, is reached only at multiples of 50 passes. If it or the start
      // fails, counting goes on and the next try is at pass 100.
      if (s.passThroughCounter % kHalfPassThroughPasses == 0 && WaitRgbIdle() &&
          d.SetRgbStreaming(true)) {
        SERVER_LOG_INFO("Half Passthrough Mode.");
        s.passThroughState = 2;
      }
    }
    return;
  }
  // Releasing after 3 passes is ignored as too short, and after 4 to 50 passes starts full mode. A
  // count of 50 arrives here only when the half-mode start failed.
  if (s.passThroughCounter >= kFullPassThroughMinPasses &&
      s.passThroughCounter <= kHalfPassThroughPasses && WaitRgbIdle() && d.SetRgbStreaming(true)) {
    SERVER_LOG_INFO("Full Passthrough Mode.");
    s.passThroughState = 1;
  }
  // Every release that gets this far also lifts the -1 lock, so the next press counts from 1.
  s.passThroughCounter = 0;
}

}  // namespace

void SetButtonDevices(ButtonDevices* devices) { gDevices.store(devices); }

ButtonState GetButtonState() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  return gState;
}

void ResetButtonState() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  gState = ButtonState{};
}

// Changes the recorded state only; the colour stream itself is not stopped here.
void SetPassThroughOff() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  gState.passThroughState = 0;
  gState.passThroughCounter = -1;
}

bool WaitRgbIdle() {
  constexpr int kLooks = 10;
  for (int look = 1; look <= kLooks; ++look) {
    {
      // The lock is held for the look alone and not during the sleep, so the colour thread can
      // clear the flag in between.
      std::lock_guard<std::mutex> lock(rgbMutex);
      if (!rgbStreamBusy) return true;
    }
    platform::GetClock().SleepMs(50);
  }
  return false;
}

void HmdButtonContoller(sShmOpenVRDriver* record, bool volumeUp, bool volumeDown, bool passThrough,
                        float dt) {
  // With both volume buttons down the whole pass is skipped: held times stand still and
  // pass-through is not evaluated either.
  if (volumeUp && volumeDown) return;
  ButtonDevices& d = Devices();
  // Work on a copy: WaitRgbIdle may sleep, and readers must not wait for it.
  ButtonState s = GetButtonState();
  VolumeUp(s, d, volumeUp, dt);
  VolumeDown(s, d, volumeDown, dt);
  PassThrough(s, d, record, passThrough);
  std::lock_guard<std::mutex> lock(gStateMutex);
  gState = s;
}

}  // namespace orvel::server
