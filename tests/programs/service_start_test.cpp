// The service's start-up as a user meets it: a log folder that cannot be made, a second service
// beside a running one, and a radio receiver that is missing and then comes.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace {

using orvel::test::ReadFile;
using orvel::test::WaitFor;

std::string Service() { return orvel::test::BuildBinDir() + "/lumoralinkhcsvc"; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A service with an empty simulated device tree: no receiver.
struct ServiceRun {
  std::string sysfs = orvel::test::MakeTempSubdir("sysfs");
  std::string state = orvel::test::MakeTempSubdir("state");
  std::string log = state + "/ctrl_mrg_service.log";
  std::string cwd = Calibrated(orvel::test::MakeTempSubdir("cwd"));
  static std::string Calibrated(const std::string& dir) {
    orvel::test::PutEngineCalibration(dir);  // the engine's calibration in the working folder
    return dir;
  }
  orvel::test::Child Start() {
    return orvel::test::StartChild(Service(), {},
                                   {"ORVEL_SYSFS_ROOT=" + sysfs, "XDG_STATE_HOME=" + state}, cwd);
  }
};

bool Started(const orvel::test::Child& c) {
  return c.Out().find("service start success\n") != std::string::npos;
}

TEST(ServiceStart, LogFolderThatCannotBeMadeIsNamed) {
  const std::string blocker = orvel::test::TempDir() + "/a-file";
  std::ofstream(blocker) << "x";
  const std::string folder = blocker + "/state";
  auto service = orvel::test::StartChild(
      Service(), {},
      {"XDG_STATE_HOME=" + folder, "ORVEL_SYSFS_ROOT=" + orvel::test::MakeTempSubdir("sysfs")});
  // Both lines come before the service takes its port, so the test does not depend on it.
  EXPECT_TRUE(WaitFor(
      [&] {
        return service.Err().find("log folder \"" + folder + "\" (XDG_STATE_HOME") !=
               std::string::npos;
      },
      30000))
      << service.Err();
  EXPECT_NE(service.Out().find("Error getting APPDATA path.\n"), std::string::npos)
      << service.Out();
  orvel::test::StopChild(service, 30000);
}

TEST(ServiceStart, SecondServiceRefusesAndLeavesTheFirstLogAlone) {
  ServiceRun run;
  auto first = run.Start();
  // (A start that fails here shows its log: the fixed port may be taken by another service.)
  ASSERT_TRUE(WaitFor([&] { return Started(first); }, 30000))
      << first.Out() << first.Err() << ReadFile(run.log);
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(run.log).find("service version=") != std::string::npos; }, 30000));
  const std::string before = ReadFile(run.log);

  auto second = run.Start();
  EXPECT_EQ(orvel::test::WaitChild(second, 30000), 255);
  EXPECT_EQ(second.Out(), "service start failed\n");
  EXPECT_NE(second.Err().find("shared memory controler_service_share is held by another running "
                              "service"),
            std::string::npos)
      << second.Err();

  const std::string after = ReadFile(run.log);
  EXPECT_EQ(after.substr(0, before.size()), before);  // nothing emptied or rewritten
  EXPECT_EQ(Count(after, "service version="), 1u);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(orvel::test::WaitChild(first, 30000), 0);
}

TEST(ServiceStart, MissingReceiverIsSaidOnceWhenItStartsAndOnceWhenItEnds) {
  ServiceRun run;
  const std::string simDir = orvel::test::MakeTempSubdir("sim");
  run.sysfs = simDir + "/sysfs";  // the simulator creates it later
  auto service = run.Start();
  const std::string missing = "no receiver (USB 1915:5210) found";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(run.log).find(missing) != std::string::npos; }, 30000))
      << service.Out() << service.Err() << ReadFile(run.log);
  // The service keeps looking (once a second) without saying it again.
  WaitFor([&] { return Count(ReadFile(run.log), "xxx debug") > 0; }, 3000);
  EXPECT_EQ(Count(ReadFile(run.log), missing), 1u);
  EXPECT_EQ(Count(ReadFile(run.log), "found: ended"), 0u);

  auto sim = orvel::test::StartChild(orvel::test::BuildBinDir() + "/orvel-sim",
                                     {"--dir", simDir, "--only", "radio"});
  const std::string back = missing + ": ended, receiver at /dev/pts/";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(run.log).find(back) != std::string::npos; }, 30000))
      << ReadFile(run.log);
  const std::string log = ReadFile(run.log);
  EXPECT_EQ(Count(log, missing), 2u);                  // the start and the end of the condition
  EXPECT_EQ(Count(log, "service start success"), 0u);  // that line goes to standard output
  EXPECT_NE(service.Out().find("service start success\n"), std::string::npos);

  kill(service.pid, SIGTERM);
  EXPECT_EQ(orvel::test::WaitChild(service, 30000), 0);
  orvel::test::StopChild(sim);
}

}  // namespace
