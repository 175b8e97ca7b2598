// The server program driven through the bus by this test process, as the companion application
// drives it: single instance, exit and unknown requests, update modes, SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/process.h"
#include "platform/registry.h"
#include "shm_accessor_api.h"
#include "sim/fake_sysfs.h"
#include "tests/bus/peer_process.h"
#include "tests/common/test_env.h"

extern char** environ;

namespace fs = std::filesystem;
using orvel::bus::AtomicStore;

namespace {

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    work_ = orvel::test::MakeTempSubdir("work");
    fs::create_directories(work_ + "/hmd_firmwares");
    fs::create_directories(work_ + "/sysfs");
    setenv("ORVEL_SYSFS_ROOT", (work_ + "/sysfs").c_str(), 1);
    // A registry of its own, so that a user-data folder set by one test stays out of the others.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    oldConfig_ = config ? config : "";
    setenv("XDG_CONFIG_HOME", orvel::test::MakeTempSubdir("config").c_str(), 1);
    fs::current_path(work_);
  }
  void TearDown() override {
    olSHMReaderClose();
    unsetenv("ORVEL_SYSFS_ROOT");
    setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    fs::current_path(old_);
  }
  std::string Server() { return orvel::test::BuildBinDir() + "/lumoralinkserver"; }
  void Manifest(const std::string& mode) {
    std::ofstream("hmd_firmwares/version.json") << "{\"mode\":\"" << mode << "\"}";
  }
  // Starts the server and opens its bus; true once it waits in its request loop.
  bool StartServer(orvel::test::PeerProcess& server) {
    if (!server.Start(Server(), {})) return false;
    return orvel::test::WaitFor([] { return olSHMReaderOpen(false) == 1; }, 30000) &&
           orvel::test::WaitFor([] { return olSHMGetHMDRunStatus() == 10; }, 30000);
  }
  sShmOpenVRDriver* Record() {
    SharedHMDDataBus* bus = olSHMReader_GetInstance();
    return bus->ByteToOpenVRDriverDataPtr(bus->GetData(eShmVrDriver));
  }
  void RequestExit() { AtomicStore(Record()->request, uint8_t(kRequestExit)); }
  // Output until the server ends, and its exit code.
  std::pair<std::string, int> Finish(orvel::test::PeerProcess& server) {
    std::string out = server.ReadAll(30000);
    return {out, server.Wait(30000)};
  }

  fs::path old_;
  std::string work_;
  std::string oldConfig_;
};

TEST_F(ServerProcessTest, SecondInstanceLeavesWithoutTouchingAnything) {
  orvel::test::PeerProcess first;
  ASSERT_TRUE(StartServer(first));
  olLuminanceSetVolume(3);
  std::set<std::string> before;
  for (auto& e : fs::recursive_directory_iterator(orvel::test::TempDir())) before.insert(e.path());

  orvel::test::PeerProcess second;
  ASSERT_TRUE(second.Start(Server(), {}));
  auto [out, code] = Finish(second);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(olLuminanceGetVolume(), 3);
  std::set<std::string> after;
  for (auto& e : fs::recursive_directory_iterator(orvel::test::TempDir())) after.insert(e.path());
  EXPECT_EQ(after, before);

  RequestExit();
  auto [firstOut, firstCode] = Finish(first);
  EXPECT_EQ(firstCode, 0);
  EXPECT_NE(firstOut.find("[INFO]Lumoralink Server Shutdown."), std::string::npos);
}

TEST_F(ServerProcessTest, SigtermEndsTheServerCleanly) {
  orvel::test::PeerProcess server;
  ASSERT_TRUE(StartServer(server));
  ASSERT_TRUE(server.Signal(SIGTERM));
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's runtime holds an asynchronous signal back until the thread enters a
  // call it intercepts, and now and then never hands it to the program at all (the handler does
  // not run; never seen without it). The stop is what is tested here, so under that runtime it
  // is asked for again until the server has taken it.
  for (int retry = 0; retry < 5; ++retry) {
    if (orvel::test::WaitFor([] { return olSHMGetHMDRunMode() == kRequestExit; }, 5000)) break;
    ASSERT_TRUE(server.Signal(SIGTERM));
  }
#endif
  auto [out, code] = Finish(server);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("[INFO]Shared Memory System opened."), std::string::npos);
  EXPECT_NE(out.find("[INFO]DLL Build Timestamp: LL "), std::string::npos);
  EXPECT_NE(out.find("[INFO]Lumoralink Server Shutdown."), std::string::npos);
  // The creator has gone: the bus can no longer be opened.
  olSHMReaderClose();
  EXPECT_EQ(olSHMReaderOpen(false), 0);
}

