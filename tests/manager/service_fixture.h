// Runs the simulated radio receiver and the real tracking service for a test, in a private
// working folder; the service can be killed and started again.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "tests/common/test_env.h"

namespace orvel::test {

inline bool ServicePortListens() { return platform::LoopbackPortListens(36888); }

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = MakeTempSubdir("work");
    ASSERT_EQ(chdir(work_.c_str()), 0);
    PutEngineCalibration(work_);  // the service starts its engine from the working folder
    const std::string sim = work_ + "/sim";
    platform::StartOptions o;
    o.path = BuildBinDir() + "/orvel-sim";
    o.args = {"--dir", sim, "--only", "radio"};
    simPid_ = platform::StartProcess(o);
    ASSERT_GT(simPid_, 0);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(sim + "/ready"); }, 30000));
    setenv("ORVEL_SYSFS_ROOT", (sim + "/sysfs").c_str(), 1);
    setenv("ORVEL_SIM_DIR", sim.c_str(), 1);
    // The service's port is fixed: wait for a previous user to let it go.
    ASSERT_TRUE(WaitFor([] { return !ServicePortListens(); }, 30000)) << "port 36888 stays busy";
  }
  void TearDown() override {
    StopService();
    if (simPid_ > 0) {
      platform::AskToClose(simPid_);
      if (!platform::WaitForExit(simPid_, 5000)) platform::Terminate(simPid_);
      platform::WaitForExit(simPid_, 5000);
    }
    unsetenv("ORVEL_SYSFS_ROOT");
    unsetenv("ORVEL_SIM_DIR");
  }

  // Starts the service and waits until its share is held and its port listens.
  bool StartService() {
    platform::StartOptions o;
    o.path = BuildBinDir() + "/lumoralinkhcsvc";
    servicePid_ = platform::StartProcess(o);
    if (servicePid_ <= 0) return false;
    if (!WaitFor(
            [&] {
              return platform::FileLock::IsHeld("controler_service_share") && ServicePortListens();
            },
            30000))
      return false;
    // A service that could not take the port ends at once: the listener would be somebody else.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return platform::IsRunning(servicePid_);
  }
  // The end of the service's log, for a failure message.
  static std::string ServiceLogTail() {
    std::ifstream in(std::string(std::getenv("XDG_STATE_HOME")) + "/ctrl_mrg_service.log");
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
      if (lines.size() > 20) lines.pop_front();
    }
    std::string text;
    for (auto& l : lines) text += l + "\n";
    return text;
  }
  void KillService() {
    if (servicePid_ <= 0) return;
    platform::Terminate(servicePid_);
    platform::WaitForExit(servicePid_, 5000);
    servicePid_ = 0;
  }
  void StopService() {
    if (servicePid_ <= 0) return;
    platform::AskToClose(servicePid_);
    if (!platform::WaitForExit(servicePid_, 5000)) platform::Terminate(servicePid_);
    platform::WaitForExit(servicePid_, 5000);
    servicePid_ = 0;
  }

  std::string work_;
  pid_t simPid_ = 0;
  pid_t servicePid_ = 0;
};

}  // namespace orvel::test
