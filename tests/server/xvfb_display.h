// A private Xvfb server on a display number it picks itself (-displayfd), so parallel test runs
// never share a display.
#pragma once

#include <sys/types.h>

#include <string>

namespace orvel::test {

class XvfbDisplay {
 public:
  XvfbDisplay() = default;
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  static bool Installed();
  // Starts a 1920 x 1080 screen; false when Xvfb is missing or did not come up in 30 s.
  bool Start();
  // Ends the server (its clients lose their connection).
  void Stop();
  // ":<number>"
  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace orvel::test
