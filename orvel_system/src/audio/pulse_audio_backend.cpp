// libpulse backend of the audio endpoint controller (serves PulseAudio and PipeWire alike).
#include <pulse/pulseaudio.h>

#include <cmath>
#include <functional>
#include <mutex>

#include "audio/audio_endpoint_control.h"

namespace {

// Every call below runs the request on libpulse's own thread and waits for its answer with the
// main loop locked; callbacks run on that thread and signal the waiter.
class PulseAudioBackend final : public AudioBackend {
 public:
  // Disconnect copes with a partly built or already closed connection, so this also suits an
  // object whose Connect failed or was never called.
  ~PulseAudioBackend() override { Disconnect(); }

  bool Connect() override {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "orvelhmd");
    if (!context_) return Fail();
    // Installed before connecting so that no state change is missed: the wait below wakes only
    // when OnContextState signals.
    pa_context_set_state_callback(context_, &PulseAudioBackend::OnContextState, this);
    // PA_CONTEXT_NOAUTOSPAWN makes the attempt fail when no server runs, instead of launching one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return Fail();
    if (pa_threaded_mainloop_start(loop_) < 0) return Fail();
    pa_threaded_mainloop_lock(loop_);
    pa_context_state_t state;
    // The wait releases the loop lock while sleeping and holds it again on return, so the state is
    // read under the lock each time. A failed or terminated context is no longer "good" and ends
    // the loop too.
    while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(state)) {
      pa_threaded_mainloop_wait(loop_);
    }
    // Unlocked before Fail, since Disconnect stops the loop thread and libpulse forbids doing that
    // with the lock held.
    pa_threaded_mainloop_unlock(loop_);
    if (state != PA_CONTEXT_READY) return Fail();
    return true;
  }

  std::optional<AudioEndpoint> DefaultRender() override {
    const auto names = ServerDefaults();
    if (!names || names->first.empty()) return std::nullopt;
    return SinkByName(names->first);
  }

  std::optional<AudioEndpoint> DefaultCapture() override {
    const auto names = ServerDefaults();
    if (!names || names->second.empty()) return std::nullopt;
    // Monitors are included here because the server's default source may itself be the monitor of
    // an output.
    for (auto& e : Sources(true)) {
      if (e.id == names->second) return e;
    }
    return std::nullopt;
  }

  std::vector<AudioEndpoint> CaptureEndpoints() override { return Sources(false); }

  std::vector<AudioEndpoint> RenderEndpoints() override {
    std::vector<AudioEndpoint> result;
    Run([](pa_context* c,
           void* ud) { return pa_context_get_sink_info_list(c, &OnInfo<pa_sink_info>, ud); },
        [&](const void* p) {
          const auto* info = static_cast<const pa_sink_info*>(p);
          result.push_back(AudioEndpoint{info->name ? info->name : "",
                                         info->description ? info->description : "",
                                         info->volume.channels});
        });
    return result;
  }

  bool SetMute(const AudioEndpoint& e, bool mute) override {
    return Run([&](pa_context* c, void* ud) {
      return pa_context_set_sink_mute_by_name(c, e.id.c_str(), mute, &OnSuccess, ud);
    });
  }

  std::optional<bool> GetMute(const AudioEndpoint& e) override {
    const auto info = SinkState(e.id);
    if (!info) return std::nullopt;
    return info->muted;
  }

  bool SetVolume(const AudioEndpoint& e, float level) override {
    const auto info = SinkState(e.id);
    // The server's current channel count is preferred; the count stored in the endpoint, raised to
    // at least 1, serves when the query fails.
    const unsigned channels = info ? info->channels : std::max(1u, e.channels);
    pa_cvolume volume;
    // Every channel gets the same value, so a left-right balance is not kept. PA_VOLUME_NORM is
    // 65536, so level 0.5 becomes 32768.
    pa_cvolume_set(
        &volume, channels,
        static_cast<pa_volume_t>(std::lround(level * static_cast<double>(PA_VOLUME_NORM))));
    return Run([&](pa_context* c, void* ud) {
      return pa_context_set_sink_volume_by_name(c, e.id.c_str(), &volume, &OnSuccess, ud);
    });
  }

  std::optional<float> GetVolume(const AudioEndpoint& e) override {
    const auto info = SinkState(e.id);
    if (!info) return std::nullopt;
    // The server allows amplification above the nominal level: a volume of 98304 gives 1.5 and is
    // reported as 1.0.
    return std::min(1.0f, static_cast<float>(info->volume) / static_cast<float>(PA_VOLUME_NORM));
  }

  bool RegisterNotification(AudioDeviceNotification* client) override {
    if (!context_) return false;
    // The reference is taken before the pointer is published, so the loop thread cannot meet a
    // client this backend does not yet hold.
    client->AddRef();
    {
      std::lock_guard<std::mutex> lock(clientMutex_);
      client_ = client;
    }
    // clientMutex_ is already released here. The loop thread takes it in OnSubscription while
    // holding the loop lock, so taking the two in the opposite order could deadlock.
    pa_threaded_mainloop_lock(loop_);
    pa_context_set_subscribe_callback(context_, &PulseAudioBackend::OnSubscription, this);
    pa_threaded_mainloop_unlock(loop_);
    Run([](pa_context* c, void* ud) {
      return pa_context_subscribe(c,
                                  static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                      PA_SUBSCRIPTION_MASK_SOURCE |
                                                                      PA_SUBSCRIPTION_MASK_SERVER),
                                  &OnSuccess, ud);
    });
    return true;
  }

  void UnregisterNotification() override {
    if (loop_ && context_) {
      pa_threaded_mainloop_lock(loop_);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_threaded_mainloop_unlock(loop_);
    }
    // The pointer is taken out under the mutex and released outside it. A notification in progress
    // holds that mutex, so the client cannot be deleted under it. A second call finds null and
    // releases nothing, which lets Disconnect call this again.
    AudioDeviceNotification* client;
    {
      std::lock_guard<std::mutex> lock(clientMutex_);
      client = client_;
      client_ = nullptr;
    }
    if (client) client->Release();
  }

 private:
  // Plain copies of the sink's values, because libpulse's own record is valid only during the
  // callback.
  struct SinkInfo {
    bool muted = false;
    pa_volume_t volume = 0;
    unsigned channels = 2;
  };
  // Lives on the stack of Run and reaches the callbacks as their user data. Its fields need no
  // atomics: callbacks run with the loop lock held, and the waiter reads them under the same lock.
  struct Request {
    PulseAudioBackend* self = nullptr;
    bool done = false;
    bool ok = false;
    std::function<void(const void*)> onItem;
  };

  bool Fail() {
    Disconnect();
    return false;
  }

  void Disconnect() {
    UnregisterNotification();
    // The loop thread is stopped first so that no callback runs during the teardown. The context
    // goes next because it uses the loop's API, and loop_ stays valid until then because
    // OnContextState signals through it.
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  // Wakes Connect during the handshake, and also a waiting Run when the connection drops later.
  static void OnContextState(pa_context*, void* ud) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioBackend*>(ud)->loop_, 0);
  }
  static void OnSuccess(pa_context*, int success, void* ud) {
    auto* r = static_cast<Request*>(ud);
    r->ok = success != 0;
    r->done = true;
    pa_threaded_mainloop_signal(r->self->loop_, 0);
  }
  template <class Info>
  static void OnInfo(pa_context*, const Info* info, int eol, void* ud) {
    auto* r = static_cast<Request*>(ud);
    // libpulse calls this once per entry with eol 0, then once more without an entry: positive at
    // the end of the list, negative on error. Two sinks therefore give two onItem calls and a
    // third call that completes the request; an unknown name gives only the negative one.
    if (eol != 0) {
      r->ok = eol > 0 || r->ok;
      r->done = true;
      pa_threaded_mainloop_signal(r->self->loop_, 0);
      return;
    }
    if (info && r->onItem) r->onItem(info);
  }
  // Server info arrives in a single call with no end marker, so this one both delivers the item
  // and completes the request; a null info means failure.
  static void OnServerInfo(pa_context*, const pa_server_info* info, void* ud) {
    auto* r = static_cast<Request*>(ud);
    if (info && r->onItem) r->onItem(info);
    r->ok = info != nullptr;
    r->done = true;
    pa_threaded_mainloop_signal(r->self->loop_, 0);
  }
  static void OnSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t, void* ud) {
    auto* self = static_cast<PulseAudioBackend*>(ud);
    std::lock_guard<std::mutex> lock(self->clientMutex_);
    if (!self->client_) return;
    // The event packs the object kind in the low bits and the action above them: 0x21 splits into
    // facility 1 (source) and kind 0x20 (remove), and so reaches OnDeviceRemoved.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      self->client_->OnDefaultDeviceChanged();
    } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
      self->client_->OnDeviceAdded();
    } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->client_->OnDeviceRemoved();
    } else {
      // Changes to an existing device, such as its volume, end in an empty handler and do not make
      // the controller resolve again.
      self->client_->OnPropertyValueChanged();
    }
  }

  // Starts an operation with `start(context, request)` and waits for its end. False when the
  // server is gone or the operation failed.
  template <class Start>
  bool Run(Start&& start, std::function<void(const void*)> onItem = nullptr) {
    // Must not be called from a libpulse callback, because the wait below would block the thread
    // that has to answer.
    if (!loop_ || !context_) return false;
    Request request;
    request.self = this;
    request.onItem = std::move(onItem);
    pa_threaded_mainloop_lock(loop_);
    bool ok = false;
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
      pa_operation* op = start(context_, &request);
      if (op) {
        // Signals are shared by all callbacks, so a wake-up proves nothing and both conditions are
        // tested again. A lost connection cancels the operation, which ends the loop with done
        // still false.
        while (!request.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
          pa_threaded_mainloop_wait(loop_);
        }
        // Cancelling keeps a late callback from writing to the request after this stack frame is
        // gone.
        if (!request.done) pa_operation_cancel(op);
        pa_operation_unref(op);
        ok = request.done && request.ok;
      }
    }
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

  std::optional<std::pair<std::string, std::string>> ServerDefaults() {
    std::pair<std::string, std::string> names;
    const bool ok = Run(
        [](pa_context* c, void* ud) { return pa_context_get_server_info(c, &OnServerInfo, ud); },
        [&](const void* p) {
          const auto* info = static_cast<const pa_server_info*>(p);
          // A name the server does not supply stays empty, which the callers treat as having no
          // default.
          if (info->default_sink_name) names.first = info->default_sink_name;
          if (info->default_source_name) names.second = info->default_source_name;
        });
    if (!ok) return std::nullopt;
    return names;
  }

  // The outcome of Run is not needed: the item callback fills the result only when the sink was
  // found, so failure and an unknown name both give nullopt.
  std::optional<SinkInfo> SinkState(const std::string& name) {
    std::optional<SinkInfo> result;
    Run(
        [&](pa_context* c, void* ud) {
          return pa_context_get_sink_info_by_name(c, name.c_str(), &OnInfo<pa_sink_info>, ud);
        },
        [&](const void* p) {
          const auto* info = static_cast<const pa_sink_info*>(p);
          // The loudest channel stands for the whole sink: channels at 32768 and 65536 yield
          // 65536.
          result = SinkInfo{info->mute != 0, pa_cvolume_max(&info->volume), info->volume.channels};
        });
    return result;
  }

  std::optional<AudioEndpoint> SinkByName(const std::string& name) {
    std::optional<AudioEndpoint> result;
    Run(
        [&](pa_context* c, void* ud) {
          return pa_context_get_sink_info_by_name(c, name.c_str(), &OnInfo<pa_sink_info>, ud);
        },
        [&](const void* p) {
          const auto* info = static_cast<const pa_sink_info*>(p);
          result = AudioEndpoint{info->name ? info->name : "",
                                 info->description ? info->description : "", info->volume.channels};
        });
    return result;
  }

  std::vector<AudioEndpoint> Sources(bool withMonitors) {
    std::vector<AudioEndpoint> result;
    Run([](pa_context* c,
           void* ud) { return pa_context_get_source_info_list(c, &OnInfo<pa_source_info>, ud); },
        [&](const void* p) {
          const auto* info = static_cast<const pa_source_info*>(p);
          // A source with a valid monitor_of_sink records what an output plays, so it is dropped
          // unless the caller asks for monitors.
          if (!withMonitors && info->monitor_of_sink != PA_INVALID_INDEX) return;
          result.push_back(AudioEndpoint{info->name ? info->name : "",
                                         info->description ? info->description : "",
                                         info->channel_map.channels});
        });
    return result;
  }

  // Once the loop has started, the context is used under the loop's lock, except in the teardown
  // after the thread has stopped.
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::mutex clientMutex_;
  AudioDeviceNotification* client_ = nullptr;  // guarded by clientMutex_
};

}  // namespace

// The backend is returned unconnected; until Connect succeeds its queries give empty results and
// its setters false.
std::unique_ptr<AudioBackend> MakePulseAudioBackend() {
  return std::make_unique<PulseAudioBackend>();
}
