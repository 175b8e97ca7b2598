// Process lookup and control through /proc, posix_spawn and signals.
#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/clock.h"

// Finds, starts, signals and awaits processes by pid, and adjusts the allocator of the current
// one. Lookup compares the executable links in /proc with a normalised name. Starting returns a
// pid that the other calls accept, and a failed start returns -1, which they treat as not running.
// Both the running check and the timed wait go through one helper that also reaps ended children.
extern char** environ;

namespace orvel::platform {

// Drops the folder and then a trailing ".exe" in any letter case: "bin/Game.EXE" becomes "Game". A
// name that is just ".exe" stays whole.
std::string ImageName(const std::string& nameOrPath) {
  std::string base = std::filesystem::path(nameOrPath).filename().string();
  const std::string exe = ".exe";
  if (base.size() > exe.size() &&
      strcasecmp(base.c_str() + base.size() - exe.size(), exe.c_str()) == 0)
    base.resize(base.size() - exe.size());
  return base;
}

std::vector<pid_t> FindProcessesByName(const std::string& name) {
  std::vector<pid_t> pids;
  const std::string wanted = ImageName(name);
  const uid_t me = getuid();
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string dir = entry.path().filename().string();
    if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    // Other users' processes are skipped, as are those that vanish during the scan.
    if (stat(entry.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    std::error_code linkEc;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkEc);
    if (linkEc) continue;
    std::string base = exe.filename().string();
    // The kernel adds this suffix to the link once the program file has been unlinked or replaced,
    // so "host (deleted)" still matches "host".
    const std::string deleted = " (deleted)";
    if (base.size() > deleted.size() && base.ends_with(deleted))
      base.resize(base.size() - deleted.size());
    if (base == wanted) pids.push_back(pid_t(std::stol(dir)));
  }
  return pids;
}

pid_t StartProcess(const StartOptions& options, std::string* error) {
  if (options.path.empty()) {
    if (error) *error = "no program to start";
    return -1;
  }
  std::vector<std::string> argvStore;
  argvStore.push_back(options.path);
  argvStore.insert(argvStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argvStore is complete; a later push_back could move the
  // strings and leave them dangling.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  std::vector<char*> envp;
  // Without options.env the child inherits this process's environment; otherwise the given list
  // replaces it entirely.
  char** envArg = environ;
  if (options.env) {
    envStore = *options.env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.workingDir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  if (options.nullStdio) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The signal sets above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // posix_spawn returns the error number itself rather than setting errno, and it does not search
  // PATH.
  int rc = posix_spawn(&pid, options.path.c_str(), &actions, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = "start " + options.path + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// The pid > 0 test matters because kill treats 0 and negative values as process groups, and -1 as
// every process it may signal.
bool AskToClose(pid_t pid) { return pid > 0 && kill(pid, SIGTERM) == 0; }
bool Terminate(pid_t pid) { return pid > 0 && kill(pid, SIGKILL) == 0; }

namespace {
// Reaps a child of ours if it has ended; true when `pid` is gone (or was never ours and is gone).
bool Ended(pid_t pid, int* exitStatus) {
  int status = 0;
  // A child can be reaped once, so only the call that reaps it receives the exit status; later
  // calls report it as ended and leave *exitStatus alone.
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    if (exitStatus) *exitStatus = status;
    return true;
  }
  if (r == 0) return false;  // our child, still running
  // Not our child (ECHILD): look at the process itself.
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A zombie that belongs to somebody else has ended too.
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* f = fopen(path, "r");
  if (!f) return true;
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  // The state letter follows the parenthesised command name, which may itself contain ')', so the
  // search runs from the end: "42 (a) b) Z" still yields Z.
  const char* close = strrchr(buf, ')');
  return n > 0 && close && close[1] == ' ' && close[2] == 'Z';
}
}  // namespace

bool IsRunning(pid_t pid) { return pid > 0 && !Ended(pid, nullptr); }

// Polls every 5 ms and checks the process before the deadline, so a timeout of 0 is a single test.
// On a timeout the process is left running.
bool WaitForExit(pid_t pid, int64_t timeoutMs, int* exitStatus) {
  if (pid <= 0) return true;
  Clock& clock = GetClock();
  const int64_t deadline = clock.NowNs() + timeoutMs * 1'000'000;
  while (!Ended(pid, exitStatus)) {
    if (clock.NowNs() >= deadline) return false;
    clock.SleepMs(5);
  }
  return true;
}

void KeepFreedMemory() {
  // Fixing either value also ends the library's own sliding of both.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Blocks under the 32 MiB mmap threshold normally come from the heap, and this keeps up to 512
  // MiB of free memory at its top instead of returning it to the system.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

std::string SelfExeDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Falls back to the current directory when the link cannot be read.
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace orvel::platform
