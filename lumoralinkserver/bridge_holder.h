// The controller bridge of a run, shared between threads. The VR system thread creates it when the
// runtime comes up and ends it in mirror mode; the camera, head-data and update threads only read
// it. Each reader takes its own reference, so a bridge ended meanwhile stays alive until the last
// reader lets go.
#pragma once

#include <atomic>
#include <memory>

#include "controller/zc_controller.h"

namespace orvel::server {

using BridgeHandle = std::shared_ptr<ZCController>;

class BridgeHolder {
 public:
  // The current bridge, or null when none is open.
  BridgeHandle Get() const { return bridge_.load(std::memory_order_acquire); }
  // Installs a bridge; returns the one it replaces.
  BridgeHandle Set(BridgeHandle bridge) {
    return bridge_.exchange(std::move(bridge), std::memory_order_acq_rel);
  }
  // Takes the bridge out (null afterwards); the caller closes it.
  BridgeHandle Take() { return Set(nullptr); }

 private:
  std::atomic<BridgeHandle> bridge_;
};

// The one holder of the server process.
BridgeHolder& GetBridgeHolder();

}  // namespace orvel::server
