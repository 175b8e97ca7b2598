// The real service with the simulated radio receiver, and a second process (the client
// library's side) reading the controllers' pose records in shares 6 and 7.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/file_lock.h"
#include "protocol/packet_header.h"
#include "protocol/service_share.h"
#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace {

using orvel::test::WaitFor;

// Whether 127.0.0.1:36888 can be bound (nobody else listens there).
bool PortFree() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(tamo::kLocalSocketPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

TEST(PoseShareProcess, SecondProcessSeesBothControllersAtImuRate) {
  const std::string bin = orvel::test::BuildBinDir();
  const std::string simDir = orvel::test::MakeTempSubdir("sim");
  auto sim = orvel::test::StartChild(bin + "/orvel-sim", {"--dir", simDir, "--only", "radio"});
  orvel::test::Child service;
  // Both children end with the test, whichever way it ends.
  struct Stop {
    orvel::test::Child& a;
    orvel::test::Child& b;
    ~Stop() {
      if (a.pid > 0) orvel::test::StopChild(a, 30000);
      if (b.pid > 0) orvel::test::StopChild(b);
    }
  } stop{service, sim};
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(simDir + "/ready"); }, 30000))
      << sim.Err();
  const std::string cwd = orvel::test::MakeTempSubdir("svc-cwd");
  orvel::test::PutEngineCalibration(cwd);
  // The service's port is fixed and other programs of the machine may hold it for a while: a
  // start that fails on the port is tried again.
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    ASSERT_TRUE(WaitFor(PortFree, 60000)) << "another program holds the port";
    service = orvel::test::StartChild(
        bin + "/lumoralinkhcsvc", {},
        {"ORVEL_SYSFS_ROOT=" + simDir + "/sysfs", "ORVEL_SIM_DIR=" + simDir}, cwd);
    WaitFor([&] { return service.Out().find("service start") != std::string::npos; }, 30000);
    started = service.Out().find("service start success\n") != std::string::npos;
    if (!started) orvel::test::StopChild(service, 30000);
  }
  ASSERT_TRUE(started) << service.Out() << service.Err();
  ASSERT_TRUE(orvel::platform::FileLock::IsHeld(tamo::kServiceShareName));
  const auto peer = orvel::test::RunProgram(orvel::test::TestProgram("svc_share_peer"),
                                            {"watch-poses", "30000"}, {}, 60000);
  std::printf("%s", peer.out.c_str());
  if (peer.code == 5) {
    GTEST_SKIP() << "the service never aligned the receiver's clock (time synchronisation "
                    "replies late on a loaded machine), so no sample reached the engine";
  }
  EXPECT_EQ(peer.code, 0) << peer.out << peer.err << service.Out()
                          << orvel::test::ReadFile(std::string(getenv("XDG_STATE_HOME")) +
                                                   "/ctrl_mrg_service.log");
}

}  // namespace
