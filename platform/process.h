// Processes: find by image name, start without a shell, ask to close, terminate, wait.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel::platform {

// Image name of a program: the file name without a Windows ".exe" suffix.
std::string ImageName(const std::string& nameOrPath);

// Processes of the calling user whose executable (/proc/<pid>/exe) has this image name
// (a trailing ".exe" in `name` is dropped). The caller's own process is included if it matches.
std::vector<pid_t> FindProcessesByName(const std::string& name);

struct StartOptions {
  std::string path;  // absolute or relative path of the program; never searched in PATH
  std::vector<std::string> args;  // argv[1..]; argv[0] is the path
  std::string workingDir;         // empty: the caller's
  // Environment to pass; nullopt passes the caller's environment unchanged.
  std::optional<std::vector<std::string>> env;
  // Standard input, output and error of the program go to /dev/null instead of the caller's.
  bool nullStdio = false;
};

// posix_spawn of the program (no shell). Returns the child's pid, or -1 with `error` set.
pid_t StartProcess(const StartOptions& options, std::string* error = nullptr);

// SIGTERM: the process may flush and exit on its own.
bool AskToClose(pid_t pid);
// SIGKILL.
bool Terminate(pid_t pid);
// Whether the process still exists (a zombie child of ours counts as ended and is reaped).
bool IsRunning(pid_t pid);
// Waits up to timeoutMs (through the injectable clock) for the process to end; reaps it if it
// is our child. Returns true when it has ended. `exitStatus` gets the wait status of a child.
bool WaitForExit(pid_t pid, int64_t timeoutMs, int* exitStatus = nullptr);

// Lets the process keep the memory it frees for its next allocations. By default the C library
// hands a large block (over 128 KiB at first) or a large free heap top back to the kernel at once,
// so a pass that allocates and frees the same image pyramids every frame takes tens of thousands
// of fresh page faults per frame (more than half of the head tracking's time on a virtual
// machine). With this, blocks up to 32 MiB come from the heap and the heap is trimmed only above
// 512 MiB free. Call it at the top of main, before threads start.
void KeepFreedMemory();

// Folder of the executable of the running process (from /proc/self/exe).
std::string SelfExeDir();

}  // namespace orvel::platform
