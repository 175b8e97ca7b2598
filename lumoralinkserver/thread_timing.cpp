// Thread priorities and the sleep-then-spin period end.
#include "lumoralinkserver/thread_timing.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lumoralinkserver/server_log.h"

namespace orvel::server {
namespace {

constexpr int64_t kSpinNs = 100'000;
constexpr int kHighNice = -10;
constexpr int kTimeCriticalFifo = 80;

std::atomic<bool> gRefusalLogged{false};

void LogRefusalOnce(const char* what, int error) {
  if (gRefusalLogged.exchange(true)) return;
  SERVER_LOG_INFO("WARNING %s refused (%s); running at the priority given.", what,
                  std::strerror(error));
}

// The process class: Linux priorities belong to threads, so every thread the process has now is
// raised (the ones started later inherit their starter's). A thread already higher keeps its own.
void RaiseEveryThread(int nice) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    LogRefusalOnce("High priority", errno);
    return;
  }
  while (const dirent* entry = readdir(tasks)) {
    const id_t tid = static_cast<id_t>(std::strtol(entry->d_name, nullptr, 10));
    if (tid == 0) continue;
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (errno != 0 || current <= nice) continue;  // gone meanwhile, or already higher
    if (setpriority(PRIO_PROCESS, tid, nice) != 0 && errno != ESRCH) {
      LogRefusalOnce("High priority", errno);
    }
  }
  closedir(tasks);
}

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void RaiseToTimeCritical() {
  // Against an injected clock there is no real period to keep, and a thread that never really
  // sleeps must not run ahead of everything else.
  if (dynamic_cast<platform::SystemClock*>(&platform::GetClock()) == nullptr) return;
  RaiseEveryThread(kHighNice);
  sched_param param{};
  param.sched_priority = kTimeCriticalFifo;
  if (int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); rc != 0)
    LogRefusalOnce("Real-time thread priority", rc);
  // Wake-ups of the period sleep as close to their time as the kernel allows.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

void WaitUntil(platform::Clock& clock, int64_t deadlineNs) {
  if (dynamic_cast<platform::SystemClock*>(&clock) == nullptr) {
    const int64_t rest = deadlineNs - clock.NowNs();
    if (rest > 0) clock.SleepNs(rest);
    return;
  }
  // The system clock reads CLOCK_MONOTONIC, the clock of the absolute sleep.
  const int64_t wake = deadlineNs - kSpinNs;
  if (clock.NowNs() < wake) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(wake / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(wake % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
  while (clock.NowNs() < deadlineNs) CpuPause();
}

}  // namespace orvel::server
