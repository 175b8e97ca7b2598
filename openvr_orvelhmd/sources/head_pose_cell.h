// The head pose, its angular velocity and its time, handed between the driver's threads as one
// value.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>

#include "platform/wake_word.h"

namespace orvel::driver {

struct HeadPoseSample {
  float pose[12] = {};            // 3 x 4 row-major: rotation in columns 0-2, translation in 3
  float angularVelocity[3] = {};  // radians per second
  int64_t timeNs = 0;             // the server's stamp (host ns; whole us as on the bus)
};

// A sequence lock: writers (serialised among themselves) never wait for readers, and a reader
// that overlapped a write reads again, so it only ever returns a sample as a writer stored it.
// Every word is an atomic: the data stores are releases and the data loads acquisitions, so a
// reader that sees any word of a newer store also sees the sequence that store began with.
// The sequence is a wake word: a thread may sleep until the next store (WaitForStore).
class HeadPoseCell {
 public:
  void Store(const HeadPoseSample& s) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    const uint32_t seq = word_.sequence.load(std::memory_order_relaxed);
    word_.sequence.store(seq + 1, std::memory_order_relaxed);
    for (int i = 0; i < 12; ++i)
      words_[i].store(std::bit_cast<uint32_t>(s.pose[i]), std::memory_order_release);
    for (int i = 0; i < 3; ++i)
      words_[12 + i].store(std::bit_cast<uint32_t>(s.angularVelocity[i]),
                           std::memory_order_release);
    time_.store(s.timeNs, std::memory_order_release);
    word_.sequence.store(seq + 2, std::memory_order_seq_cst);
    if (word_.waiters.load(std::memory_order_seq_cst) != 0) platform::FutexWakeAll(word_.sequence);
  }

  HeadPoseSample Load() const { return Load(nullptr); }
  // Also gives the sequence the sample belongs to, for WaitForStore.
  HeadPoseSample Load(uint32_t* sequence) const {
    HeadPoseSample s;
    for (;;) {
      const uint32_t before = word_.sequence.load(std::memory_order_acquire);
      if (before & 1u) continue;  // a store in progress
      for (int i = 0; i < 12; ++i)
        s.pose[i] = std::bit_cast<float>(words_[i].load(std::memory_order_acquire));
      for (int i = 0; i < 3; ++i)
        s.angularVelocity[i] = std::bit_cast<float>(words_[12 + i].load(std::memory_order_acquire));
      s.timeNs = time_.load(std::memory_order_acquire);
      if (word_.sequence.load(std::memory_order_relaxed) == before) {
        if (sequence) *sequence = before;
        return s;
      }
    }
  }

  uint32_t Sequence() const { return word_.sequence.load(std::memory_order_acquire); }
  // Returns true once a store after `sequence` (from Load or Sequence) has begun, false when `ns`
  // passed on `clock` without one.
  bool WaitForStore(platform::Clock& clock, uint32_t sequence, int64_t ns) {
    return word_.WaitForChange(clock, sequence, ns);
  }

 private:
  std::mutex writeMutex_;
  platform::WakeWord word_;
  std::atomic<uint32_t> words_[15] = {};
  std::atomic<int64_t> time_{0};
};

}  // namespace orvel::driver
