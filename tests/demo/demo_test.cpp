// make demo's script: it comes up every time, says "ready", stops on Ctrl-C leaving nothing
// behind, refuses a second demo and bad input before starting anything, names a part that ends,
// runs a scenario for its seconds and writes the report, says when the detector is off, and
// reports a tracking service that ends at start-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace {

namespace fs = std::filesystem;
using orvel::test::WaitFor;

// Runs the demo script under bash as a child process and judges it from outside, by its exit code,
// its output, the processes that carry its simulator folder in their environment, and the folders
// and shared memory it leaves. WaitReady fills folder and prefix from the ready line, and
// ExpectNothingLeft searches by them, so it needs a demo that became ready. In between the script
// ends by itself or on SIGINT, WaitChild takes its exit code, and StopChild ends one that overran.
struct Demo {
  orvel::test::Child child;
  std::string folder = {}, prefix = {};
};

// Entries in `more` come last and StartChild applies them in order, so a repeated name overrides
// the value given here. TMPDIR points at this process's private folder, which is where DemoFolders
// counts.
std::vector<std::string> DemoEnv(std::vector<std::string> more = {}) {
  std::vector<std::string> env{"TMPDIR=" + orvel::test::TempDir(), "DEMO_PERIOD=1",
                               "DEMO_WAIT_SCALE=" + std::to_string(orvel::test::kWaitScale)};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

std::string BuildDir() { return fs::path(orvel::test::BuildBinDir()).parent_path().string(); }

orvel::test::Child StartDemo(std::vector<std::string> env = {},
                             const std::string& script = ORVEL_SOURCE_DIR "/scripts/demo") {
  return orvel::test::StartChild("/bin/bash", {script, BuildDir()}, DemoEnv(std::move(env)));
}

// The demo's folders in the test's TMPDIR.
int DemoFolders() {
  // rfind at position 0 can match only at the start of the name, so the other folders tests make
  // there, such as child-1, are not counted.
  int n = 0;
  for (auto& e : fs::directory_iterator(orvel::test::TempDir()))
    if (e.path().filename().string().rfind("orvel-demo-", 0) == 0) ++n;
  return n;
}

// A copy of the demo's script and the assets it takes, without the detector's model or the LED
// coding table when asked.
std::string DemoTree(bool model, bool codingTable) {
  // The copy goes into a new folder on each call, so leaving out a file never touches the source
  // tree.
  const fs::path tree = orvel::test::MakeTempSubdir("tree");
  const fs::path src = ORVEL_SOURCE_DIR;
  fs::create_directories(tree / "scripts");
  fs::copy(src / "scripts/demo", tree / "scripts/demo");
  fs::copy(src / "scripts/demo.d", tree / "scripts/demo.d", fs::copy_options::recursive);
  fs::create_directories(tree / "sim/assets");
  for (const char* f : {"head.yaml", "template_left_hand.yaml", "template_right_hand.yaml"})
    fs::copy(src / "sim/assets" / f, tree / "sim/assets" / f);
  // These folders are made even when their files are left out, so the missing file is the only
  // difference the script meets.
  fs::create_directories(tree / "tamo_vesk/assets/hashs");
  fs::create_directories(tree / "tamo_vesk/assets/models");
  if (codingTable)
    fs::copy(src / "tamo_vesk/assets/hashs/coding_table.bin",
             tree / "tamo_vesk/assets/hashs/coding_table.bin");
  if (model)
    fs::copy(src / "tamo_vesk/assets/models/best_new_int8.onnx",
             tree / "tamo_vesk/assets/models/best_new_int8.onnx");
  return (tree / "scripts/demo").string();
}

// Waits for the ready line and takes the demo's folder and shared-memory prefix from it.
bool WaitReady(Demo& demo) {
  // The pattern runs to the end of the ready line, so a line that is only partly written does not
  // match and is tried again at the next poll.
  static const std::regex kReady(
      "demo: ready: .* in (\\S+) \\(shared memory prefix (\\S+)\\); Ctrl-C stops");
  std::smatch m;
  const bool ready = WaitFor(
      [&] {
        const std::string out = demo.child.Out();
        if (!std::regex_search(out, m, kReady)) return false;
        // The match refers into `out`, which ends with this call, so both values are copied here
        // and m must not be read later.
        demo.folder = m[1];
        demo.prefix = m[2];
        return true;
      },
      orvel::test::ScaledMs(180000));
  return ready;
}

// Processes of this user that run with the demo's simulator folder in their environment.
std::vector<pid_t> DemoProcesses(const std::string& folder, const std::string& exeName = {}) {
  std::vector<pid_t> found;
  const std::string needle = "ORVEL_SIM_DIR=" + folder;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The environ file of a process that has ended or belongs to another user reads as empty here,
    // so such a process does not match.
    const std::string env = orvel::test::ReadFile(e.path().string() + "/environ");
    bool match = false;
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      const std::string entry =
          env.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // Entries are separated by NUL and compared whole, so a folder whose name merely begins with
      // this one does not match.
      if (entry == needle) match = true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!match) continue;
    // When the link cannot be read the path is empty, which differs from exeName, so a process
    // that vanishes during the scan is skipped.
    if (!exeName.empty() && fs::read_symlink(e.path() / "exe", ec).filename() != exeName) continue;
    found.push_back(pid_t(std::stol(name)));
  }
  return found;
}

