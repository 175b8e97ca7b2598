// Robust process-shared mutex in a small shm object.
#include "platform/named_mutex.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/shared_memory.h"

namespace orvel::platform {

// Places a pthread mutex in shared memory together with a small state word that settles which
// opener initialises it. The first to move the word from fresh to initialising sets the mutex up
// and publishes it as ready; the others wait for that before they touch it. Locking then works
// directly on the mapped mutex, so every process must agree on this layout.
struct NamedMutex::Shared {
  std::atomic<uint32_t> state;  // 0 fresh, 1 initialising, 2 ready
  uint32_t pad;
  pthread_mutex_t mutex;
};

namespace {
constexpr uint32_t kFresh = 0, kInitialising = 1, kReady = 2;
constexpr int64_t kInitWaitNs = 2'000'000'000;
}  // namespace

NamedMutex::NamedMutex(std::unique_ptr<SharedMemory> shm) : shm_(std::move(shm)) {}
// Defined here because the header only forward-declares SharedMemory. The pthread mutex is not
// destroyed, since other processes may still be using it.
NamedMutex::~NamedMutex() = default;

NamedMutex::Shared* NamedMutex::shared() const { return shm_->As<Shared>(); }

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view name, bool create,
                                             std::string* error) {
  auto shm = SharedMemory::Map(
      name, sizeof(Shared), create ? SharedMemory::Mode::kCreateOrOpen : SharedMemory::Mode::kOpen,
      error);
  if (!shm) return nullptr;
  auto* s = shm->As<Shared>();
  uint32_t expected = kFresh;
  // The exchange lets one opener through, whatever its create flag, and relies on a new object
  // reading as 0.
  if (s->state.compare_exchange_strong(expected, kInitialising)) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&s->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
      // Back to fresh, so that a later opener can try again.
      s->state.store(kFresh);
      if (error) *error = std::string("pthread_mutex_init: ") + std::strerror(rc);
      return nullptr;
    }
    // Pairs with the acquire load in the waiting loop: whoever reads kReady also sees the
    // initialised mutex.
    s->state.store(kReady, std::memory_order_release);
  } else {
    // Another process is initialising it right now: wait briefly for it to finish.
    int64_t deadline = MonotonicNowNs() + kInitWaitNs;
    while (s->state.load(std::memory_order_acquire) != kReady) {
      if (MonotonicNowNs() > deadline) {
        if (error) *error = "named mutex " + shm->Name() + " was never initialised";
        return nullptr;
      }
      sched_yield();
    }
  }
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(shm)));
}

NamedMutex::LockResult NamedMutex::Lock(int64_t timeoutMs) {
  pthread_mutex_t* m = &shared()->mutex;
  int rc;
  if (timeoutMs < 0) {
    rc = pthread_mutex_lock(m);
  } else {
    timespec ts{};
    // pthread_mutex_timedlock takes an absolute CLOCK_REALTIME time. For 1500 ms at tv_nsec
    // 700000000, ns is 1200000000, so tv_sec grows by 2 and tv_nsec becomes 200000000.
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t ns = int64_t(ts.tv_nsec) + timeoutMs % 1000 * 1'000'000;
    ts.tv_sec += timeoutMs / 1000 + ns / 1'000'000'000;
    ts.tv_nsec = long(ns % 1'000'000'000);
    rc = pthread_mutex_timedlock(m, &ts);
  }
  switch (rc) {
    case 0:
      return LockResult::kAcquired;
    case EOWNERDEAD:
      // Without this call before the unlock, the mutex would become permanently unusable. The
      // caller owns it now, but the data it guards may be half updated.
      pthread_mutex_consistent(m);
      return LockResult::kAbandoned;
    case ETIMEDOUT:
      return LockResult::kTimeout;
    default:
      return LockResult::kError;
  }
}

// Each successful Lock, kAbandoned included, needs its own Unlock on the same thread, as the mutex
// is recursive.
void NamedMutex::Unlock() { pthread_mutex_unlock(&shared()->mutex); }

}  // namespace orvel::platform