TEST_F(ServerProcessTest, UnknownRequestIsReadAgainLater) {
  orvel::test::PeerProcess server;
  ASSERT_TRUE(StartServer(server));
  AtomicStore(Record()->request, uint8_t(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(olSHMGetHMDRunStatus(), 10);
  RequestExit();  // seen after the 5 s wait
  auto [out, code] = Finish(server);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("Lumoralink Server Shutdown."), std::string::npos);
}

// Polls the companion's view of an update until the server is back in its loop.
struct Observed {
  std::set<int> runStates;
  std::vector<int> progress;
};
Observed WatchUpdate() {
  Observed seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    seen.runStates.insert(olSHMGetHMDRunStatus());
    int p = olGetUpgradeProgress();
    if (seen.progress.empty() || seen.progress.back() != p) seen.progress.push_back(p);
    if (olSHMGetHMDRunMode() == 0 && olSHMGetHMDRunStatus() == 10 && seen.runStates.count(4)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seen;
}

TEST_F(ServerProcessTest, HeadsetUpdateInTestModesSeenFromAnotherProcess) {
  orvel::test::PeerProcess server;
  ASSERT_TRUE(StartServer(server));

  Manifest("TestOK");
  ASSERT_TRUE(olSetUpgradeMode(0));
  Observed ok = WatchUpdate();
  EXPECT_TRUE(ok.runStates.count(4));
  EXPECT_EQ(ok.progress.back(), 101);
  for (size_t i = 1; i < ok.progress.size(); ++i) EXPECT_GT(ok.progress[i], ok.progress[i - 1]);
  EXPECT_GE(ok.progress.size(), 4u);  // several steps seen on the way
  EXPECT_EQ(olGetHmdDetachRequest(), 1);

  Manifest("TestNG");
  ASSERT_TRUE(olSetUpgradeMode(0));
  Observed ng = WatchUpdate();
  EXPECT_EQ(ng.progress.back(), -1);

  RequestExit();
  auto [out, code] = Finish(server);
  EXPECT_EQ(code, 0);
  for (const char* line :
       {"[INFO]update_system_hmd.", "[INFO]UpdateHmdThread thread start.",
        "[INFO]olUpgradeStart Started prog -1", "[INFO]UpgradeThreadFunc Started", "* Test OK Mode",
        "* Test NG Mode", "[INFO]update_system_hmd finish.",
        "[INFO]Wait until the cable is disconnected."})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

}  // namespace

namespace {

TEST_F(ServerProcessTest, LogFileInTheUserDataFolderHoldsServerAndLibraryLines) {
  std::string userData = orvel::test::MakeTempSubdir("userdata");
  ASSERT_TRUE(orvel::platform::Registry::SetString("Software\\OrvelCorporation\\LumoraLink",
                                                   "UserDataPath", userData));
  fs::create_directories(userData + "/Log");
  std::string expired = userData + "/Log/output_2020_01_01_00_00_00.log";
  std::ofstream(expired) << "old";
  fs::last_write_time(expired, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));

  orvel::test::PeerProcess server;
  ASSERT_TRUE(StartServer(server));
  ASSERT_TRUE(olSetUpgradeMode(0));  // no manifest: nothing starts
  ASSERT_TRUE(orvel::test::WaitFor([] { return olGetUpgradeProgress() == -1; }, 30000));
  RequestExit();
  auto [out, code] = Finish(server);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.find("Shared Memory System opened."), std::string::npos);  // not on the console
  // Housekeeping runs before the new file is named, so its lines reach the console.
  EXPECT_NE(out.find("[INFO]Deleted old log (expired): output_2020_01_01_00_00_00.log"),
            std::string::npos);

  std::vector<fs::path> logs;
  for (auto& e : fs::directory_iterator(userData + "/Log")) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].filename().string().rfind("output_", 0), 0u);
  std::ifstream f(logs[0]);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  for (const char* line : {"[INFO]Shared Memory System opened.",
                           "[INFO]olUpgradeStart Started prog -1",  // written by the library
                           "[ERROR]update_system_hmd: the update did not start.",
                           "[INFO]update_system_hmd finish.", "[INFO]Lumoralink Server Shutdown."})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace

namespace {

TEST_F(ServerProcessTest, CompletedUpdateWaitsUntilTheHeadsetIsUnplugged) {
  orvel::sim::FakeSysfs sysfs(work_ + "/sysfs");
  std::string node = work_ + "/ttyMCU";
  std::ofstream(node) << "";
  orvel::test::PeerProcess server;
  ASSERT_TRUE(StartServer(server));
  Manifest("TestOK");
  ASSERT_TRUE(olSetUpgradeMode(0));
  sysfs.AddNode("tty", "ttyACM0", node, 0x7C3A, 0x9FED);  // the headset's MCU port appears

  ASSERT_TRUE(orvel::test::WaitFor([] { return olGetUpgradeProgress() == 101; }, 60000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(olSHMGetHMDRunStatus(), 4);  // still in the cable wait
  EXPECT_EQ(olSHMGetHMDRunMode(), 1);

  sysfs.RemoveNode("tty", "ttyACM0");
  EXPECT_TRUE(orvel::test::WaitFor(
      [] { return olSHMGetHMDRunStatus() == 10 && olSHMGetHMDRunMode() == 0; }, 20000));
  RequestExit();
  auto [out, code] = Finish(server);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("[INFO]Wait until the cable is disconnected."), std::string::npos);
}

}  // namespace

namespace {

// Whoever started the server may close its end of the output; the server goes on regardless.
TEST_F(ServerProcessTest, ServerOutlivesTheReaderOfItsOutput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string path = Server();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct KillIfLeft {
    pid_t pid;
    ~KillIfLeft() {
      if (orvel::platform::IsRunning(pid)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } killIfLeft{pid};
  close(fds[1]);
  close(fds[0]);  // nobody reads its output any more

  ASSERT_TRUE(orvel::test::WaitFor([] { return olSHMReaderOpen(false) == 1; }, 30000));
  ASSERT_TRUE(orvel::test::WaitFor([] { return olSHMGetHMDRunStatus() == 10; }, 30000));
  Manifest("TestOK");  // its update writes to standard output
  ASSERT_TRUE(olSetUpgradeMode(0));
  EXPECT_TRUE(orvel::test::WaitFor([] { return olGetUpgradeProgress() == 101; }, 60000));
  RequestExit();
  int status = -1;
  EXPECT_TRUE(orvel::platform::WaitForExit(pid, 30000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
