// A private PulseAudio daemon in the test process's runtime folder ($XDG_RUNTIME_DIR/pulse), with
// a null output (the default), and a null microphone and a second null output named like the
// headset's ("Lumora R7"). Programs started by the test with the same XDG_RUNTIME_DIR reach it
// too.
#pragma once

#include <sys/types.h>

namespace orvel::test {

class PrivatePulse {
 public:
  PrivatePulse() = default;
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // False when the daemon is not installed (see Installed) or did not come up in 30 s.
  bool Start();
  static bool Installed();
  // Stops the daemon where it is (it answers nobody) or lets it go on.
  void Pause(bool paused);

 private:
  pid_t pid_ = -1;
};

// Runs pactl with these arguments against the daemon; its exit status, or -1.
int Pactl(const char* const* args);

}  // namespace orvel::test
