// Named, process-shared, robust, recursive mutex in place of a Windows named mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvel::platform {

class SharedMemory;

// A pthread mutex in its own shm object "/<prefix><name>". Like a Windows mutex it is recursive
// for its owning thread, and a lock whose owner died is made consistent and handed to the next
// caller (reported as kAbandoned). Lock/Unlock may be called from any thread; the object must
// outlive every thread that uses it.
class NamedMutex {
 public:
  enum class LockResult { kAcquired, kAbandoned, kTimeout, kError };

  // Opens the mutex, creating it when `create` is true and nobody has yet.
  static std::unique_ptr<NamedMutex> Open(std::string_view name, bool create,
                                          std::string* error = nullptr);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // timeoutMs < 0 waits forever. The wait runs on the real clock (it is a kernel wait).
  LockResult Lock(int64_t timeoutMs);
  void Unlock();

  static bool Acquired(LockResult r) {
    return r == LockResult::kAcquired || r == LockResult::kAbandoned;
  }

 private:
  explicit NamedMutex(std::unique_ptr<SharedMemory> shm);
  struct Shared;
  Shared* shared() const;
  std::unique_ptr<SharedMemory> shm_;
};

}  // namespace orvel::platform
