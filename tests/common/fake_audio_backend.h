// A sound server in memory for the audio endpoint controller: its sinks and sources, defaults,
// volumes and mutes, and the registered device-change client.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_endpoint_control.h"

namespace orvel::test {

// Keeps a sound server's state in a plain struct that a test can fill and inspect, while the
// backend over it holds just a reference, so the struct must outlive the backend and an edit shows
// at the next call. Defaults are indexes into the endpoint lists; volumes and mutes are kept by
// endpoint id. Nothing here takes a lock or sends a device change to the registered client.
struct FakeServer {
  std::vector<AudioEndpoint> sinks, sources;
  int defaultSink = 0, defaultSource = 0;  // -1: none
  std::map<std::string, float> volume;
  std::map<std::string, bool> muted;
  bool reachable = true;
  int renderLookups = 0;
  AudioDeviceNotification* client = nullptr;
};

class FakeBackend final : public AudioBackend {
 public:
  explicit FakeBackend(FakeServer& s) : s_(s) {}
  bool Connect() override { return s_.reachable; }
  std::optional<AudioEndpoint> DefaultRender() override {
    ++s_.renderLookups;
    // With the initial index 0 and an empty list this yields no endpoint instead of reading out of
    // range.
    if (s_.defaultSink < 0 || s_.defaultSink >= static_cast<int>(s_.sinks.size())) return {};
    return s_.sinks[static_cast<size_t>(s_.defaultSink)];
  }
  std::optional<AudioEndpoint> DefaultCapture() override {
    if (s_.defaultSource < 0 || s_.defaultSource >= static_cast<int>(s_.sources.size())) return {};
    return s_.sources[static_cast<size_t>(s_.defaultSource)];
  }
  std::vector<AudioEndpoint> CaptureEndpoints() override { return s_.sources; }
  std::vector<AudioEndpoint> RenderEndpoints() override { return s_.sinks; }
  bool SetMute(const AudioEndpoint& e, bool mute) override {
    s_.muted[e.id] = mute;
    return true;
  }
  // operator[] adds a missing id as false, so an endpoint never muted reads as unmuted, not as
  // unknown.
  std::optional<bool> GetMute(const AudioEndpoint& e) override { return s_.muted[e.id]; }
  bool SetVolume(const AudioEndpoint& e, float level) override {
    s_.volume[e.id] = level;
    return true;
  }
  std::optional<float> GetVolume(const AudioEndpoint& e) override {
    if (!s_.volume.count(e.id)) return std::nullopt;
    return s_.volume[e.id];
  }
  bool RegisterNotification(AudioDeviceNotification* client) override {
    // UnregisterNotification gives this reference back.
    client->AddRef();
    s_.client = client;
    return true;
  }
  void UnregisterNotification() override {
    if (s_.client) s_.client->Release();
    s_.client = nullptr;
  }

 private:
  FakeServer& s_;
};

}  // namespace orvel::test
