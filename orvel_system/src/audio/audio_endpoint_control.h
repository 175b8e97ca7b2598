// Volume and mute of the default audio output, and the headset microphone endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AudioEndpointControl;

// One audio endpoint as the sound server names it.
struct AudioEndpoint {
  std::string id;    // the server's name for it
  std::string name;  // friendly name (UTF-8)
  uint32_t channels = 2;
};

// Data-flow direction of an endpoint: an output (sink) or an input (source).
enum class AudioFlow { kRender, kCapture };

// Device-change notification client. The audio server calls it on its own thread; it only
// raises its owner's changed flag. Reference counted: created with one reference, deleted by the
// Release that drops the count to 0.
class AudioDeviceNotification {
 public:
  explicit AudioDeviceNotification(AudioEndpointControl* owner) : owner_(owner) {}
  int32_t AddRef() { return ++refs_; }
  int32_t Release() {
    const int32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  void OnDeviceStateChanged() {}
  void OnDeviceAdded();
  void OnDeviceRemoved();
  void OnDefaultDeviceChanged();
  void OnPropertyValueChanged() {}

 private:
  ~AudioDeviceNotification() = default;
  std::atomic<int32_t> refs_{1};
  AudioEndpointControl* owner_;
};

// The sound server as the controller uses it. Called on the controller's thread only, except the
// notification client, which the backend calls on its own thread. libpulse in the product; a
// fake in unit tests.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Connects to the sound server (the device enumerator); false when there is none.
  virtual bool Connect() = 0;
  virtual std::optional<AudioEndpoint> DefaultRender() = 0;
  virtual std::optional<AudioEndpoint> DefaultCapture() = 0;
  // Active capture endpoints in the server's order (monitors of outputs left out).
  virtual std::vector<AudioEndpoint> CaptureEndpoints() = 0;
  // Active render endpoints in the server's order.
  virtual std::vector<AudioEndpoint> RenderEndpoints() = 0;
  virtual bool SetMute(const AudioEndpoint& endpoint, bool mute) = 0;
  virtual std::optional<bool> GetMute(const AudioEndpoint& endpoint) = 0;
  // Level as a scalar 0..1 of the endpoint's nominal range.
  virtual bool SetVolume(const AudioEndpoint& endpoint, float level) = 0;
  virtual std::optional<float> GetVolume(const AudioEndpoint& endpoint) = 0;
  // Registers the client (the backend takes a reference) / unregisters it (and releases it).
  virtual bool RegisterNotification(AudioDeviceNotification* client) = 0;
  virtual void UnregisterNotification() = 0;
};

// The libpulse backend (PulseAudio and PipeWire desktops).
std::unique_ptr<AudioBackend> MakePulseAudioBackend();

// Not thread-safe: one thread at a time uses a controller (the notification client excepted).
class AudioEndpointControl {
 public:
  explicit AudioEndpointControl(std::unique_ptr<AudioBackend> backend);
  ~AudioEndpointControl();
  AudioEndpointControl(const AudioEndpointControl&) = delete;
  AudioEndpointControl& operator=(const AudioEndpointControl&) = delete;

  // Connects, resolves the endpoints and registers for device changes; false without a server.
  bool Open();
  void Resolve();
  void RefreshIfChanged();
  std::optional<AudioEndpoint> FindCaptureEndpointByName(const std::wstring& text);
  // The first active endpoint of that direction whose friendly name contains `text`.
  std::optional<AudioEndpoint> FindEndpointByName(AudioFlow flow, const std::wstring& text);
  void SetMute(int mute);
  int GetMute();
  void SetVolume(float level);
  float GetVolume();
  void Close();

  void MarkChanged() { changed_.store(true); }
  const std::optional<AudioEndpoint>& Playback() const { return playback_; }
  const std::optional<AudioEndpoint>& Microphone() const { return microphone_; }

 private:
  std::unique_ptr<AudioBackend> backend_;
  bool connected_ = false;
  std::optional<AudioEndpoint> playback_;
  std::optional<AudioEndpoint> microphone_;
  std::atomic<bool> changed_{false};
  AudioDeviceNotification* notification_ = nullptr;
};
