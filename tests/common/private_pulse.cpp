// A private PulseAudio daemon for tests.
#include "tests/common/private_pulse.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Spawns a PulseAudio daemon as a direct child, waits for its native socket to appear, and stops
// and reaps it in the destructor. pid_ is above 0 while there is a child to signal. The daemon and
// pactl both inherit this process's environment, so XDG_RUNTIME_DIR must be set before Start and
// stay unchanged for pactl to find the socket.
extern char** environ;

namespace orvel::test {

bool PrivatePulse::Installed() { return access("/usr/bin/pulseaudio", X_OK) == 0; }

bool PrivatePulse::Start() {
  if (!Installed()) return false;
  // Running in the foreground keeps the daemon in the spawned process, so pid_ is the one to
  // signal and reap. -n skips the default start-up script, which leaves just the modules given
  // with -L.
  const char* args[] = {"pulseaudio",
                        "-n",
                        "--daemonize=no",
                        "--log-level=error",
                        "--exit-idle-time=-1",
                        "--disallow-exit",
                        "--use-pid-file=no",
                        "--system=no",
                        "-L",
                        "module-null-sink sink_name=orvel_null",
                        "-L",
                        "module-native-protocol-unix",
                        "-L",
                        "module-null-source source_name=orvel_mic description='Lumora R7'",
                        "-L",
                        "module-null-sink sink_name=orvel_headset "
                        "sink_properties=device.description='Lumora\\ R7'",
                        nullptr};
  if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
    pid_ = -1;
    return false;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string socket = std::string(runtime ? runtime : "") + "/pulse/native";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // On a time-out pid_ is kept, so the destructor still ends the daemon.
  while (access(socket.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void PrivatePulse::Pause(bool paused) {
  if (pid_ > 0) kill(pid_, paused ? SIGSTOP : SIGCONT);
}

PrivatePulse::~PrivatePulse() {
  if (pid_ > 0) {
    // A stopped process does not act on SIGTERM until it is continued, so after Pause(true) the
    // waitpid below would hang without this.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
}

int Pactl(const char* const* args) {
  std::vector<char*> argv{const_cast<char*>("pactl")};
  for (const char* const* a = args; *a; ++a) argv.push_back(const_cast<char*>(*a));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "pactl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace orvel::test
