// Process start, lookup by image name, close and termination; the simulator program.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/common/test_env.h"

namespace orvel::platform {
namespace {

// A copy of /bin/sleep under a name of our own (with this test process's id in it, as other
// test processes may run the same test at once), so lookups see only our processes.
std::string MakeProgram(const std::string& stem) {
  std::string path = test::MakeTempSubdir("bin") + "/" + stem + "-" + std::to_string(getpid());
  std::filesystem::copy_file("/bin/sleep", path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(Process, ImageNameDropsExeSuffix) {
  EXPECT_EQ(ImageName("lumoralinkhcsvc.exe"), "lumoralinkhcsvc");
  EXPECT_EQ(ImageName("C/x/LumoraLink.EXE"), "LumoraLink");
  EXPECT_EQ(ImageName("/usr/bin/orvel-sim"), "orvel-sim");
}

TEST(Process, StartFindAskToCloseAndWait) {
  const std::string path = MakeProgram("orvelsleeper");
  const std::string name = std::filesystem::path(path).filename().string();
  std::string error;
  pid_t pid = StartProcess({path, {"30"}, "", std::nullopt}, &error);
  ASSERT_GT(pid, 0) << error;
  auto found = FindProcessesByName(name + ".exe");
  EXPECT_NE(std::find(found.begin(), found.end(), pid), found.end());
  EXPECT_TRUE(IsRunning(pid));
  EXPECT_FALSE(WaitForExit(pid, 50));
  ASSERT_TRUE(AskToClose(pid));
  int status = 0;
  EXPECT_TRUE(WaitForExit(pid, 20000, &status));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(IsRunning(pid));
  EXPECT_TRUE(FindProcessesByName(name).empty());
}

TEST(Process, TerminateKills) {
  const std::string path = MakeProgram("orvelsleeper2");
  pid_t pid = StartProcess({path, {"30"}, "", std::nullopt});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Terminate(pid));
  int status = 0;
  EXPECT_TRUE(WaitForExit(pid, 20000, &status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Process, WorkingDirectoryAndEnvironmentAndNoPathSearch) {
  const std::string dir = test::MakeTempSubdir("cwd");
  pid_t pid = StartProcess({"/bin/sh",
                            {"-c", "pwd > out.txt; echo \"$ORVEL_X\" >> out.txt"},
                            dir,
                            std::vector<std::string>{"ORVEL_X=42"}});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(WaitForExit(pid, 20000, &status));
  std::ifstream in(dir + "/out.txt");
  std::string cwd, value;
  std::getline(in, cwd);
  std::getline(in, value);
  EXPECT_EQ(std::filesystem::canonical(cwd), std::filesystem::canonical(dir));
  EXPECT_EQ(value, "42");

  std::string error;
  EXPECT_EQ(StartProcess({"sleep", {"1"}, "", std::nullopt}, &error), -1);  // never via PATH
  EXPECT_FALSE(error.empty());
}

TEST(Process, NullStandardHandles) {
  const std::string dir = test::MakeTempSubdir("stdio");
  StartOptions options{"/bin/sh",
                       {"-c",
                        "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); "
                        "c=$(readlink /proc/$$/fd/2); printf '%s\\n' $a $b $c > out.txt"},
                       dir,
                       std::nullopt};
  options.nullStdio = true;
  pid_t pid = StartProcess(options);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForExit(pid, 20000));
  std::ifstream in(dir + "/out.txt");
  std::string line;
  int lines = 0;
  for (; std::getline(in, line); ++lines) EXPECT_EQ(line, "/dev/null") << "fd " << lines;
  EXPECT_EQ(lines, 3);
}

// A frame loop allocates and frees the same large buffers every frame (an image pyramid: tens of
// MiB in blocks of a few). Once kept, the second and later rounds take no fresh pages; by default
// every round would fault them all in again (the blocks are mapped and unmapped, or the heap top
// is handed back).
TEST(Process, FreedMemoryIsKeptForTheNextFrame) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator takes no such settings";
#endif
  KeepFreedMemory();
  constexpr size_t kBlock = 6u << 20, kBlocks = 6, kPage = 4096;
  auto roundFaults = [&] {
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    std::vector<volatile char*> blocks;
    for (size_t b = 0; b < kBlocks; ++b) {
      blocks.push_back(static_cast<volatile char*>(std::malloc(kBlock)));
      for (size_t i = 0; i < kBlock; i += kPage) blocks.back()[i] = 1;
    }
    for (volatile char* block : blocks) std::free(const_cast<char*>(block));
    getrusage(RUSAGE_THREAD, &after);
    return after.ru_minflt - before.ru_minflt;
  };
  const long first = roundFaults();
  roundFaults();
  const long third = roundFaults();
  EXPECT_GT(first, static_cast<long>(kBlocks * kBlock / kPage / 2));
  EXPECT_LT(third, first / 20) << "first round " << first;
}

TEST(Simulator, PublishesReadyAndStopsOnSigterm) {
  const std::string dir = test::MakeTempSubdir("sim");
  pid_t pid = StartProcess({test::BuildBinDir() + "/orvel-sim", {"--dir", dir}, "", std::nullopt});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(dir + "/ready"); }, 30000));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/sysfs/class"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/devices.txt"));
  AskToClose(pid);
  int status = 0;
  ASSERT_TRUE(WaitForExit(pid, 30000, &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/ready"));
}

}  // namespace
}  // namespace orvel::platform
