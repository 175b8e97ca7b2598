// lumoralinkhcsvc: the controller tracking service process.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "platform/cli_args.h"
#include "platform/process.h"
#include "service/controller_service.h"
#include "service_common/async_logger.h"

namespace {

const orvel::platform::CliTable kCli{
    "lumoralinkhcsvc",
    "",
    "The controller tracking service: talks to the controllers' radio receiver (USB 1915:5210),\n"
    "publishes their state in the shared memory \"controler_service_share\" and serves the\n"
    "controller manager library on 127.0.0.1:36888 until SIGINT or SIGTERM (or a key on a\n"
    "terminal). The headset runtime library normally starts it from its own bin folder.",
    {},
    0,
    0,
    "files:\n"
    "  log    ${XDG_STATE_HOME:-~/.local/state}/ctrl_mrg_service.log (emptied at each start)\n"
    "  input  head.yaml, template_left_hand.yaml, template_right_hand.yaml in the working folder\n"
    "  lock   ${XDG_RUNTIME_DIR:-/tmp}/controler_service_share.lock while it runs\n"
    "exit status: 0 after a stop request, 255 when the start failed (a second service included)"};

// The highest priority the system grants us. An unprivileged process is refused; that is
// reported and the service runs at normal priority.
void RaisePriority() {
  if (setpriority(PRIO_PROCESS, 0, -20) != 0) {
    std::cerr << "set HIGH_PRIORITY_CLASS failed" << std::endl;
  }
}

// Blocks until SIGTERM or SIGINT arrives, or a character is typed on a terminal. End of file or
// a standard input that is not a terminal is no stop request: the headset runtime starts the
// service with null standard handles.
int WaitForStopRequest(const sigset_t& stopSignals) {
  int sfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sfd < 0) {
    // Without a signal descriptor (out of descriptors) the signals are still taken synchronously.
    int signo = 0;
    while (sigwait(&stopSignals, &signo) != 0) {
    }
    return signo;
  }
  bool watchStdin = isatty(STDIN_FILENO) == 1;
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int n = poll(fds, watchStdin ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(sfd, &info, sizeof(info)) == ssize_t(sizeof(info))) {
        close(sfd);
        return int(info.ssi_signo);
      }
    }
    if (watchStdin && fds[1].revents) {
      char c;
      if (read(STDIN_FILENO, &c, 1) == 1) {
        close(sfd);
        return 0;
      }
      watchStdin = false;  // end of file: keep waiting for a signal
    }
  }
  close(sfd);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  orvel::platform::CliArgs args(kCli);
  if (auto code = args.Parse(argc, argv)) return *code;
  orvel::platform::KeepFreedMemory();

  // Stop signals are taken synchronously by the main thread; every thread started later inherits
  // the blocked mask. A peer that closes its socket must not kill the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  RaisePriority();

  int code = 0;
  {
    tamo::ControllerService service;
    if (service.Initialize()) {
      std::printf("service start success\n");
      std::fflush(stdout);
      const int reason = WaitForStopRequest(stopSignals);
      tamo::LogPrintf("%s info:service stopping (signal %d)\n", "ctrl_svc", reason);
    } else {
      std::printf("service start failed\n");
      std::fflush(stdout);
      code = -1;
    }
  }
  tamo::LogPrintf("%s info:service stopped\n", "ctrl_svc");
  tamo::AsyncFileLogger::Instance().Flush(2000);
  return code;
}
