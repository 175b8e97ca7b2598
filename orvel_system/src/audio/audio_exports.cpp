// olAudio exports over the process-wide AudioEndpointControl.
#include <memory>

#include "audio/audio_endpoint_control.h"
#include "device_api.h"

// Holds the single controller behind a C interface, created by olAudioOpen and destroyed by
// olAudioClose. While it is null the setters do nothing and the getters return -1.
std::unique_ptr<AudioEndpointControl> g_AudioEndpointControl;

extern "C" {

int olAudioOpen() {
  // The old controller is closed before the new one connects, so a failed reopen leaves none.
  g_AudioEndpointControl.reset();
  auto control = std::make_unique<AudioEndpointControl>(MakePulseAudioBackend());
  if (!control->Open()) return 0;  // no sound server: not fatal, the exports stay neutral
  g_AudioEndpointControl = std::move(control);
  return 1;
}

void olAudioSetMute(int mute) {
  if (g_AudioEndpointControl) g_AudioEndpointControl->SetMute(mute);
}

// -1 means no controller; an open controller without an output reports 0.
int olAudioGetMute() { return g_AudioEndpointControl ? g_AudioEndpointControl->GetMute() : -1; }

void olAudioSetVolume(float level) {
  if (g_AudioEndpointControl) g_AudioEndpointControl->SetVolume(level);
}

float olAudioGetVolume() {
  return g_AudioEndpointControl ? g_AudioEndpointControl->GetVolume() : -1.0f;
}

int olAudioClose() {
  if (!g_AudioEndpointControl) return 0;
  g_AudioEndpointControl.reset();
  return 1;
}

}  // extern "C"