// A folder that cannot be listed gives an empty result through ec instead of an exception.
std::vector<std::string> LeftSharedMemory(const std::string& prefix) {
  std::vector<std::string> left;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/dev/shm", ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) left.push_back(e.path().string());
  return left;
}

// The folder and the shared memory must already be gone, while processes get up to 10 s more to
// disappear, so call this only after the script itself has ended.
void ExpectNothingLeft(const Demo& demo) {
  EXPECT_FALSE(fs::exists(demo.folder)) << demo.folder;
  // GoogleTest evaluates the streamed message only when the check fails, so front() is not reached
  // with an empty list.
  EXPECT_TRUE(LeftSharedMemory(demo.prefix).empty()) << LeftSharedMemory(demo.prefix).front();
  EXPECT_TRUE(WaitFor([&] { return DemoProcesses(demo.folder).empty(); }, 10000))
      << DemoProcesses(demo.folder).size() << " processes left";
}

TEST(Demo, StartsAndStopsTenTimesInARow) {
  for (int run = 1; run <= 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Demo demo{StartDemo()};
    ASSERT_TRUE(WaitReady(demo)) << demo.child.Out() << demo.child.Err();
    // The ready line is the script's own claim; this checks that the tracking service really runs
    // as part of this demo.
    ASSERT_FALSE(DemoProcesses(demo.folder, "lumoralinkhcsvc").empty());
    // The signal goes to the script alone, unlike Ctrl-C in a terminal, which reaches the whole
    // foreground process group.
    kill(demo.child.pid, SIGINT);
    EXPECT_EQ(orvel::test::WaitChild(demo.child, orvel::test::ScaledMs(120000)), 0)
        << demo.child.Err();
    // After a normal end pid is -1 and this does nothing. After a time-out it ends the script, so
    // that it is not left running.
    orvel::test::StopChild(demo.child);
    ExpectNothingLeft(demo);
    // An ordered stop must not be reported as a part that ended by itself.
    EXPECT_EQ(demo.child.Err().find("has ended"), std::string::npos) << demo.child.Err();
    // The EXPECT checks do not leave the loop, so without this a failed run would be followed by
    // the remaining long ones.
    if (HasFailure()) break;
  }
}

TEST(Demo, SecondDemoIsRefusedWithTheFirstOnesPid) {
  Demo first{StartDemo()};
  ASSERT_TRUE(WaitReady(first)) << first.child.Out() << first.child.Err();
  auto second =
      orvel::test::RunProgram("/bin/bash",
                              {ORVEL_SOURCE_DIR "/scripts/demo",
                               fs::path(orvel::test::BuildBinDir()).parent_path().string()},
                              DemoEnv(), 60000);
  EXPECT_EQ(second.code, 1);
  // StartChild execs bash in the forked process, so child.pid is the script's own pid and must be
  // the one named.
  EXPECT_NE(
      second.err.find("another demo is running (pid " + std::to_string(first.child.pid) + ")"),
      std::string::npos)
      << second.err;
  EXPECT_EQ(second.out.find("ready"), std::string::npos);
  EXPECT_TRUE(fs::exists(first.folder));  // the first one untouched
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that is not yet
  // reaped would pass too, so the exit code 0 after SIGINT below is the stronger check.
  EXPECT_EQ(kill(first.child.pid, 0), 0);

  kill(first.child.pid, SIGINT);
  EXPECT_EQ(orvel::test::WaitChild(first.child, orvel::test::ScaledMs(120000)), 0)
      << first.child.Err();
  orvel::test::StopChild(first.child);
  ExpectNothingLeft(first);
}

