// Sound engine on libpulse: one playback stream per sound on the default output.
#include "lumoralinkserver/sound_engine.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <vector>

#include "lumoralinkserver/hmd_property.h"
#include "lumoralinkserver/server_log.h"
#include "lumoralinkserver/wave_riff.h"

namespace orvel::server {

// libpulse calls every callback below on the main loop's own thread with the loop locked; the
// engine's threads take the loop lock for every call into libpulse.
struct PulseEngine {
  explicit PulseEngine(std::shared_ptr<std::atomic<bool>> changed) : deviceChanged(changed) {}
  ~PulseEngine() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }
  PulseEngine(const PulseEngine&) = delete;
  PulseEngine& operator=(const PulseEngine&) = delete;

  std::shared_ptr<std::atomic<bool>> deviceChanged;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool wasReady = false;  // loop thread only
};

namespace {

// A sound's end is awaited at most its length plus this margin (an idle output may hold up to
// two seconds of data before the end is reported).
constexpr std::chrono::milliseconds kEndMargin{3000};
constexpr pa_usec_t kTargetLatencyUs = 50 * 1000;
// A sound server that accepts the connection but stops answering holds no thread longer.
constexpr pa_usec_t kAnswerTimeoutUs = 5 * 1000 * 1000;

// One playing sound, shared by the call that starts it and its clean-up thread.
struct Instance {
  std::shared_ptr<PulseEngine> engine;
  std::shared_ptr<const std::vector<uint8_t>> samples;
  int number = 0;
  pa_stream* stream = nullptr;  // the source voice
  pa_operation* drain = nullptr;
  bool written = false;  // loop thread only
  // The end event.
  std::mutex endMutex;
  std::condition_variable endSignal;
  bool ended = false;

  void SetEnded() {
    std::lock_guard<std::mutex> lock(endMutex);
    ended = true;
    endSignal.notify_all();
  }
};

struct Deadline {
  pa_threaded_mainloop* loop;
  bool passed = false;
};

void OnDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
  auto* d = static_cast<Deadline*>(ud);
  d->passed = true;
  pa_threaded_mainloop_signal(d->loop, 0);
}

// With the loop locked: waits until done() holds or the server has not answered in time.
template <class Done>
bool WaitForAnswer(PulseEngine& engine, Done&& done) {
  Deadline deadline{engine.loop};
  pa_time_event* timer = pa_context_rttime_new(engine.context, pa_rtclock_now() + kAnswerTimeoutUs,
                                               &OnDeadline, &deadline);
  while (!done() && !deadline.passed) pa_threaded_mainloop_wait(engine.loop);
  if (timer) pa_threaded_mainloop_get_api(engine.loop)->time_free(timer);
  return done();
}

void OnContextState(pa_context* c, void* ud) {
  auto* engine = static_cast<PulseEngine*>(ud);
  const pa_context_state_t state = pa_context_get_state(c);
  if (state == PA_CONTEXT_READY) engine->wasReady = true;
  // A server that goes away takes the output with it: rebuild before the next sound.
  if (!PA_CONTEXT_IS_GOOD(state) && engine->wasReady) engine->deviceChanged->store(true);
  pa_threaded_mainloop_signal(engine->loop, 0);
}

void OnSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t, void* ud) {
  auto* engine = static_cast<PulseEngine*>(ud);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // The default output changed, or an output came or went. Changes of an output's own
  // properties (its volume, for one) are ignored.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
      (facility == PA_SUBSCRIPTION_EVENT_SINK &&
       (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE))) {
    engine->deviceChanged->store(true);
  }
}

