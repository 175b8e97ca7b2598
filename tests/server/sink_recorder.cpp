// Recording of a sink's monitor with libpulse's simple API.
#include "sink_recorder.h"

#include <pulse/simple.h>

#include <chrono>
#include <cstdlib>

#include "tests/common/test_env.h"

namespace orvel::test {

SinkRecorder::SinkRecorder(const std::string& sink) {
  thread_ = std::thread([this, source = sink + ".monitor"] { Run(source); });
}

SinkRecorder::~SinkRecorder() {
  stop_ = true;
  thread_.join();
}

void SinkRecorder::Run(const std::string& source) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = kRate / 100 * 2;  // 10 ms
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "orvel-test", PA_STREAM_RECORD, source.c_str(), "monitor",
                               &spec, nullptr, &attr, &error);
  if (!s) {
    state_ = -1;
    return;
  }
  std::vector<int16_t> block(kRate / 100);
  // The stop flag is read only between blocks, so the destructor's join lasts until the current
  // read of 480 samples returns or fails.
  while (!stop_) {
    if (pa_simple_read(s, block.data(), block.size() * sizeof(int16_t), &error) < 0) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      samples_.insert(samples_.end(), block.begin(), block.end());
    }
    // Set after the first block is stored, so once WaitRecording succeeds, Size() is at least 480.
    state_ = 1;
  }
  // An end before the first block counts as a failed start; a later read error leaves 1 and the
  // samples just stop growing.
  if (state_ == 0) state_ = -1;
  pa_simple_free(s);
}

bool SinkRecorder::WaitRecording(int timeoutMs) {
  // The result is not needed: after a time-out state_ is still 0, which the next line turns into
  // false.
  WaitFor([&] { return state_ != 0; }, timeoutMs);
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
  return WaitFor(
      [&] {
        size_t first = 0, last = 0;
        // Each call takes the mutex for itself, so this lambda must not hold it. With quietMs 300
        // the recording has to reach more than 14400 samples past the last loud one.
        return LoudStretch(from, &first, &last) &&
               Size() > last + static_cast<size_t>(quietMs) * kRate / 1000;
      },
      timeoutMs);
}

}  // namespace orvel::test
