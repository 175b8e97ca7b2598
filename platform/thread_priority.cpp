// Real-time scheduling for a latency-critical thread.
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <cstring>

namespace orvel::platform {

bool RaiseThreadToRealTime(int priority, std::string* error) {
  // Wake-ups of the thread's timed waits as close to their time as the kernel allows.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  sched_param param{};
  param.sched_priority = priority;
  if (int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); rc != 0) {
    if (error) *error = std::strerror(rc);
    return false;
  }
  return true;
}

}  // namespace orvel::platform
