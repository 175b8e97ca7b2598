// Shared memory, the robust named mutex and file locks, across real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/file_lock.h"
#include "platform/named_mutex.h"
#include "platform/names.h"
#include "platform/shared_memory.h"
#include "tests/common/test_env.h"

namespace orvel::platform {
namespace {

// Runs `body` in a forked child and returns its exit code.
template <class F>
int InChild(F body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SharedMemory, CreateOpenAndShareAcrossProcesses) {
  std::string error;
  EXPECT_FALSE(SharedMemory::Map("region", 64, SharedMemory::Mode::kOpen, &error));
  EXPECT_NE(error.find("shm_open"), std::string::npos);

  bool created = false;
  auto a = SharedMemory::Map("region", 64, SharedMemory::Mode::kCreateOrOpen, &error, &created);
  ASSERT_TRUE(a) << error;
  EXPECT_TRUE(created);
  EXPECT_EQ(a->Name(), "/" + *ObjectPrefix() + "region");
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(a->As<uint8_t>()[i], 0);

  int rc = InChild([] {
    auto b = SharedMemory::Map("region", 64, SharedMemory::Mode::kOpen);
    if (!b) return 1;
    std::memcpy(b->Data(), "hello", 6);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(a->As<char>(), "hello");

  auto again = SharedMemory::Map("region", 64, SharedMemory::Mode::kCreateOrOpen, &error, &created);
  ASSERT_TRUE(again);
  EXPECT_FALSE(created);
  EXPECT_TRUE(SharedMemory::Unlink("region"));
  EXPECT_FALSE(SharedMemory::Exists("region"));
  EXPECT_STREQ(a->As<char>(), "hello");  // existing mappings survive the unlink
}

TEST(SharedMemory, ShortStaleObjectFailsCleanly) {
  auto small = SharedMemory::Map("stale", 16, SharedMemory::Mode::kCreateOrOpen);
  ASSERT_TRUE(small);
  std::string error;
  EXPECT_FALSE(SharedMemory::Map("stale", 4096, SharedMemory::Mode::kOpen, &error));
  EXPECT_NE(error.find("expected 4096"), std::string::npos) << error;
  // The creating role grows it, and every byte is then usable.
  auto grown = SharedMemory::Map("stale", 4096, SharedMemory::Mode::kCreateOrOpen, &error);
  ASSERT_TRUE(grown) << error;
  grown->As<uint8_t>()[4095] = 1;
}

TEST(SharedMemory, ObjectOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand an object to another user";
  // Another account created the object first and left it open to everybody.
  auto name = ShmObjectName("planted");
  ASSERT_TRUE(name);
  int fd = shm_open(name->c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  for (auto mode : {SharedMemory::Mode::kOpen, SharedMemory::Mode::kCreateOrOpen}) {
    std::string error;
    EXPECT_FALSE(SharedMemory::Map("planted", 64, mode, &error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
  }
  EXPECT_TRUE(SharedMemory::Unlink("planted"));
}

TEST(NamedMutex, AbandonedLockIsHandedOverConsistent) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not model robust mutexes taken over from a dead owner";
#endif
  auto m = NamedMutex::Open("mtx", true);
  ASSERT_TRUE(m);
  // A child takes the lock and dies without releasing it.
  int rc = InChild([] {
    auto child = NamedMutex::Open("mtx", false);
    if (!child || child->Lock(1000) != NamedMutex::LockResult::kAcquired) return 1;
    _exit(0);  // dies holding the lock, its mapping still in place
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(m->Lock(1000), NamedMutex::LockResult::kAbandoned);
  m->Unlock();
  EXPECT_EQ(m->Lock(1000), NamedMutex::LockResult::kAcquired);
  m->Unlock();
}

TEST(NamedMutex, TimesOutWhileAnotherProcessHoldsItAndIsRecursive) {
  auto m = NamedMutex::Open("mtx2", true);
  ASSERT_TRUE(m);
  EXPECT_FALSE(NamedMutex::Open("missing", false));
  // The child holds the lock until told to let go, then keeps it a little longer, so the
  // parent's second wait really waits for a release by another process.
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto child = NamedMutex::Open("mtx2", false);
    child->Lock(-1);
    char c = 1;
    (void)!write(held[1], &c, 1);
    (void)!read(release[0], &c, 1);
    usleep(100000);
    child->Unlock();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  EXPECT_EQ(m->Lock(50), NamedMutex::LockResult::kTimeout);
  ASSERT_EQ(write(release[1], &c, 1), 1);
  EXPECT_EQ(m->Lock(30000), NamedMutex::LockResult::kAcquired);
  EXPECT_EQ(m->Lock(0), NamedMutex::LockResult::kAcquired);  // recursive for its owner
  m->Unlock();
  m->Unlock();
  waitpid(pid, nullptr, 0);
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
}

TEST(FileLock, OneHolderAtATimeAndReleasedOnDeath) {
  bool busy = false;
  EXPECT_FALSE(FileLock::IsHeld("single"));
  auto first = FileLock::TryAcquire("single", &busy);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Path(), RuntimeDir() + "/" + *ObjectPrefix() + "single.lock");
  EXPECT_TRUE(FileLock::IsHeld("single"));
  EXPECT_FALSE(FileLock::TryAcquire("single", &busy));  // same process, second open
  EXPECT_TRUE(busy);
  first.reset();
  EXPECT_FALSE(FileLock::IsHeld("single"));

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto held = FileLock::TryAcquire("single");
    char c = held ? 1 : 0;
    (void)!write(pipeFds[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(pipeFds[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  EXPECT_TRUE(FileLock::IsHeld("single"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(FileLock::IsHeld("single"));
  EXPECT_TRUE(FileLock::TryAcquire("single"));
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace orvel::platform
