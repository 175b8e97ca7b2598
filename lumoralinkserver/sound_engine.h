// Button feedback sounds: the sound engine of a run on the sound server's default output.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "lumoralinkserver/sound_resources.h"

namespace orvel::server {

// One connection to the sound server (libpulse's threaded main loop and context). Shared by the
// engine and by every sound still playing on it, so a connection lives until its last sound has
// been freed.
struct PulseEngine;

// The sound engine. Open and Close run on the run's main thread, PlayButtonSound on the VR system
// thread; the sound server's thread only raises the device-changed flag. Each sound is freed by
// its own clean-up thread once it has drained (or after its length plus a margin at most); Close
// waits for those threads before it releases the connection.
class OrvelXAudio {
 public:
  using ResourceLookup = std::function<std::span<const uint8_t>(int)>;
  explicit OrvelXAudio(ResourceLookup lookup = FindSoundResource);
  ~OrvelXAudio();
  OrvelXAudio(const OrvelXAudio&) = delete;
  OrvelXAudio& operator=(const OrvelXAudio&) = delete;

  // Connects, subscribes to device changes and finds the default output; false when no sound
  // server answers (the engine then stays closed).
  bool Open();
  // True when the engine is open and the default output is known or could be found.
  bool EnsureMasteringVoice();
  // Plays sound `number` at full volume when audio preview is on; rebuilds the output first
  // after a device change.
  void PlayButtonSound(int number);
  // True when playback of resource `number` started on the default output.
  bool PlaySoundResource(int number, float volume);
  // Waits for the sounds still draining, then releases the connection. Harmless when closed.
  void Close();

  // The output the next sound goes to (empty: none known).
  std::string MasteringSink() const;
  bool DeviceChanged() const { return deviceChanged_->load(); }
  // Sounds whose clean-up has not finished.
  int SoundsInFlight() const { return inFlight_.load(); }

 private:
  struct CleanUp {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  bool EnsureMasteringVoiceLocked();
  void ReapFinishedCleanUps();
  void LogDamagedOnce(int number);

  ResourceLookup lookup_;
  std::shared_ptr<std::atomic<bool>> deviceChanged_;
  mutable std::mutex soundMutex_;
  std::shared_ptr<PulseEngine> engine_;  // guarded by soundMutex_
  std::string masterSink_;               // guarded by soundMutex_; empty: no mastering voice
  std::set<int> loggedDamaged_;          // guarded by soundMutex_
  std::mutex cleanUpMutex_;
  std::list<CleanUp> cleanUps_;  // guarded by cleanUpMutex_
  std::atomic<int> inFlight_{0};
};

// The program's sound engine (opened and closed with each run).
OrvelXAudio& ButtonSoundEngine();

}  // namespace orvel::server
