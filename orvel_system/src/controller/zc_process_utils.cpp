// Process utilities over /proc, posix_spawn and signals.
#include "controller/zc_process_utils.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process.h"
#include "platform/utf.h"

namespace {

// The owner of a process, or -1 when it is gone.
uid_t OwnerOf(pid_t pid) {
  struct stat st {};
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

}  // namespace

pid_t FindProcessIdByName(const std::wstring& imageName) {
  // The wanted name and each candidate below go through the same ImageName, so both are normalised
  // alike before the comparison.
  const std::string wanted = orvel::platform::ImageName(orvel::platform::WideToUtf8(imageName));
  std::error_code ec;
  const uid_t me = getuid();
  for (auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string dir = entry.path().filename().string();
    // Process folders in /proc have all-digit names. Skipping the rest also keeps std::stol from
    // getting text it would throw on.
    if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(dir));
    // A process that ended since the listing has owner -1, which does not match the caller, so it
    // is skipped here as well.
    if (OwnerOf(pid) != me) continue;
    std::error_code linkEc;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkEc);
    // The link cannot be read for a process that has just gone, for example; the search goes on
    // with the next entry.
    if (linkEc) continue;
    if (strcasecmp(orvel::platform::ImageName(exe.filename().string()).c_str(), wanted.c_str()) ==
        0)
      return pid;
  }
  return 0;
}

bool CloseProcessWindowsProc(pid_t pid) { return orvel::platform::AskToClose(pid); }

int TerminateProcessesByName(const std::string& imageName) {
  const uid_t me = getuid();
  const pid_t self = getpid();
  int killed = 0;
  for (pid_t pid : orvel::platform::FindProcessesByName(imageName)) {
    // Without the test against its own id, a caller that shares the image name would kill itself.
    if (pid == self || OwnerOf(pid) != me) continue;
    if (orvel::platform::Terminate(pid)) {
      // The result of this bounded wait is not used: a process counts as killed once Terminate
      // returns true.
      orvel::platform::WaitForExit(pid, 1000);
      ++killed;
    }
  }
  return killed;
}

pid_t StartProcessHidden(const std::string& path, std::string* error) {
  orvel::platform::StartOptions options;
  options.path = path;
  options.nullStdio = true;  // the service runs detached from the host's console
  pid_t pid = orvel::platform::StartProcess(options, error);
  return pid > 0 ? pid : 0;
}
