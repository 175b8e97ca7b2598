// Audio endpoint controller: endpoints re-resolved lazily after a device change.
#include "audio/audio_endpoint_control.h"

#include <algorithm>

#include "platform/utf.h"

namespace {
// Controls the default output and picks a microphone through an AudioBackend, caching both
// endpoints between calls. Backend notifications only raise changed_; the next volume, mute or
// search call sees the flag and resolves again on the caller's thread. Open must succeed before
// the other calls have any effect, and Close gives up the backend, so a closed controller cannot
// be opened again.
const wchar_t kHeadsetMicrophoneName[] = L"Lumora R7";
}  // namespace

// These handlers must not query the backend: they run on the thread that delivers its answers, so
// a waiting request would never finish.
void AudioDeviceNotification::OnDeviceAdded() { owner_->MarkChanged(); }
void AudioDeviceNotification::OnDeviceRemoved() { owner_->MarkChanged(); }
void AudioDeviceNotification::OnDefaultDeviceChanged() { owner_->MarkChanged(); }

AudioEndpointControl::AudioEndpointControl(std::unique_ptr<AudioBackend> backend)
    : backend_(std::move(backend)) {}

AudioEndpointControl::~AudioEndpointControl() { Close(); }

bool AudioEndpointControl::Open() {
  if (!backend_ || !backend_->Connect()) return false;
  connected_ = true;
  Resolve();
  notification_ = new AudioDeviceNotification(this);
  if (!backend_->RegisterNotification(notification_)) {
    notification_->Release();
    notification_ = nullptr;
  }
  return true;
}

void AudioEndpointControl::Resolve() {
  playback_.reset();
  microphone_.reset();
  if (!connected_) return;
  playback_ = backend_->DefaultRender();
  microphone_ = FindCaptureEndpointByName(kHeadsetMicrophoneName);
  // Without a capture device of the headset's name, the server's default input stands in.
  if (!microphone_) microphone_ = backend_->DefaultCapture();
}

void AudioEndpointControl::RefreshIfChanged() {
  // The exchange lowers the flag before resolving, so a change that arrives meanwhile raises it
  // again for the next call. It also ends the recursion through Resolve and FindEndpointByName,
  // which calls back here.
  if (changed_.exchange(false)) Resolve();
}

std::optional<AudioEndpoint> AudioEndpointControl::FindCaptureEndpointByName(
    const std::wstring& text) {
  return FindEndpointByName(AudioFlow::kCapture, text);
}

std::optional<AudioEndpoint> AudioEndpointControl::FindEndpointByName(AudioFlow flow,
                                                                      const std::wstring& text) {
  RefreshIfChanged();
  if (!connected_) return std::nullopt;
  const std::string needle = orvel::platform::WideToUtf8(text);
  const auto endpoints =
      flow == AudioFlow::kRender ? backend_->RenderEndpoints() : backend_->CaptureEndpoints();
  for (auto& endpoint : endpoints) {
    if (endpoint.name.find(needle) != std::string::npos) return endpoint;
  }
  return std::nullopt;
}

void AudioEndpointControl::SetMute(int mute) {
  RefreshIfChanged();
  if (playback_) backend_->SetMute(*playback_, mute != 0);
}

int AudioEndpointControl::GetMute() {
  RefreshIfChanged();
  if (!playback_) return 0;
  const auto muted = backend_->GetMute(*playback_);
  return muted.value_or(false) ? 1 : 0;
}

void AudioEndpointControl::SetVolume(float level) {
  RefreshIfChanged();
  if (!playback_) return;
  level = std::clamp(level, 0.0f, 1.0f);
  // NaN passes through the clamp because its comparisons are false; only NaN differs from itself.
  if (level != level) level = 0.0f;  // NaN
  RefreshIfChanged();
  if (!playback_) return;
  backend_->SetMute(*playback_, false);
  backend_->SetVolume(*playback_, level);
}

float AudioEndpointControl::GetVolume() {
  RefreshIfChanged();
  if (!playback_) return -1.0f;
  return backend_->GetVolume(*playback_).value_or(-1.0f);
}

void AudioEndpointControl::Close() {
  // Unregistering comes first so the backend drops its reference; the Release below then gives up
  // the controller's own.
  if (notification_ && connected_) backend_->UnregisterNotification();
  if (notification_) notification_->Release();
  notification_ = nullptr;
  playback_.reset();
  microphone_.reset();
  connected_ = false;
  backend_.reset();
}
