// A child process with pipes on its standard input and output, for multi-process tests.
#include "tests/bus/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace orvel::test {

// Forks and runs a program whose standard input and output are pipes, then lets the test exchange
// lines with it, signal it and collect its exit code. The parent keeps one end of each pipe, and
// bytes read collect in pending_ until ReadLine cuts a line from them. A value of -1 in in_, out_
// or pid_ means closed or already collected, and the methods test for it before use. The
// destructor kills and reaps a child that Wait has not collected.
bool PeerProcess::Start(const std::string& path, const std::vector<std::string>& args) {
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // The copies made by dup2 do not inherit O_CLOEXEC, so they survive execv while the original
    // pipe ends close there.
    dup2(inPipe[0], STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails; Wait then reports 127. _exit skips the exit handlers and
    // stdio buffers copied from the parent.
    _exit(127);
  }
  close(inPipe[0]);
  // Without this the parent would itself hold a write end, and ReadLine would never see the end of
  // output.
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  return true;
}

PeerProcess::~PeerProcess() {
  CloseInput();
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool PeerProcess::ReadLine(std::string& line, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered lines come before the checks of out_ and the deadline, so text already received is
    // returned even after the output has closed.
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    if (out_ < 0) return false;
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) {
      close(out_);
      out_ = -1;
      // Unterminated last text counts as a line: "a\nb" followed by the end gives "a", "b", then
      // false.
      if (!pending_.empty()) {
        line = pending_;
        pending_.clear();
        return true;
      }
      return false;
    }
    pending_.append(buf, size_t(n));
  }
}

// The timeout applies to each line, not to the whole call, and a last line without a line end
// gains one.
std::string PeerProcess::ReadAll(int timeoutMs) {
  std::string all, line;
  while (ReadLine(line, timeoutMs)) all += line + "\n";
  return all;
}

bool PeerProcess::WriteLine(const std::string& line) {
  if (in_ < 0) return false;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void PeerProcess::CloseInput() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
}

bool PeerProcess::Signal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0; }

int PeerProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A reaped pid may be given to another process, so Signal and the destructor must no longer
      // use it.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    usleep(2000);
  }
}

}  // namespace orvel::test
