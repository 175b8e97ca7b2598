// Priorities of the server's time-critical threads: the process class reaches every thread.
#include "lumoralinkserver/thread_timing.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/clock.h"

namespace {

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The high class is for every thread of the server: the head-tracking thread, started long before
// the IMU thread raises it, must not stay below it (on Linux a nice value belongs to one thread).
// The raising thread alone becomes a real-time one.
TEST(ThreadTiming, TheHighClassReachesTheThreadsAlreadyRunning) {
  std::promise<pid_t> started;
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    started.set_value(ThreadId());
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const pid_t workerId = started.get_future().get();

  struct Seen {
    bool allowed = false;
    int nice = 0, policy = -1;
  };
  Seen seen = std::async(std::launch::async, [] {
                Seen s;
                // Whether this machine lets us raise at all (root or CAP_SYS_NICE).
                s.allowed = setpriority(PRIO_PROCESS, 0, -1) == 0;
                if (!s.allowed) return s;
                orvel::server::RaiseToTimeCritical();
                s.nice = getpriority(PRIO_PROCESS, 0);
                s.policy = sched_getscheduler(0);
                return s;
              }).get();
  errno = 0;
  const int workerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(workerId));
  const int workerPolicy = sched_getscheduler(workerId);
  stop.store(true);
  worker.join();
  if (!seen.allowed) GTEST_SKIP() << "no right to raise priorities here";
  EXPECT_EQ(seen.nice, -10);
  EXPECT_EQ(seen.policy, SCHED_FIFO);
  EXPECT_EQ(workerNice, -10);
  EXPECT_EQ(workerPolicy, SCHED_OTHER);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), -10) << "the main thread";
}

}  // namespace
