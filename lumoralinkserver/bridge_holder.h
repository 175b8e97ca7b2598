// The controller bridge of a run, shared between threads. The VR system thread creates it when the
// runtime comes up and ends it in mirror mode; the camera, head-data and update threads only read
// it. Each reader takes its own reference, so a bridge ended meanwhile stays alive until the last
// reader lets go.
#pragma once

#include <memory>
#include <mutex>

#include "controller/zc_controller.h"

namespace orvel::server {

using BridgeHandle = std::shared_ptr<ZCController>;

// The handle is guarded by a plain mutex: the library's atomic shared_ptr locks with a bit of its
// own and releases it without ordering after a read, which leaves a read and a later exchange
// unordered. The lock is held only to copy or swap the handle; a bridge replaced here is closed
// after the lock is released, by whoever holds its last reference.
class BridgeHolder {
 public:
  // The current bridge, or null when none is open.
  BridgeHandle Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bridge_;
  }
  // Installs a bridge; returns the one it replaces.
  BridgeHandle Set(BridgeHandle bridge) {
    std::lock_guard<std::mutex> lock(mutex_);
    bridge_.swap(bridge);
    return bridge;
  }
  // Takes the bridge out (null afterwards); the caller closes it.
  BridgeHandle Take() { return Set(nullptr); }

 private:
  mutable std::mutex mutex_;
  BridgeHandle bridge_;
};

// The one holder of the server process.
BridgeHolder& GetBridgeHolder();

}  // namespace orvel::server
