// The offscreen test panel: the process's only scan-out. It keeps three primary surfaces, latches
// the pixels of the surface last scanned out, and gives vertical blanks that a test steps by hand
// or that follow the mode's rate on the process clock. Chosen explicitly (Enable) by tests and by
// the driver host; with no display hardware there is no other scan-out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/gfx/gfx_texture.h"
#include "platform/gfx/gfx_types.h"

namespace orvel::gfx {

class Device;

// Thread-safe. The display side (CreateSurfaces, Scanout, WaitForVBlank) runs on the display
// core's threads; the control side (Enable, StepVBlank, LastScanout) on the test's or host's.
class TestPanel {
 public:
  enum class VBlankMode { kStepped, kTimed };
  static constexpr int kSurfaces = 3;

  static TestPanel& Get();

  // Control side. Timed blanks follow `clock` (the system clock when null), which must outlive
  // the panel's use.
  void Enable(VBlankMode mode, platform::Clock* clock = nullptr);
  void Disable();
  bool Enabled() const;
  // Stepped mode: ends the current refresh (wakes every WaitForVBlank).
  void StepVBlank();
  uint64_t VBlankCount() const;
  // Threads waiting in WaitForVBlank for a stepped blank right now: a step reaches them.
  int Waiters() const;
  uint64_t ScanoutCount() const;
  int LastScanoutIndex() const;  // -1 before the first scan-out
  // Pixels (RGBA, as stored in the surface, row 0 first) of the last scan-out.
  bool LastScanout(std::vector<uint8_t>* rgba, uint32_t* width, uint32_t* height) const;
  // The mode last set (0 x 0 before).
  uint32_t Width() const;
  uint32_t Height() const;

  // Display side. Inside a DeviceScope: three sRGB 8-bit surfaces of the mode's size.
  void SetMode(uint32_t width, uint32_t height, uint64_t rateNumerator, uint64_t rateDenominator);
  HRESULT CreateSurfaces(TexturePtr surfaces[kSurfaces]);
  // Inside a DeviceScope of `device`: shows surface `index` (latches its pixels).
  HRESULT Scanout(Device& device, int index);
  // Waits for the next vertical blank, at most timeoutMs: kSOk, or kWaitTimeout (also when the
  // panel is disabled or has no rate).
  HRESULT WaitForVBlank(uint32_t timeoutMs);
  void ReleaseSurfaces();

 private:
  TestPanel() = default;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool enabled_ = false;
  VBlankMode mode_ = VBlankMode::kStepped;
  platform::Clock* clock_ = nullptr;
  platform::SystemClock systemClock_;
  uint32_t width_ = 0, height_ = 0;
  uint64_t rateNum_ = 0, rateDen_ = 1;
  TexturePtr surfaces_[kSurfaces];
  uint64_t vblanks_ = 0;
  int waiters_ = 0;
  uint64_t scanouts_ = 0;
  int lastIndex_ = -1;
  std::vector<uint8_t> latched_;
};

}  // namespace orvel::gfx