TEST(Demo, APartThatEndsIsNamedWithItsLogTail) {
  Demo demo{StartDemo()};
  ASSERT_TRUE(WaitReady(demo)) << demo.child.Out() << demo.child.Err();
  const auto servers = DemoProcesses(demo.folder, "lumoralinkserver");
  // The expected message is built from this pid, so there must be exactly one server.
  ASSERT_EQ(servers.size(), 1u);
  kill(servers[0], SIGKILL);  // a server of this test's own demo
  // No signal goes to the script here; it has to notice the loss and end with 1 by itself.
  EXPECT_EQ(orvel::test::WaitChild(demo.child, orvel::test::ScaledMs(120000)), 1)
      << demo.child.Err();
  orvel::test::StopChild(demo.child);
  const std::string err = demo.child.Err();
  // The shell reports a process ended by a signal as 128 plus its number, so SIGKILL (9) gives
  // 137.
  EXPECT_NE(err.find("demo: lumoralinkserver (pid " + std::to_string(servers[0]) +
                     ") has ended with status 137; last lines of"),
            std::string::npos)
      << err;
  ExpectNothingLeft(demo);
}

TEST(Demo, BadInputStopsItBeforeAnythingStarts) {
  // A build that has the simulator but nothing else.
  const fs::path partial = orvel::test::MakeTempSubdir("partial-build");
  fs::create_directories(partial / "bin");
  fs::copy(fs::path(orvel::test::BuildBinDir()) / "orvel-sim", partial / "bin/orvel-sim");
  // Something else on the tracking service's port (this test has a network of its own).
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(36888);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  // Lets the bind succeed while old connections on this port are still in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Kept as a flag, so a failed bind stops only the case that needs the port and the earlier ones
  // still run. The listener stays open through all the cases.
  const bool listening = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                         listen(listener, 1) == 0;

  // `reason` is a part of the expected standard error, not the whole. In the table code 2 goes
  // with a bad setting, and 1 with an incomplete build or a taken port.
  struct Case {
    std::vector<std::string> env;
    std::string build;
    bool portTaken;
    int code;
    std::string reason;
  };
  const Case cases[] = {
      {{"DEMO_SCENARIO=nowhere"},
       BuildDir(),
       false,
       2,
       "demo: unknown scenario \"nowhere\"; the scenarios are: room-slow room-walk fast-turn "
       "short"},
      {{"DEMO_SECONDS=soon"}, BuildDir(), false, 2, "DEMO_SECONDS=soon is not a whole number"},
      {{}, partial.string(), false, 1, "lacks bin/lumoralinkserver bin/lumoralinkhcsvc"},
      {{},
       BuildDir(),
       true,
       1,
       "demo: port 36888 (the controller tracking service's) is already taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.portTaken) {
      ASSERT_TRUE(listening);
    }
    const auto r = orvel::test::RunProgram("/bin/bash", {ORVEL_SOURCE_DIR "/scripts/demo", c.build},
                                           DemoEnv(c.env), 60000);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    // Empty standard output and no demo folder show that the refusal left nothing started or set
    // up that these checks can see.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(DemoFolders(), 0);
  }
  close(listener);
}

