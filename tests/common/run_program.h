// Running a program of the build as a child process, its output captured in files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvel::test {

struct Child {
  pid_t pid = -1;
  std::string outPath, errPath;  // its standard output and error
  std::string Out() const;
  std::string Err() const;
};

// Starts `path` with `args`; `env` entries ("NAME=VALUE") are set in the child on top of this
// process's environment, "NAME=" with nothing after it unsets NAME. Standard input is /dev/null.
Child StartChild(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}, const std::string& workingDir = {});
// Waits for the child to end: its exit code, 128 + signal when a signal ended it, or -1 when it
// did not end within timeoutMs.
int WaitChild(Child& child, int timeoutMs = 30000);
// Stops a child that may still run (SIGTERM, then SIGKILL after timeoutMs) and reaps it.
void StopChild(Child& child, int timeoutMs = 10000);

struct RunResult {
  int code = -1;
  std::string out, err;
};
RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, int timeoutMs = 30000);

std::string ReadFile(const std::string& path);

}  // namespace orvel::test
