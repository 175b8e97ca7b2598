// Running a program of the build as a child process, its output captured in files.
#include "tests/common/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/common/test_env.h"

namespace orvel::test {

// Forks and execs a program with its output sent to two files in a fresh folder, polls for its end
// and reads the files back. Child::pid is above 0 until WaitChild reaps the process and sets it to
// -1, which tells StopChild and RunProgram whether anything is left to kill. Because the output
// sits in files, it can be read while the child runs as well as afterwards. A file that cannot be
// opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Child::Out() const { return ReadFile(outPath); }
std::string Child::Err() const { return ReadFile(errPath); }

Child StartChild(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& workingDir) {
  Child child;
  const std::string dir = MakeTempSubdir("child");
  child.outPath = dir + "/stdout";
  child.errPath = dir + "/stderr";
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    for (const std::string& e : env) {
      const size_t eq = e.find('=');
      // The split is at the first '=', so "A=b=c" sets A to "b=c".
      const std::string name = e.substr(0, eq), value = e.substr(eq + 1);
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    // _exit keeps the parent's exit handlers and buffered output from running a second time in the
    // child. Code 126 means the set-up failed, 127 that execv returned.
    if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A test process may block or ignore signals; the program starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
    execv(path.c_str(), cargv.data());
    _exit(127);
  }
  child.pid = pid;
  return child;
}

int WaitChild(Child& child, int timeoutMs) {
  if (child.pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, which lets the loop reach its deadline. On a
    // time-out pid keeps its value, so StopChild can still act.
    const pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) {
      child.pid = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child killed by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void StopChild(Child& child, int timeoutMs) {
  if (child.pid <= 0) return;
  kill(child.pid, SIGTERM);
  // A result of -1 alone is ambiguous; a pid still above 0 shows that the child was not reaped.
  if (WaitChild(child, timeoutMs) == -1 && child.pid > 0) {
    kill(child.pid, SIGKILL);
    WaitChild(child, timeoutMs);
  }
}

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, int timeoutMs) {
  Child child = StartChild(path, args, env);
  RunResult result;
  result.code = WaitChild(child, timeoutMs);
  if (child.pid > 0) StopChild(child);
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

}  // namespace orvel::test
