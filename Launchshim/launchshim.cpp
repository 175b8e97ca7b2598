// libLaunchshim64: opens a document, folder, URL or program for a host application.
// A program file with execute permission is started directly; anything else goes to the desktop's
// opener (xdg-open). Both get an argument vector, never a shell, so the target is always passed
// as one argument whatever characters it holds.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/utf.h"
#include "platform/win_types.h"

extern char** environ;

namespace {
// Result codes in the shell's convention: above 32 is success.
constexpr intptr_t kOpened = 42;
constexpr intptr_t kOutOfResources = 0;
constexpr intptr_t kFileNotFound = 2;    // ERROR_FILE_NOT_FOUND
constexpr intptr_t kAccessDenied = 5;    // SE_ERR_ACCESSDENIED
constexpr intptr_t kNoAssociation = 31;  // SE_ERR_NOASSOC

constexpr int64_t kOpenerWaitMs = 5000;

HINSTANCE Result(intptr_t code) { return reinterpret_cast<HINSTANCE>(code); }

bool LooksLikeUrl(const std::string& target) {
  // scheme ":" with an RFC 3986 scheme of two or more letters (so "C:" style paths don't count)
  size_t colon = target.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// Maps xdg-open's exit status to the shell's codes.
intptr_t FromOpenerStatus(int status) {
  if (!WIFEXITED(status)) return kNoAssociation;
  switch (WEXITSTATUS(status)) {
    case 0:
      return kOpened;
    case 2:
      return kFileNotFound;
    case 3:
      return kNoAssociation;  // no tool to open it
    default:
      return kNoAssociation;
  }
}

intptr_t Spawn(const char* program, bool searchPath, char* const argv[], pid_t* pid) {
  int rc = searchPath ? posix_spawnp(pid, program, nullptr, nullptr, argv, environ)
                      : posix_spawn(pid, program, nullptr, nullptr, argv, environ);
  if (rc == 0) return kOpened;
  if (rc == ENOENT) return searchPath ? kNoAssociation : kFileNotFound;
  if (rc == EACCES || rc == EPERM) return kAccessDenied;
  return kOutOfResources;
}

intptr_t Launch(const std::string& target) {
  if (target.empty()) return kFileNotFound;
  struct stat st {};
  const bool exists = stat(target.c_str(), &st) == 0;
  if (!exists && !LooksLikeUrl(target)) return kFileNotFound;

  // A relative path that begins with "-" would be read as an option by the opener (and as a
  // login-shell name by a started shell script): it is passed as "./-..." instead.
  const std::string path = exists && target[0] == '-' ? "./" + target : target;

  if (exists && S_ISREG(st.st_mode) && access(target.c_str(), X_OK) == 0) {
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    pid_t pid;
    intptr_t rc = Spawn(program.c_str(), false, argv, &pid);
    // The program runs on by itself; reap it when it ends so no zombie is left in the host.
    if (rc == kOpened) std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return rc;
  }

  std::string opener = "xdg-open";
  std::string arg = path;
  char* argv[] = {opener.data(), arg.data(), nullptr};
  pid_t pid;
  intptr_t rc = Spawn(opener.c_str(), true, argv, &pid);
  if (rc != kOpened) return rc;
  // xdg-open returns once the handler is started; its status tells success from failure.
  auto& clock = orvel::platform::GetClock();
  const int64_t deadline = clock.NowNs() + kOpenerWaitMs * 1'000'000;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return FromOpenerStatus(status);
    if (r < 0) return kOpened;  // reaped elsewhere (host ignores SIGCHLD): assume it started
    if (clock.NowNs() >= deadline) {
      // Still running after the wait: the handler is up. Reap it later without blocking the host.
      std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
      return kOpened;
    }
    clock.SleepMs(10);
  }
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) HINSTANCE ShellExeA(const char* target) {
  if (!target) return Result(kFileNotFound);
  std::cout << target << std::endl;
  return Result(Launch(target));
}

__attribute__((visibility("default"))) HINSTANCE ShellExeW(const wchar_t* target) {
  if (!target) return Result(kFileNotFound);
  std::cout << orvel::platform::WideToUtf8(target) << std::endl;  // UTF-8 on the narrow stream
  return Result(Launch(orvel::platform::WideToUtf8(target)));
}

}  // extern "C"