// Creates the engine: a connected context with its subscription; nothing without a server.
std::shared_ptr<PulseEngine> LoadEngine(const std::shared_ptr<std::atomic<bool>>& changed) {
  auto engine = std::make_shared<PulseEngine>(changed);
  engine->loop = pa_threaded_mainloop_new();
  if (!engine->loop) return nullptr;
  engine->context = pa_context_new(pa_threaded_mainloop_get_api(engine->loop), "lumoralinkserver");
  if (!engine->context) return nullptr;
  pa_context_set_state_callback(engine->context, &OnContextState, engine.get());
  if (pa_context_connect(engine->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return nullptr;
  if (pa_threaded_mainloop_start(engine->loop) < 0) return nullptr;
  pa_threaded_mainloop_lock(engine->loop);
  WaitForAnswer(*engine, [&] {
    const pa_context_state_t state = pa_context_get_state(engine->context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  const pa_context_state_t state = pa_context_get_state(engine->context);
  if (state == PA_CONTEXT_READY) {
    pa_context_set_subscribe_callback(engine->context, &OnSubscription, engine.get());
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(engine->context, mask, nullptr, nullptr))
      pa_operation_unref(op);
  }
  pa_threaded_mainloop_unlock(engine->loop);
  if (state != PA_CONTEXT_READY) return nullptr;
  return engine;
}

// Stops the engine's notifications (its sounds may still play on).
void Unsubscribe(PulseEngine& engine) {
  pa_threaded_mainloop_lock(engine.loop);
  pa_context_set_subscribe_callback(engine.context, nullptr, nullptr);
  pa_threaded_mainloop_unlock(engine.loop);
}

struct SinkQuery {
  PulseEngine* engine = nullptr;
  bool done = false;
  std::string name;
};

void OnDefaultSink(pa_context*, const pa_sink_info* info, int eol, void* ud) {
  auto* q = static_cast<SinkQuery*>(ud);
  if (eol == 0 && info && info->name) q->name = info->name;
  if (eol != 0) {
    q->done = true;
    pa_threaded_mainloop_signal(q->engine->loop, 0);
  }
}

// The name of the server's default output; empty when there is none.
std::string DefaultSink(PulseEngine& engine) {
  SinkQuery query;
  query.engine = &engine;
  pa_threaded_mainloop_lock(engine.loop);
  if (pa_context_get_state(engine.context) == PA_CONTEXT_READY) {
    if (pa_operation* op = pa_context_get_sink_info_by_name(engine.context, "@DEFAULT_SINK@",
                                                            &OnDefaultSink, &query)) {
      WaitForAnswer(
          engine, [&] { return query.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
      if (!query.done) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
  }
  pa_threaded_mainloop_unlock(engine.loop);
  return query.done ? query.name : std::string();
}

void OnDrained(pa_stream*, int, void* ud) { static_cast<Instance*>(ud)->SetEnded(); }

void OnStreamState(pa_stream* s, void* ud) {
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
    static_cast<Instance*>(ud)->SetEnded();
}

// The stream is ready for data: the whole sound in one buffer, then the end of the stream.
void OnWritable(pa_stream* s, size_t, void* ud) {
  auto* sound = static_cast<Instance*>(ud);
  if (sound->written) return;
  sound->written = true;
  pa_stream_set_write_callback(s, nullptr, nullptr);
  if (pa_stream_write(s, sound->samples->data(), sound->samples->size(), nullptr, 0,
                      PA_SEEK_RELATIVE) < 0) {
    sound->SetEnded();
    return;
  }
  sound->drain = pa_stream_drain(s, &OnDrained, sound);
  if (!sound->drain) sound->SetEnded();
}

// The sound's clean-up: waits (bounded) for its end, then destroys its stream.
void CleanUpSound(std::shared_ptr<Instance> sound, std::chrono::milliseconds bound,
                  std::shared_ptr<std::atomic<bool>> done, std::atomic<int>* inFlight) {
  bool ended;
  {
    std::unique_lock<std::mutex> lock(sound->endMutex);
    ended = sound->endSignal.wait_for(lock, bound, [&] { return sound->ended; });
  }
  if (!ended) SERVER_LOG_ERROR("Sound %d did not end in time; stopped.", sound->number);
  pa_threaded_mainloop* loop = sound->engine->loop;
  pa_threaded_mainloop_lock(loop);
  if (sound->drain) {
    pa_operation_cancel(sound->drain);
    pa_operation_unref(sound->drain);
    sound->drain = nullptr;
  }
  pa_stream_set_state_callback(sound->stream, nullptr, nullptr);
  pa_stream_set_write_callback(sound->stream, nullptr, nullptr);
  pa_stream_disconnect(sound->stream);
  pa_stream_unref(sound->stream);
  sound->stream = nullptr;
  pa_threaded_mainloop_unlock(loop);
  sound.reset();  // may release an engine replaced since
  inFlight->fetch_sub(1);
  done->store(true);
}

// The stream format for a PCM wave format; false when the server cannot play it.
bool SampleFormatFor(const WaveFormat& f, pa_sample_spec* sample) {
  switch (f.bitsPerSample) {
    case 8:
      sample->format = PA_SAMPLE_U8;
      break;
    case 16:
      sample->format = PA_SAMPLE_S16LE;
      break;
    case 24:
      sample->format = PA_SAMPLE_S24LE;
      break;
    case 32:
      sample->format = PA_SAMPLE_S32LE;
      break;
    default:
      return false;
  }
  sample->rate = f.samplesPerSec;
  sample->channels = static_cast<uint8_t>(f.channels);
  return f.channels <= PA_CHANNELS_MAX && pa_sample_spec_valid(sample) &&
         f.blockAlign == f.channels * (f.bitsPerSample / 8);
}

}  // namespace

OrvelXAudio::OrvelXAudio(ResourceLookup lookup)
    : lookup_(std::move(lookup)), deviceChanged_(std::make_shared<std::atomic<bool>>(false)) {}

OrvelXAudio::~OrvelXAudio() { Close(); }

bool OrvelXAudio::Open() {
  std::shared_ptr<PulseEngine> engine = LoadEngine(deviceChanged_);
  {
    std::lock_guard<std::mutex> lock(soundMutex_);
    engine_ = engine;
    masterSink_.clear();
  }
  if (!engine) return false;
  EnsureMasteringVoice();
  return true;
}

bool OrvelXAudio::EnsureMasteringVoice() {
  std::lock_guard<std::mutex> lock(soundMutex_);
  return EnsureMasteringVoiceLocked();
}

bool OrvelXAudio::EnsureMasteringVoiceLocked() {
  if (!engine_) return false;
  if (!masterSink_.empty()) return true;
  masterSink_ = DefaultSink(*engine_);
  return !masterSink_.empty();
}

std::string OrvelXAudio::MasteringSink() const {
  std::lock_guard<std::mutex> lock(soundMutex_);
  return masterSink_;
}

void OrvelXAudio::PlayButtonSound(int number) {
  if (!GetHmdSettings().audioPreview) return;
  if (deviceChanged_->exchange(false)) {
    std::lock_guard<std::mutex> lock(soundMutex_);
    if (engine_) {
      Unsubscribe(*engine_);
      engine_ = LoadEngine(deviceChanged_);
      // The server is away for now: the next sound tries again.
      if (!engine_) deviceChanged_->store(true);
    }
    masterSink_.clear();
    if (engine_) masterSink_ = DefaultSink(*engine_);
  }
  PlaySoundResource(number, 1.0f);
}

void OrvelXAudio::LogDamagedOnce(int number) {
  if (loggedDamaged_.insert(number).second)
    SERVER_LOG_ERROR("Sound resource %d cannot be played.", number);
}

bool OrvelXAudio::PlaySoundResource(int number, float volume) {
  std::shared_ptr<PulseEngine> engine;
  std::string sink;
  WaveSound wave;
  {
    std::lock_guard<std::mutex> lock(soundMutex_);
    if (masterSink_.empty() && !EnsureMasteringVoiceLocked()) return false;
    if (!engine_ || masterSink_.empty()) return false;
    engine = engine_;
    sink = masterSink_;
    std::optional<WaveSound> parsed = ParseWave(lookup_(number));
    pa_sample_spec sample;
    if (!parsed || !SampleFormatFor(parsed->format, &sample) ||
        parsed->samples.size() < parsed->format.blockAlign) {
      LogDamagedOnce(number);
      return false;
    }
    wave = *parsed;
  }
  const WaveFormat& f = wave.format;
  pa_sample_spec sample;
  SampleFormatFor(f, &sample);
  const size_t frames = wave.samples.size() / f.blockAlign;

  auto sound = std::make_shared<Instance>();
  sound->engine = engine;
  sound->number = number;
  sound->samples = std::make_shared<const std::vector<uint8_t>>(
      wave.samples.begin(), wave.samples.begin() + frames * f.blockAlign);

  pa_cvolume level;
  pa_cvolume_set(&level, sample.channels, pa_sw_volume_from_linear(volume));
  pa_threaded_mainloop_lock(engine->loop);
  bool started = false;
  if (pa_context_get_state(engine->context) == PA_CONTEXT_READY) {
    sound->stream = pa_stream_new(engine->context, "button sound", &sample, nullptr);
    if (sound->stream) {
      pa_stream_set_state_callback(sound->stream, &OnStreamState, sound.get());
      pa_stream_set_write_callback(sound->stream, &OnWritable, sound.get());
      // A short target latency: the sound follows the press closely.
      pa_buffer_attr attr;
      attr.maxlength = static_cast<uint32_t>(-1);
      attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &sample));
      attr.prebuf = static_cast<uint32_t>(-1);
      attr.minreq = static_cast<uint32_t>(-1);
      attr.fragsize = static_cast<uint32_t>(-1);
      started = pa_stream_connect_playback(sound->stream, sink.c_str(), &attr,
                                           PA_STREAM_ADJUST_LATENCY, &level, nullptr) == 0;
      if (!started) {
        pa_stream_set_state_callback(sound->stream, nullptr, nullptr);
        pa_stream_set_write_callback(sound->stream, nullptr, nullptr);
        pa_stream_unref(sound->stream);
        sound->stream = nullptr;
      }
    }
  }
  pa_threaded_mainloop_unlock(engine->loop);
  if (!started) return false;

  const auto length = std::chrono::milliseconds(frames * 1000 / f.samplesPerSec);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(cleanUpMutex_);
  ReapFinishedCleanUps();
  inFlight_.fetch_add(1);
  try {
    cleanUps_.push_back(
        CleanUp{std::thread(CleanUpSound, sound, length + kEndMargin, done, &inFlight_), done});
  } catch (const std::system_error& e) {
    SERVER_LOG_ERROR("Cannot start a sound's clean-up: %s", e.what());
    CleanUpSound(std::move(sound), std::chrono::milliseconds(0), done, &inFlight_);
    return false;
  }
  return true;
}

void OrvelXAudio::ReapFinishedCleanUps() {
  for (auto it = cleanUps_.begin(); it != cleanUps_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = cleanUps_.erase(it);
    } else {
      ++it;
    }
  }
}

void OrvelXAudio::Close() {
  std::shared_ptr<PulseEngine> engine;
  {
    std::lock_guard<std::mutex> lock(soundMutex_);
    engine = std::move(engine_);
    engine_.reset();
    masterSink_.clear();
  }
  if (engine) Unsubscribe(*engine);
  std::list<CleanUp> cleanUps;
  {
    std::lock_guard<std::mutex> lock(cleanUpMutex_);
    cleanUps.swap(cleanUps_);
  }
  for (CleanUp& c : cleanUps) c.thread.join();
  engine.reset();
  deviceChanged_->store(false);
}

OrvelXAudio& ButtonSoundEngine() {
  static OrvelXAudio engine;
  return engine;
}

}  // namespace orvel::server
