// A child process with pipes on its standard input and output, for multi-process tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvel::test {

class PeerProcess {
 public:
  // Starts `path` with `args`; false when it cannot be started.
  bool Start(const std::string& path, const std::vector<std::string>& args);
  ~PeerProcess();
  // Next line of its output without the line end; false at end of output or after timeoutMs.
  bool ReadLine(std::string& line, int timeoutMs = 30000);
  // All remaining output until the process closes it.
  std::string ReadAll(int timeoutMs = 30000);
  // Writes `line` and a line end to its input; false when it cannot be written.
  bool WriteLine(const std::string& line);
  // Closes its input (the peers treat end of input as their cue to go on).
  void CloseInput();
  bool Signal(int sig);
  // Waits for it to end; returns its exit code, or -1 when it did not end normally in time.
  int Wait(int timeoutMs = 30000);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

}  // namespace orvel::test
