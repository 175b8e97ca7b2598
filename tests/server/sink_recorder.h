// Records what a sound server's output plays (its monitor), 48 kHz mono 16-bit, on a thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::test {

class SinkRecorder {
 public:
  static constexpr int kRate = 48000;
  explicit SinkRecorder(const std::string& sink);
  ~SinkRecorder();
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;

  // True once recording runs (false when the server refused the stream).
  bool WaitRecording(int timeoutMs = 15000);
  // Samples recorded so far.
  size_t Size();
  // The stretch of sound (samples louder than `threshold`) recorded from sample `from` on:
  // first and last loud sample, or false when all was quiet.
  bool LoudStretch(size_t from, size_t* first, size_t* last, int threshold = 100);
  // Waits until a sound has been followed by `quietMs` of quiet; false after the time-out.
  bool WaitSoundEnded(size_t from, int quietMs, int timeoutMs);

 private:
  void Run(const std::string& source);

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> state_{0};  // 0 connecting, 1 recording, -1 failed
  std::mutex mutex_;
  std::vector<int16_t> samples_;  // guarded by mutex_
};

}  // namespace orvel::test
