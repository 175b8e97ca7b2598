// make demo's script: it comes up every time, says "ready", stops on Ctrl-C leaving nothing
// behind, refuses a second demo, and names a part that ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace {

namespace fs = std::filesystem;
using orvel::test::WaitFor;

struct Demo {
  orvel::test::Child child;
  std::string folder, prefix;
};

std::vector<std::string> DemoEnv() {
  return {"TMPDIR=" + orvel::test::TempDir(), "DEMO_PERIOD=1"};
}

orvel::test::Child StartDemo() {
  const std::string build = fs::path(orvel::test::BuildBinDir()).parent_path().string();
  return orvel::test::StartChild("/bin/bash", {ORVEL_SOURCE_DIR "/scripts/demo", build},
                                 DemoEnv());
}

// Waits for the ready line and takes the demo's folder and shared-memory prefix from it.
bool WaitReady(Demo& demo) {
  static const std::regex kReady(
      "demo: ready: .* in (\\S+) \\(shared memory prefix (\\S+)\\); Ctrl-C stops");
  std::smatch m;
  const bool ready = WaitFor([&] {
    const std::string out = demo.child.Out();
    if (!std::regex_search(out, m, kReady)) return false;
    demo.folder = m[1];
    demo.prefix = m[2];
    return true;
  }, 180000);
  return ready;
}

// Processes of this user that run with the demo's simulator folder in their environment.
std::vector<pid_t> DemoProcesses(const std::string& folder, const std::string& exeName = {}) {
  std::vector<pid_t> found;
  const std::string needle = "ORVEL_SIM_DIR=" + folder;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = orvel::test::ReadFile(e.path().string() + "/environ");
    bool match = false;
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      const std::string entry = env.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (entry == needle) match = true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!match) continue;
    if (!exeName.empty() && fs::read_symlink(e.path() / "exe", ec).filename() != exeName) continue;
    found.push_back(pid_t(std::stol(name)));
  }
  return found;
}

std::vector<std::string> LeftSharedMemory(const std::string& prefix) {
  std::vector<std::string> left;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/dev/shm", ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) left.push_back(e.path().string());
  return left;
}

void ExpectNothingLeft(const Demo& demo) {
  EXPECT_FALSE(fs::exists(demo.folder)) << demo.folder;
  EXPECT_TRUE(LeftSharedMemory(demo.prefix).empty()) << LeftSharedMemory(demo.prefix).front();
  EXPECT_TRUE(WaitFor([&] { return DemoProcesses(demo.folder).empty(); }, 10000))
      << DemoProcesses(demo.folder).size() << " processes left";
}

TEST(Demo, StartsAndStopsTenTimesInARow) {
  for (int run = 1; run <= 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Demo demo{StartDemo()};
    ASSERT_TRUE(WaitReady(demo)) << demo.child.Out() << demo.child.Err();
    ASSERT_FALSE(DemoProcesses(demo.folder, "lumoralinkhcsvc").empty());
    kill(demo.child.pid, SIGINT);
    EXPECT_EQ(orvel::test::WaitChild(demo.child, 120000), 0) << demo.child.Err();
    orvel::test::StopChild(demo.child);
    ExpectNothingLeft(demo);
    EXPECT_EQ(demo.child.Err().find("has ended"), std::string::npos) << demo.child.Err();
    if (HasFailure()) break;
  }
}

TEST(Demo, SecondDemoIsRefusedWithTheFirstOnesPid) {
  Demo first{StartDemo()};
  ASSERT_TRUE(WaitReady(first)) << first.child.Out() << first.child.Err();
  auto second = orvel::test::RunProgram(
      "/bin/bash",
      {ORVEL_SOURCE_DIR "/scripts/demo", fs::path(orvel::test::BuildBinDir()).parent_path().string()},
      DemoEnv(), 60000);
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("another demo is running (pid " + std::to_string(first.child.pid) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out.find("ready"), std::string::npos);
  EXPECT_TRUE(fs::exists(first.folder));  // the first one untouched
  EXPECT_EQ(kill(first.child.pid, 0), 0);

  kill(first.child.pid, SIGINT);
  EXPECT_EQ(orvel::test::WaitChild(first.child, 120000), 0) << first.child.Err();
  orvel::test::StopChild(first.child);
  ExpectNothingLeft(first);
}

TEST(Demo, APartThatEndsIsNamedWithItsLogTail) {
  Demo demo{StartDemo()};
  ASSERT_TRUE(WaitReady(demo)) << demo.child.Out() << demo.child.Err();
  const auto servers = DemoProcesses(demo.folder, "lumoralinkserver");
  ASSERT_EQ(servers.size(), 1u);
  kill(servers[0], SIGKILL);  // a server of this test's own demo
  EXPECT_EQ(orvel::test::WaitChild(demo.child, 120000), 1) << demo.child.Err();
  orvel::test::StopChild(demo.child);
  const std::string err = demo.child.Err();
  EXPECT_NE(err.find("demo: lumoralinkserver (pid " + std::to_string(servers[0]) +
                     ") has ended with status 137; last lines of"),
            std::string::npos)
      << err;
  ExpectNothingLeft(demo);
}

}  // namespace
