// Fences on GL sync objects.
#include "platform/gfx/gfx_fence.h"

#include <chrono>

#include "platform/gfx/gfx_device.h"

namespace orvel::gfx {

// Tracks GPU progress as values paired with GL sync objects. Signal appends a pair, and
// CompletedValue and WaitForValue consume the queue from the front, raising completed_ and
// deleting each sync that has passed. The mutex guards both the queue and completed_. The
// destructor hands leftover syncs to DeferDeleteSync, as it may run with no device current.
Fence::~Fence() {
  for (auto& p : pending_) DeferDeleteSync(p.second);
}

HRESULT Fence::Signal(uint64_t value) {
  if (CurrentDevice() == nullptr) return kEFail;
  GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  if (sync == nullptr) return kEFail;
  // Unflushed, the sync might never reach the GPU, and a wait from another context could not end.
  glFlush();
  std::lock_guard<std::mutex> lock(mu_);
  pending_.emplace_back(value, sync);
  return kSOk;
}

uint64_t Fence::CompletedValue() {
  std::lock_guard<std::mutex> lock(mu_);
  // Without a context the syncs cannot be polled, so the last known value is returned.
  if (CurrentDevice() == nullptr) return completed_;
  while (!pending_.empty()) {
    const GLenum r = glClientWaitSync(pending_.front().second, 0, 0);
    if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) break;
    // Values signalled out of order never lower the result.
    if (pending_.front().first > completed_) completed_ = pending_.front().first;
    glDeleteSync(pending_.front().second);
    pending_.pop_front();
  }
  return completed_;
}

HRESULT Fence::WaitForValue(uint64_t value, uint32_t timeoutMs) {
  if (CurrentDevice() == nullptr) return kEFail;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::lock_guard<std::mutex> lock(mu_);
  // With 5, 6 and 7 pending, a wait for 6 consumes 5 and 6 and leaves 7. All the waits share one
  // deadline.
  while (completed_ < value && !pending_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // A negative remainder would turn into a huge unsigned timeout, so it becomes 0, a plain poll.
    const GLenum r = glClientWaitSync(pending_.front().second, GL_SYNC_FLUSH_COMMANDS_BIT,
                                      GLuint64(left > 0 ? left : 0));
    if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) return kWaitTimeout;
    if (pending_.front().first > completed_) completed_ = pending_.front().first;
    glDeleteSync(pending_.front().second);
    pending_.pop_front();
  }
  // A value not yet signalled ends here at once with kWaitTimeout when the queue is empty.
  return completed_ >= value ? kSOk : kWaitTimeout;
}

}  // namespace orvel::gfx
