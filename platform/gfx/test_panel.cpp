// The offscreen test panel.
#include "platform/gfx/test_panel.h"

#include <chrono>

#include "platform/clock.h"
#include "platform/gfx/gfx_device.h"

namespace orvel::gfx {

// Simulates a display whose frames are kept as pixel copies in memory. The display side sets a
// mode, creates surfaces of that size, then alternates scan-outs with waits for a blank, while the
// control side enables the panel, steps blanks and reads back the latched frame. All state sits
// behind one mutex, which is released during texture work and timed sleeps so that the other side
// is not held up. The condition variable serves stepped waits only.
TestPanel& TestPanel::Get() {
  // Never deleted, so threads still using the panel during process exit do not meet a destroyed
  // mutex.
  static TestPanel* panel = new TestPanel;
  return *panel;
}

void TestPanel::Enable(VBlankMode mode, platform::Clock* clock) {
  std::lock_guard<std::mutex> lock(mu_);
  enabled_ = true;
  mode_ = mode;
  clock_ = clock ? clock : &systemClock_;
}

void TestPanel::Disable() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    enabled_ = false;
  }
  // Wakes stepped waiters, which then see enabled_ false and return kWaitTimeout instead of
  // sitting out their time.
  cv_.notify_all();
}

bool TestPanel::Enabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return enabled_;
}

void TestPanel::StepVBlank() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++vblanks_;
  }
  cv_.notify_all();
}

uint64_t TestPanel::VBlankCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return vblanks_;
}

int TestPanel::Waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_;
}

uint64_t TestPanel::ScanoutCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return scanouts_;
}

int TestPanel::LastScanoutIndex() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastIndex_;
}

bool TestPanel::LastScanout(std::vector<uint8_t>* rgba, uint32_t* width, uint32_t* height) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (lastIndex_ < 0 || latched_.empty()) return false;
  if (rgba) *rgba = latched_;
  if (width) *width = width_;
  if (height) *height = height_;
  return true;
}

uint32_t TestPanel::Width() const {
  std::lock_guard<std::mutex> lock(mu_);
  return width_;
}

uint32_t TestPanel::Height() const {
  std::lock_guard<std::mutex> lock(mu_);
  return height_;
}

// Affects only later CreateSurfaces calls and timed waits; existing surfaces keep their size. A
// rate of 60000/1001 gives a period of about 16683333 ns.
void TestPanel::SetMode(uint32_t width, uint32_t height, uint64_t rateNumerator,
                        uint64_t rateDenominator) {
  std::lock_guard<std::mutex> lock(mu_);
  width_ = width;
  height_ = height;
  rateNum_ = rateNumerator;
  rateDen_ = rateDenominator;
}

HRESULT TestPanel::CreateSurfaces(TexturePtr surfaces[kSurfaces]) {
  uint32_t w = 0, h = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!enabled_) return kEFail;
    w = width_;
    h = height_;
  }
  TexturePtr made[kSurfaces];
  for (int i = 0; i < kSurfaces; ++i) {
    TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = kFormatB8G8R8A8UnormSrgb;
    d.bindFlags = kBindRenderTarget | kBindShaderResource;
    d.miscFlags = kMiscShared;
    const HRESULT hr = CreateTexture2D(d, nullptr, 0, &made[i]);
    if (Failed(hr)) return hr;
  }
  // The new set is published only once all surfaces exist, so a failed creation leaves the
  // previous set in place. Resetting the latch makes LastScanout return false until the next
  // Scanout.
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < kSurfaces; ++i) {
    surfaces_[i] = made[i];
    surfaces[i] = made[i];
  }
  lastIndex_ = -1;
  latched_.clear();
  return kSOk;
}

HRESULT TestPanel::Scanout(Device& device, int index) {
  if (index < 0 || index >= kSurfaces) return kEInvalidArg;
  TexturePtr surface;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!enabled_) return kEFail;
    // This extra reference keeps the texture alive during the unlocked readback, even if
    // ReleaseSurfaces runs meanwhile.
    surface = surfaces_[index];
  }
  if (!surface) return kEFail;
  std::vector<uint8_t> pixels;
  const HRESULT hr = ReadTexture(device, surface, &pixels);
  if (Failed(hr)) return hr;
  std::lock_guard<std::mutex> lock(mu_);
  latched_ = std::move(pixels);
  lastIndex_ = index;
  ++scanouts_;
  return kSOk;
}

HRESULT TestPanel::WaitForVBlank(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!enabled_) return kWaitTimeout;
  if (mode_ == VBlankMode::kStepped) {
    // Only a step after this point ends the wait; earlier steps are not remembered. The waiter
    // count rises under the same lock that the wait releases, so a test that sees it in Waiters()
    // can step without being missed.
    const uint64_t start = vblanks_;
    ++waiters_;
    const bool stepped = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return vblanks_ != start || !enabled_; });
    --waiters_;
    return stepped && enabled_ ? kSOk : kWaitTimeout;
  }
  if (rateNum_ == 0 || rateDen_ == 0) return kWaitTimeout;
  // Timed: the next multiple of the refresh period on the process clock.
  const long double periodNs = 1e9L * (long double)rateDen_ / (long double)rateNum_;
  platform::Clock& clock = *clock_;
  lock.unlock();
  const int64_t now = clock.NowNs();
  // Rounds down to a whole period and adds one, so a call exactly on a blank waits for the
  // following one. At 60/1 with now = 20000000 ns, the quotient 1.2 becomes 2, next is 33333333
  // and the wait 13333333 ns; a 10 ms timeout would sleep 10 ms and return kWaitTimeout.
  const int64_t next = int64_t((long double)(int64_t((long double)now / periodNs) + 1) * periodNs);
  const int64_t wait = next - now;
  if (wait > int64_t(timeoutMs) * 1000000) {
    clock.SleepNs(int64_t(timeoutMs) * 1000000);
    return kWaitTimeout;
  }
  clock.SleepNs(wait > 0 ? wait : 0);
  lock.lock();
  ++vblanks_;
  return kSOk;
}

// Drops only the panel's own references. The latched pixels stay readable, while Scanout returns
// kEFail until CreateSurfaces runs again.
void TestPanel::ReleaseSurfaces() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& s : surfaces_) s.reset();
}

}  // namespace orvel::gfx
