// The headset's three buttons: volume steps with feedback sounds, and the camera pass-through
// modes. Called by the VR system thread every 5 ms.
#pragma once

#include <atomic>
#include <mutex>

#include "protocol/bus_records.h"

namespace orvel::server {

// What the buttons act on (the runtime library's audio and colour-camera exports by default).
class ButtonDevices {
 public:
  virtual ~ButtonDevices() = default;
  virtual float GetVolume() = 0;
  // Clamped to 0.0 .. 1.0 by the endpoint.
  virtual void SetVolume(float level) = 0;
  virtual bool IsRgbStreaming() = 0;
  // Starts or stops the colour stream; true on success.
  virtual bool SetRgbStreaming(bool on) = 0;
  // Feedback sound `id` (103 down, 104 up, 105 maximum reached); played only with audio preview.
  virtual void PlayButtonSound(int id) = 0;
};
// Tests install their own; nullptr restores the runtime library's.
void SetButtonDevices(ButtonDevices* devices);

struct ButtonState {
  bool upHeld = false;
  float upHeldTime = 0.0f;
  float upRepeatTime = 0.0f;
  bool upMaxReached = false;
  bool downHeld = false;
  float downHeldTime = 0.0f;
  float downRepeatTime = 0.0f;
  int passThroughState = 0;     // 0 off, 1 full, 2 half
  int passThroughCounter = -1;  // -1 locked until release, 0 idle, n > 0 passes held
};

// Reset by every open; read by the VR system and IMU threads.
ButtonState GetButtonState();
void ResetButtonState();
// Pass-through off and locked until the button is released (SteamVR entered, headset taken off).
void SetPassThroughOff();

// The colour camera's busy flag and its lock (set while the colour thread handles a frame).
extern std::mutex rgbMutex;
extern bool rgbStreamBusy;

// Next alert to show on the main thread (-1 none).
extern std::atomic<int> pendingAlert;

// True once the colour camera is idle: up to 10 looks 50 ms apart.
bool WaitRgbIdle();

void HmdButtonContoller(sShmOpenVRDriver* record, bool volumeUp, bool volumeDown, bool passThrough,
                        float dt);

}  // namespace orvel::server
