// A monotonic fence of a device, in place of a shared ID3D11Fence: the device signals values in
// command order, and a waiter waits (bounded) until a value is reached.
#pragma once

#include <GLES3/gl3.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/gfx/gfx_types.h"

namespace orvel::gfx {

// Signal and the waits are called inside a DeviceScope of any device of the process.
class Fence {
 public:
  ~Fence();
  // Queues "value reached" after the current context's commands so far, and flushes them.
  HRESULT Signal(uint64_t value);
  // The highest value whose commands have completed.
  uint64_t CompletedValue();
  // Waits at most timeoutMs for `value`; kSOk, or kWaitTimeout when the time ran out.
  HRESULT WaitForValue(uint64_t value, uint32_t timeoutMs);

 private:
  std::mutex mu_;
  uint64_t completed_ = 0;
  std::deque<std::pair<uint64_t, GLsync>> pending_;  // in signal order
};

}  // namespace orvel::gfx
