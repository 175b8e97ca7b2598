// The lumoralinkhcsvc program as a process: start, serve, stop on SIGTERM with the log flushed,
// and the start-up failures with their log lines and exit codes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "tests/common/test_env.h"
#include "tests/service/tcp_client.h"

// Runs the built service as a child process and judges it from outside, by its TCP reply, its exit
// status and the text of its log. The fixed port and the log path are shared by the tests, so
// those that need the port first wait until it can be bound. The log is read after the child has
// exited, when nothing more can be added by it.
extern char** environ;

namespace tamo {
namespace {

using orvel::test::WaitFor;

// A file that can't be opened gives an empty string, so a missing log shows up as a failed search
// in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// XDG_STATE_HOME must be set, because a std::string can't be built from a null pointer.
std::string LogPath() { return std::string(getenv("XDG_STATE_HOME")) + "/ctrl_mrg_service.log"; }

// Whether 127.0.0.1:36888 can be bound (nobody else listens there).
bool PortFree() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets the bind succeed while old connections of an earlier run are still in TIME_WAIT; a live
  // listener still makes it fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kLocalSocketPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  // The probe gives the port back at once, so the answer holds for this moment only.
  close(fd);
  return ok;
}

// Each extra entry must have the form NAME=value and replaces an inherited variable of that name.
// With no extras, options.env is left as it was constructed.
pid_t StartService(const std::vector<std::string>& extraEnv = {}) {
  orvel::platform::StartOptions options;
  options.path = orvel::test::BuildBinDir() + "/lumoralinkhcsvc";
  options.workingDir = orvel::test::MakeTempSubdir("svc-cwd");
  orvel::test::PutEngineCalibration(options.workingDir);
  if (!extraEnv.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& x : extraEnv) {
      // The key keeps its '=', so "A=1" replaces "A=0" but leaves "AB=0" alone.
      const std::string key = x.substr(0, x.find('=') + 1);
      std::erase_if(env, [&](const std::string& v) { return v.rfind(key, 0) == 0; });
      env.push_back(x);
    }
    options.env = env;
  }
  return orvel::platform::StartProcess(options);
}

// Waits up to 30 s for the exit code. The two negative results lie outside 0 to 255, so they can't
// be mistaken for a real code: -1000 means the process had to be terminated, -2000 that it did not
// exit normally.
int ExitCode(pid_t pid) {
  int status = 0;
  if (!orvel::platform::WaitForExit(pid, 30000, &status)) {
    orvel::platform::Terminate(pid);
    orvel::platform::WaitForExit(pid, 5000, &status);
    return -1000;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2000;
}

// One run of the service: start, one request, SIGTERM. Returns false only when the process was
// killed from outside (tests of the runtime library end every service of the user by name), so
// the run can be repeated; every other outcome is checked here.
bool ServeOnceAndStop() {
  // ASSERT_ macros need a void function, so the checks here use EXPECT_ and the run goes on after
  // a failure.
  EXPECT_TRUE(WaitFor(PortFree, 60000)) << "another program holds the port";
  pid_t pid = StartService();
  EXPECT_GT(pid, 0);
  std::unique_ptr<test::TcpClient> client;
  const bool connected = WaitFor(
      [&] {
        // A dead process ends the wait early instead of using up the 30 s; the check after the
        // wait tells this from a real connection.
        if (!orvel::platform::IsRunning(pid)) return true;
        client = std::make_unique<test::TcpClient>("127.0.0.1", kLocalSocketPort);
        return client->Connected();
      },
      30000);
  if (!orvel::platform::IsRunning(pid)) {
    int status = 0;
    orvel::platform::WaitForExit(pid, 1000, &status);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return false;
    ADD_FAILURE() << "the service ended on its own, status " << status;
    // True stops the repeats: the failure is already recorded and another attempt would not remove
    // it.
    return true;
  }
  EXPECT_TRUE(connected);
  auto reply = client->Request(1, 77, "{}");
  if (!reply && !orvel::platform::IsRunning(pid)) return false;
  EXPECT_TRUE(reply);
  if (reply) {
    EXPECT_EQ(reply->requestId, 77u);
    EXPECT_EQ(
        reply->body,
        R"({"action_result":"success","code":0,"type":"sdk_version","version_name":"V1.0.28"})");
  }
  if (!orvel::platform::AskToClose(pid)) return false;
  int status = 0;
  EXPECT_TRUE(orvel::platform::WaitForExit(pid, 30000, &status));
  // The kill from outside can also land after the stop request, so SIGKILL is sorted out before
  // the exit status is judged.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("ctrl_svc debug:service version=V1.0.28\n"), std::string::npos);
  EXPECT_NE(log.find("ctrl_svc debug:OnDataReceiver={}\n"), std::string::npos);
  // The last line written before the exit reached the file.
  EXPECT_TRUE(log.ends_with("ctrl_svc info:service stopped\n"))
      << log.substr(log.size() > 200 ? log.size() - 200 : 0);
  return true;
}

TEST(ServiceProcess, ServesUntilSigtermAndFlushesItsLog) {
  bool done = false;
  // A false result leads to another attempt, up to three; a recorded failure ends the loop at
  // once.
  for (int attempt = 0; attempt < 3 && !done && !HasFailure(); ++attempt) done = ServeOnceAndStop();
  EXPECT_TRUE(done) << "the service was killed from outside on every attempt";
}

TEST(ServiceProcess, FailsToStartWhenThePortIsTaken) {
  ASSERT_TRUE(WaitFor(PortFree, 60000)) << "another program holds the port";
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // earlier tests may leave the port in TIME_WAIT
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kLocalSocketPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening matters: on Linux a socket that is merely bound may not block a second bind when
  // both sides set SO_REUSEADDR.
  ASSERT_EQ(listen(fd, 1), 0);
  pid_t pid = StartService();
  ASSERT_GT(pid, 0);
  // An exit status keeps the low 8 bits, so -1 arrives as 255.
  EXPECT_EQ(ExitCode(pid), 255);  // -1
  // Held open until the child has exited, so the port stays taken during its whole start-up.
  close(fd);
  EXPECT_NE(ReadFile(LogPath()).find("ctrl_svc error:local_socket_server_.Initialize failed\n"),
            std::string::npos);
}

TEST(ServiceProcess, FailsToStartWithoutItsSharedMemory) {
  // The setting goes into the child's environment alone; this process keeps its own.
  pid_t pid = StartService({"ORVEL_SHM_PREFIX=not/valid"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitCode(pid), 255);
  // The exit code is the same as for a taken port, so the log line is what tells the two failures
  // apart.
  EXPECT_NE(ReadFile(LogPath()).find("ctrl_svc error:data_share_server_.Initialize failed\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tamo
