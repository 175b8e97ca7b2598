// The product's window list: no windows to act on.
#include "sources/display/window_list.h"

namespace orvel::driver {
namespace {
// Implements the window list with nothing in it: the enumeration returns without calling its
// visitor, the queries give false, zero or nullopt, and the setters change nothing.
class EmptyWindowList final : public WindowList {
 public:
  void EnumWindows(const std::function<bool(WindowHandle)>&) override {}
  bool IsWindowVisible(WindowHandle) override { return false; }
  uint32_t GetWindowProcessId(WindowHandle) override { return 0; }
  std::optional<std::string> QueryFullProcessImageName(uint32_t) override { return std::nullopt; }
  uint32_t GetExStyle(WindowHandle) override { return 0; }
  void SetExStyle(WindowHandle, uint32_t) override {}
  bool SetLayeredWindowAttributes(WindowHandle, uint32_t, uint8_t, uint32_t) override {
    return false;
  }
};
}  // namespace

// The caller owns the result; the list keeps no state.
std::unique_ptr<WindowList> MakeEmptyWindowList() { return std::make_unique<EmptyWindowList>(); }

}  // namespace orvel::driver
