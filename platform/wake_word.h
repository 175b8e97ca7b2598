// A word that one side bumps when it has published something new and the other side sleeps on
// (a futex), in process memory or in a named shared-memory object of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/shared_memory.h"

namespace orvel::platform {

// Standard layout and lock-free, so that it may live in memory shared between processes. Any
// number of publishers and waiters; a waiter never misses a publication made after it read the
// sequence it waits on.
struct WakeWord {
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint32_t> waiters{0};

  uint32_t Sequence() const { return sequence.load(std::memory_order_acquire); }
  // Bumps the sequence and wakes every waiter (a system call only when somebody waits).
  void Publish();
  // Returns true as soon as the sequence differs from `seen`, false when `ns` have passed on
  // `clock` without a publication.
  bool WaitForChange(Clock& clock, uint32_t seen, int64_t ns);
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(WakeWord) == 8);

// Futex operations on a 32-bit word that may be shared between processes.
// Sleeps while `word` holds `expected`, at most `ns` of real time; returns early on a wake-up,
// a signal or a spurious wake (the caller reads the word again).
void FutexWait(const std::atomic<uint32_t>& word, uint32_t expected, int64_t ns);
void FutexWakeAll(const std::atomic<uint32_t>& word);

// A wake word in the named shared-memory object "/<ORVEL_SHM_PREFIX><name>".
class SharedWakeWord {
 public:
  // The publisher creates (or takes over) the object; a waiter opens an existing one. Null when
  // that fails (`error` tells why).
  static std::unique_ptr<SharedWakeWord> Create(std::string_view name,
                                                std::string* error = nullptr);
  static std::unique_ptr<SharedWakeWord> Open(std::string_view name, std::string* error = nullptr);

  WakeWord& Word() const { return *memory_->As<WakeWord>(); }

 private:
  explicit SharedWakeWord(std::unique_ptr<SharedMemory> memory) : memory_(std::move(memory)) {}
  std::unique_ptr<SharedMemory> memory_;
};

}  // namespace orvel::platform
