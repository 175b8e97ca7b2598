// Records what a sound server's output plays (its monitor), 48 kHz mono 16-bit, on a thread, with
// the arrival time of every block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::test {

class SinkRecorder {
 public:
  static constexpr int kRate = 48000;
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit SinkRecorder(const std::string& sink, int blockMs = 10);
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
  // When the block holding the first loud sample from `from` on arrived; false when all quiet.
  bool FirstLoudArrival(size_t from, TimePoint* when, int threshold = 100);

 private:
  void Run(const std::string& source);
  static bool Poll(const std::function<bool()>& pred, int timeoutMs);

  const size_t blockSamples_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> state_{0};  // 0 connecting, 1 recording, -1 failed
  std::mutex mutex_;
  std::vector<int16_t> samples_;     // guarded by mutex_
  std::vector<TimePoint> arrivals_;  // per block; guarded by mutex_
};

}  // namespace orvel::test