TEST(Demo, RunsAScenarioForItsSecondsAndWritesTheReport) {
  // The report lies outside the demo's own folder, so it can still be read after that folder is
  // gone.
  const std::string report = orvel::test::TempDir() + "/report";
  Demo demo{StartDemo({"DEMO_SCENARIO=short", "DEMO_SECONDS=8", "DEMO_REPORT=" + report})};
  ASSERT_TRUE(WaitReady(demo)) << demo.child.Out() << demo.child.Err();
  // Nothing signals the script; its 8 seconds have to run out, and the time allowed also covers
  // writing the report.
  EXPECT_EQ(orvel::test::WaitChild(demo.child, orvel::test::ScaledMs(240000)), 0)
      << demo.child.Err();
  orvel::test::StopChild(demo.child);
  ExpectNothingLeft(demo);
  const std::string out = demo.child.Out();
  EXPECT_NE(out.find("demo: 8 s are up; stopping"), std::string::npos) << out;
  EXPECT_NE(out.find("| detector on |"), std::string::npos) << out;
  // Every 0.5 s: the head and both hands as the driver host has them, beside the truth. How many
  // of the 16 show depends on how the machine schedules the status reader, so only a few are
  // asked for.
  const std::regex kPoses(
      "demo: poses: head [^|]+\\| left [a-z-]+ \\([-0-9 ]+\\) mm truth \\([-0-9 ]+\\) mm");
  // The distance between the iterators is the number of matches; 8 s at one line per 0.5 s gives
  // the 16 mentioned above.
  std::ptrdiff_t lines =
      std::distance(std::sregex_iterator(out.begin(), out.end(), kPoses), std::sregex_iterator());
  EXPECT_GE(lines, 2) << out;

  const auto json = nlohmann::json::parse(orvel::test::ReadFile(report + "/accuracy-latency.json"));
  EXPECT_EQ(json["scenario"], "short");
  EXPECT_EQ(json["seed"], 1);
  // An ASSERT, because the next check indexes the array and must not run when it is shorter.
  ASSERT_EQ(json["bodies"].size(), 3u);
  EXPECT_GT(json["bodies"][1]["poses"].get<int>(), 100);  // the left hand, tracked or not
  // The order of the entries does not matter: one for the simulator with more than 0 s of
  // processor time is enough.
  bool simCpu = false;
  for (const auto& c : json["cpu"])
    simCpu |= c["process"] == "orvel-sim" && c["cpu_s"].get<double>() > 0;
  EXPECT_TRUE(simCpu) << json["cpu"].dump();
  EXPECT_NE(orvel::test::ReadFile(report + "/accuracy-latency.md").find("Scenario `short`"),
            std::string::npos);
}

TEST(Demo, AMissingDetectorModelShowsAndAMissingCodingTableEndsTheRunWithTheReason) {
  {
    // A missing model only turns the detector off, so this demo must still become ready and end
    // with 0 after its 3 seconds.
    Demo demo{StartDemo({"DEMO_SECONDS=3"}, DemoTree(false, true))};
    ASSERT_TRUE(WaitReady(demo)) << demo.child.Out() << demo.child.Err();
    EXPECT_EQ(orvel::test::WaitChild(demo.child, orvel::test::ScaledMs(120000)), 0)
        << demo.child.Err();
    orvel::test::StopChild(demo.child);
    EXPECT_NE(demo.child.Out().find("| detector off |"), std::string::npos) << demo.child.Out();
    EXPECT_NE(demo.child.Err().find("no detector model"), std::string::npos) << demo.child.Err();
    ExpectNothingLeft(demo);
  }
  Demo demo{StartDemo({}, DemoTree(true, false))};
  // This demo must never become ready, so WaitReady is not called and folder and prefix stay
  // empty. That is why the end counts demo folders instead of calling ExpectNothingLeft.
  EXPECT_EQ(orvel::test::WaitChild(demo.child, orvel::test::ScaledMs(240000)), 1)
      << demo.child.Err();
  orvel::test::StopChild(demo.child);
  const std::string err = demo.child.Err();
  EXPECT_NE(
      err.find("demo: the tracking service lumoralinkhcsvc (started by the server's controller "
               "bridge) has ended; the server's log says: "),
      std::string::npos)
      << err;
  // The script's message quotes the server's log, so the reason found there has to reach its
  // standard error too.
  EXPECT_NE(err.find("lumoralinkhcsvc ended during start-up"), std::string::npos) << err;
  EXPECT_EQ(demo.child.Out().find("ready"), std::string::npos);
  EXPECT_EQ(DemoFolders(), 0);
}

}  // namespace
