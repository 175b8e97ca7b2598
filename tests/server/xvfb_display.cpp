// Private Xvfb server for the alert window tests.
#include "xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

// Runs an X server as a child process and learns its display number through a pipe the child
// inherits. Start spawns it, then collects digits until a line end, so "99\n" becomes the name
// ":99". Stop, which the destructor also calls, terminates the child and reaps it, including one
// that started but did not report a number in time.
extern char** environ;

namespace orvel::test {

namespace {
constexpr char kXvfb[] = "/usr/bin/Xvfb";
}

bool XvfbDisplay::Installed() { return access(kXvfb, X_OK) == 0; }

bool XvfbDisplay::Start() {
  if (!Installed()) return false;
  int fds[2];
  if (pipe(fds) != 0) return false;
  const std::string fd = std::to_string(fds[1]);
  const char* args[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen",  "0",
                        "1920x1080x24", "-nolisten",  "tcp",      "-noreset", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, kXvfb, &actions, nullptr, const_cast<char**>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child now holds the write end. With the parent's copy closed, a server that exits early
  // gives end of file, and the read below ends the loop before the deadline.
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(fds[0]);
    return false;
  }
  // Xvfb writes its display number and a line end once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fds[0], &c, 1) != 1) break;
    if (c == '\n') {
      name_ = ":" + number;
      break;
    }
    number += c;
  }
  close(fds[0]);
  return !name_.empty();
}

void XvfbDisplay::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

XvfbDisplay::~XvfbDisplay() { Stop(); }

}  // namespace orvel::test
