// Recording of a sink's monitor with libpulse's simple API.
#include "tests/common/sink_recorder.h"

#include <pulse/simple.h>

#include <cstdlib>
#include <thread>

namespace orvel::test {

// A thread started here reads the sink's monitor in fixed blocks until the destructor sets stop_,
// storing the samples and one arrival time per block. The queries scan from a given sample index,
// so a caller can note Size() before a sound and look only at what follows. state_ leaves 0 after
// the first block or on failure, which is what WaitRecording watches. The default 10 ms makes a
// block of 48 * 10 = 480 samples.
SinkRecorder::SinkRecorder(const std::string& sink, int blockMs)
    : blockSamples_(static_cast<size_t>(kRate / 1000 * blockMs)) {
  thread_ = std::thread([this, source = sink + ".monitor"] { Run(source); });
}

SinkRecorder::~SinkRecorder() {
  stop_ = true;
  // stop_ is looked at only between blocks, so the join waits for the read in progress.
  thread_.join();
}

void SinkRecorder::Run(const std::string& source) {
  const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // Asking for fragments of one block keeps the server from delivering several at once, which
  // would blur the arrival times.
  attr.fragsize = static_cast<uint32_t>(blockSamples_ * sizeof(int16_t));
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "orvel-test", PA_STREAM_RECORD, source.c_str(), "monitor",
                               &format, nullptr, &attr, &error);
  if (!s) {
    state_ = -1;
    return;
  }
  std::vector<int16_t> block(blockSamples_);
  while (!stop_) {
    if (pa_simple_read(s, block.data(), block.size() * sizeof(int16_t), &error) < 0) break;
    {
      // Both vectors grow under one lock, so i / blockSamples_ has an arrival time for every
      // stored sample i.
      std::lock_guard<std::mutex> lock(mutex_);
      samples_.insert(samples_.end(), block.begin(), block.end());
      arrivals_.push_back(std::chrono::steady_clock::now());
    }
    state_ = 1;
  }
  // A failure after the first block leaves state_ at 1.
  if (state_ == 0) state_ = -1;
  pa_simple_free(s);
}

bool SinkRecorder::Poll(const std::function<bool()>& pred, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool SinkRecorder::WaitRecording(int timeoutMs) {
  Poll([&] { return state_ != 0; }, timeoutMs);
  return state_ == 1;
}

size_t SinkRecorder::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

bool SinkRecorder::LoudStretch(size_t from, size_t* first, size_t* last, int threshold) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool found = false;
  for (size_t i = from; i < samples_.size(); ++i) {
    if (std::abs(samples_[i]) <= threshold) continue;
    if (!found) *first = i;
    *last = i;
    found = true;
  }
  return found;
}

bool SinkRecorder::WaitSoundEnded(size_t from, int quietMs, int timeoutMs) {
  return Poll(
      [&] {
        size_t first = 0, last = 0;
        // LoudStretch releases the mutex before Size takes it. With quietMs 200 and the last loud
        // sample at 1000, more than 10600 samples must be there.
        return LoudStretch(from, &first, &last) &&
               Size() > last + static_cast<size_t>(quietMs) * kRate / 1000;
      },
      timeoutMs);
}

bool SinkRecorder::FirstLoudArrival(size_t from, TimePoint* when, int threshold) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = from; i < samples_.size(); ++i) {
    if (std::abs(samples_[i]) > threshold) {
      *when = arrivals_[i / blockSamples_];
      return true;
    }
  }
  return false;
}

}  // namespace orvel::test
