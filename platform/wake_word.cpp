// Futex-backed wake words.
#include "platform/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace orvel::platform {
namespace {

long Futex(const std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
  // The shared (not private) form: the word may be mapped by several processes.
  return syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), op, value, timeout, nullptr,
                 0);
}

}  // namespace

void FutexWait(const std::atomic<uint32_t>& word, uint32_t expected, int64_t ns) {
  if (ns <= 0) return;
  timespec ts{};
  ts.tv_sec = time_t(ns / 1'000'000'000);
  ts.tv_nsec = long(ns % 1'000'000'000);
  Futex(word, FUTEX_WAIT, expected, &ts);
}

void FutexWakeAll(const std::atomic<uint32_t>& word) { Futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

void WakeWord::Publish() {
  // Sequentially consistent on both sides: either the waiter sees the new sequence before it
  // sleeps, or the publisher sees the waiter and wakes it.
  sequence.fetch_add(1, std::memory_order_seq_cst);
  if (waiters.load(std::memory_order_seq_cst) != 0) FutexWakeAll(sequence);
}

bool WakeWord::WaitForChange(Clock& clock, uint32_t seen, int64_t ns) {
  if (sequence.load(std::memory_order_acquire) != seen) return true;
  waiters.fetch_add(1, std::memory_order_seq_cst);
  const bool changed = clock.WaitForChange(sequence, seen, ns);
  waiters.fetch_sub(1, std::memory_order_seq_cst);
  return changed;
}

std::unique_ptr<SharedWakeWord> SharedWakeWord::Create(std::string_view name, std::string* error) {
  auto memory = SharedMemory::Map(name, sizeof(WakeWord), SharedMemory::Mode::kCreateOrOpen, error);
  if (!memory) return nullptr;
  return std::unique_ptr<SharedWakeWord>(new SharedWakeWord(std::move(memory)));
}

std::unique_ptr<SharedWakeWord> SharedWakeWord::Open(std::string_view name, std::string* error) {
  auto memory = SharedMemory::Map(name, sizeof(WakeWord), SharedMemory::Mode::kOpen, error);
  if (!memory) return nullptr;
  return std::unique_ptr<SharedWakeWord>(new SharedWakeWord(std::move(memory)));
}

}  // namespace orvel::platform
