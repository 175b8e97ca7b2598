// The IMU compute thread: as each HID report arrives, and at least every millisecond, the headset's
// HID samples go through temperature
// compensation, filters and the stillness bias into head tracking, and the fused pose, with the
// height rule, is published in the driver record.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol/bus_records.h"

namespace orvel::server {

// Latest head buttons for the button controller of the VR system thread (1 pressed).
extern std::atomic<int> headVolumeUpButton;
extern std::atomic<int> headVolumeDownButton;
extern std::atomic<int> headPassthroughButton;
// Seconds of bad tracking samples, for the trackingDegraded flag.
extern std::atomic<float> trackingDegradedTimer;

// Where the thread takes its samples (the runtime library's olHID exports by default). Called
// from the IMU thread only.
class HidSampleSource {
 public:
  virtual ~HidSampleSource() = default;
  // Samples read since the last poll; -1 without an open reader (closed, or the headset gone).
  virtual int Poll() = 0;
  // Sample `index` of the last poll: 52, 1 when its IMU values are unusable, 0 when nothing
  // could be read.
  virtual int Get(int index, sShmHIDPackData* data) = 0;
  // A descriptor that poll() reports readable once a new sample has arrived, or -1 when the
  // source offers none (the thread then keeps its period only).
  virtual int ReadableFd() { return -1; }
};
// Tests install their own; nullptr restores the runtime library's.
void SetHidSampleSource(HidSampleSource* source);

// Mean of the last N three-float vectors, kept with running sums.
template <size_t N>
class Vec3MovingAverage {
 public:
  void Update(const float v[3]) {
    if (count_ < N) {
      for (int k = 0; k < 3; ++k) {
        ring_[index_][k] = v[k];
        sums_[k] += v[k];
      }
      ++count_;
    } else {
      for (int k = 0; k < 3; ++k) {
        sums_[k] += double(v[k]) - ring_[index_][k];
        ring_[index_][k] = v[k];
      }
    }
    index_ = (index_ + 1) % N;
    for (int k = 0; k < 3; ++k) mean_[k] = static_cast<float>(sums_[k] / double(count_));
  }
  const float* Mean() const { return mean_.data(); }
  uint64_t Count() const { return count_; }

 private:
  std::array<std::array<float, 3>, N> ring_{};
  size_t index_ = 0;
  uint64_t count_ = 0;
  std::array<double, 3> sums_{};
  std::array<float, 3> mean_{};
};

void IMUComputeThread(sShmOpenVRDriver* record);

}  // namespace orvel::server
