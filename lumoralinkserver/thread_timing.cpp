// Thread priorities and the sleep-then-spin period end.
#include "lumoralinkserver/thread_timing.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lumoralinkserver/server_log.h"

namespace orvel::server {
namespace {

constexpr int64_t kSpinNs = 300'000;
constexpr int kHighNice = -10;
constexpr int kTimeCriticalFifo = 80;

std::atomic<bool> gRefusalLogged{false};

void LogRefusalOnce(const char* what, int error) {
  if (gRefusalLogged.exchange(true)) return;
  SERVER_LOG_INFO("WARNING %s refused (%s); running at the priority given.", what,
                  std::strerror(error));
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
  // Linux priorities belong to threads: "0" is the calling thread.
  if (setpriority(PRIO_PROCESS, 0, kHighNice) != 0) LogRefusalOnce("High priority", errno);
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
