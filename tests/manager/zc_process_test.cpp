// Process utilities of the runtime library: find by name, and terminating stale copies of the
// tracking service only when they belong to the calling user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "controller/zc_controller_exports.h"
#include "controller/zc_process_utils.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "protocol/service_share.h"
#include "tests/common/test_env.h"

namespace {

// The image name of this test process's service look-alike: unique, so that the kill by name
// under test never reaches a service (or look-alike) that another run started.
std::string LookalikeName() { return "lumoralinkhcsvc-test" + std::to_string(getpid()); }

// A copy of sleep(1) under the given name, in a folder anybody may enter.
std::string ServiceLookalike(const std::string& name = LookalikeName()) {
  std::string dir = orvel::test::MakeTempSubdir("svc");
  std::string path = dir + "/" + name;
  std::filesystem::copy_file("/bin/sleep", path);
  chmod(orvel::test::TempDir().c_str(), 0755);
  chmod(dir.c_str(), 0755);
  chmod(path.c_str(), 0755);
  return path;
}

// Whether another user can reach `path`: every folder above it must let others pass.
bool OthersCanReach(const std::string& path) {
  for (auto p = std::filesystem::path(path).parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

pid_t StartAs(const std::string& path, uid_t uid) {
  pid_t pid = fork();
  if (pid == 0) {
    if (uid != getuid() &&
        (setgroups(0, nullptr), setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
      _exit(3);
    execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
    _exit(4);
  }
  return pid;
}

// Waits until the look-alike runs under the service's name (the child has exec'd).
bool SeenByName(pid_t pid) {
  return orvel::test::WaitFor(
      [&] {
        auto pids = orvel::platform::FindProcessesByName("lumoralinkhcsvc");
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
      },
      10000);
}

TEST(ZCProcess, StaleServiceOfThisUserIsTerminatedWhereverItLies) {
  const std::string path = ServiceLookalike();
  pid_t stale = StartAs(path, getuid());
  ASSERT_GT(stale, 0);
  ASSERT_TRUE(orvel::test::WaitFor(
      [&] {
        auto pids = orvel::platform::FindProcessesByName(LookalikeName());
        return std::find(pids.begin(), pids.end(), stale) != pids.end();
      },
      10000));
  EXPECT_GE(TerminateProcessesByName(LookalikeName()), 1);
  EXPECT_FALSE(orvel::platform::IsRunning(stale));
  EXPECT_NE(FindProcessIdByName(orvel::platform::Utf8ToWide(LookalikeName())), stale);

  // Lookup by image name ignores case and a ".exe" suffix.
  const std::string probeName = "zcprobe" + std::to_string(getpid());
  pid_t probe = StartAs(ServiceLookalike(probeName), getuid());
  const std::wstring upper = L"ZCPROBE" + std::to_wstring(getpid()) + L".exe";
  EXPECT_TRUE(orvel::test::WaitFor([&] { return FindProcessIdByName(upper) == probe; }, 10000));
  kill(probe, SIGKILL);
  waitpid(probe, nullptr, 0);
  EXPECT_EQ(FindProcessIdByName(upper), 0);
}

TEST(ZCProcess, AnotherUsersServiceIsLeftAlone) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const std::string path = ServiceLookalike();
  if (!OthersCanReach(path))
    GTEST_SKIP() << "the temporary folder is closed to other users: " << path;
  const uid_t nobody = 65534;
  pid_t other = StartAs(path, nobody);
  ASSERT_GT(other, 0);
  // Wait until the child has switched user and runs the look-alike.
  ASSERT_TRUE(orvel::test::WaitFor(
      [&] {
        struct stat st {};
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(other) + "/exe", ec);
        return !ec && exe.filename() == LookalikeName() &&
               stat(("/proc/" + std::to_string(other)).c_str(), &st) == 0 && st.st_uid == nobody;
      },
      10000));
  TerminateProcessesByName(LookalikeName());
  EXPECT_NE(FindProcessIdByName(orvel::platform::Utf8ToWide(LookalikeName())), other);
  EXPECT_TRUE(orvel::platform::IsRunning(other));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// The next two start a look-alike under the service's own name, which opening the controller
// system ends: safe only because this executable runs in a PID namespace of its own.

// A killed service whose share is still held (here by a second process that shares its lock):
// opening the controller system waits for the share and then reports failure instead of
// starting a service that would find the share taken.
TEST(ZCProcess, OpenFailsWhileAKilledServiceStillHoldsItsShare) {
  const std::string lockPath = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" +
                               std::getenv("ORVEL_SHM_PREFIX") + tamo::kServiceShareName + ".lock";
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const pid_t stale =
      StartAs(ServiceLookalike("lumoralinkhcsvc"), getuid());  // inherits the locked descriptor
  const pid_t holder = fork();
  if (holder == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(4);
  }
  close(fd);
  ASSERT_GT(stale, 0);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(SeenByName(stale));
  ASSERT_TRUE(orvel::platform::FileLock::IsHeld(tamo::kServiceShareName));

  EXPECT_EQ(olSHM_ZCHTOpen(), 0);
  EXPECT_FALSE(orvel::platform::IsRunning(stale));  // the stale service was ended

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_FALSE(orvel::platform::FileLock::IsHeld(tamo::kServiceShareName));
}

// The share is released a moment after the stale service was killed: the new service starts
// only then, so it finds the share free and the controller system opens.
TEST(ZCProcess, OpenWaitsUntilAKilledServiceHasReleasedItsShare) {
  // The service starts in this working folder and its engine needs the calibration there.
  const std::string work = orvel::test::MakeTempSubdir("work");
  orvel::test::PutEngineCalibration(work);
  ASSERT_EQ(chdir(work.c_str()), 0);
  setenv("ORVEL_SYSFS_ROOT", orvel::test::MakeTempSubdir("sysfs").c_str(), 1);  // no receiver
  const std::string lockPath = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" +
                               std::getenv("ORVEL_SHM_PREFIX") + tamo::kServiceShareName + ".lock";
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const pid_t stale = StartAs(ServiceLookalike("lumoralinkhcsvc"), getuid());
  const pid_t lingering = fork();  // lets go of the share two seconds from now
  if (lingering == 0) {
    execl("/bin/sleep", "sleep", "2", static_cast<char*>(nullptr));
    _exit(4);
  }
  close(fd);
  ASSERT_GT(stale, 0);
  ASSERT_GT(lingering, 0);
  ASSERT_TRUE(SeenByName(stale));

  EXPECT_EQ(olSHM_ZCHTOpen(), 1);
  EXPECT_FALSE(orvel::platform::IsRunning(stale));
  EXPECT_EQ(olSHM_ZCHTClose(), 1);
  waitpid(lingering, nullptr, 0);
}

}  // namespace
