// The window list that the media-player mitigation walks: top-level windows, their processes and
// extended styles. The Linux build has no window system of this kind, so the product's list is
// empty; tests supply a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvel::driver {

using WindowHandle = uint64_t;
constexpr uint32_t kWsExLayered = 0x00080000;
constexpr uint32_t kLwaAlpha = 0x2;

// Called from the mitigation thread only.
class WindowList {
 public:
  virtual ~WindowList() = default;
  // Calls visit for each top-level window until it returns false.
  virtual void EnumWindows(const std::function<bool(WindowHandle)>& visit) = 0;
  virtual bool IsWindowVisible(WindowHandle window) = 0;
  virtual uint32_t GetWindowProcessId(WindowHandle window) = 0;
  // The full image path of a process opened for limited query; nullopt when it cannot be opened
  // or its path does not fit 260 bytes.
  virtual std::optional<std::string> QueryFullProcessImageName(uint32_t pid) = 0;
  virtual uint32_t GetExStyle(WindowHandle window) = 0;
  virtual void SetExStyle(WindowHandle window, uint32_t style) = 0;
  virtual bool SetLayeredWindowAttributes(WindowHandle window, uint32_t colorKey, uint8_t alpha,
                                          uint32_t flags) = 0;
};

// A list without windows.
std::unique_ptr<WindowList> MakeEmptyWindowList();

}  // namespace orvel::driver
