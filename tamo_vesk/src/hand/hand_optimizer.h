// The per-hand pose optimiser as the identification driver sees it: a small interface so that the
// driver's tests can put a recording fake in its place.
#pragma once

#include <vector>

#include "core/tracking_records.h"

namespace tamo_hand {

// Called from the engine's camera-frame path only, one call at a time; no locks.
class HandOptimizer {
 public:
  virtual ~HandOptimizer() = default;
  // Starts a new track from the frame's hand state.
  virtual void Restart(const TrackingFrame& frame) = 0;
  // Adds the frame to the window, refines, writes the result into frame.state. False when the
  // store is empty (no Restart yet) or the frame cannot be used; then nothing changes.
  virtual bool Optimize(TrackingFrame& frame, const std::vector<ImuFrame>& imuWindow) = 0;
  // Carries base to out's time with the samples between the two times; rotation receives the
  // integrated rotation (w, x, y, z), saturation 1 or 0. Always true.
  virtual bool PropagateImu(HandState& out, const HandState& base,
                            const std::vector<ImuFrame>& imuWindow, std::vector<float>& rotation,
                            int& saturation) = 0;
  virtual int FrameCount() const = 0;
  // Time (ms) of the newest stored frame; minus infinity (infinitely old) when nothing is stored.
  virtual double LatestFrameTime() const = 0;
  // False, out unchanged, when nothing is stored.
  virtual bool CopyLatestFrame(HandState& out) const = 0;
};

}  // namespace tamo_hand
