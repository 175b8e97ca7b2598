// The request loop's update modes, run in-process against a record in memory, with the update
// threads' test modes and an injected clock.
#include "lumoralinkserver/request_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "lumoralinkserver/bridge_holder.h"
#include "lumoralinkserver/server_log.h"
#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "tests/common/test_env.h"
#include "upgrade/orvelhmd_calc_per.h"

namespace fs = std::filesystem;
using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;

namespace {

// Sleeps return at once; `onSleep` runs first on the sleeping thread.
class HookClock final : public orvel::platform::Clock {
 public:
  int64_t NowNs() const override { return inner_.NowNs(); }
  int64_t WallNowNs() const override { return inner_.WallNowNs(); }
  void SleepNs(int64_t ns) override {
    {
      // Serialises hook calls from the loop's thread and the update thread, so a hook can change
      // plain locals without a lock of its own. A hook must not sleep on this clock itself: the
      // mutex is not recursive.
      std::lock_guard<std::mutex> lock(mutex_);
      if (onSleep) onSleep(ns);
    }
    inner_.SleepNs(ns);
  }
  // Assigned without taking the mutex, so a test sets it before it starts the code under test.
  // Hooks tell waits apart by the duration asked for, such as 1 s for a progress poll and 100 ms
  // for the cable wait.
  std::function<void(int64_t)> onSleep;

 private:
  orvel::platform::TestClock inner_;
  std::mutex mutex_;
};

class RequestLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The manifest is read and written by relative path, so a fresh working folder keeps one
    // test's manifest out of the next.
    fs::current_path(orvel::test::MakeTempSubdir("work"));
    fs::create_directories("hmd_firmwares");
    logPath_ = fs::current_path().string() + "/server.log";
    orvel::server::SetServerLogMutex(&logMutex_);
    orvel::server::SetServerLogFilePath(logPath_);
    olSetLogMutex(&logMutex_);
    olSetLogFilePath(L"");
    std::memset(&record_, 0, sizeof(record_));
  }
  void TearDown() override {
    // The log mutex is a member of the fixture, while the loggers keep a pointer to it beyond one
    // test. Both pointers are cleared before the fixture is destroyed.
    olSetLogMutex(nullptr);
    orvel::server::SetServerLogMutex(nullptr);
    orvel::server::SetServerLogFilePath("");
    // Progress and headset presence are process-wide; a 101 or a present headset left behind would
    // change how the next test's update ends.
    orvel::upgrade::SetUpgradeProgress(-1);
    orvel::server::hmdPresent = 0;
    fs::current_path(old_);
  }
  void Manifest(const std::string& mode) {
    std::ofstream("hmd_firmwares/version.json") << "{\"mode\":\"" << mode << "\"}";
  }
  std::string Log() {
    std::ifstream f(logPath_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool Logged(const std::string& what) { return Log().find(what) != std::string::npos; }

  HookClock clock_;
  // Declared after the clock it installs, so it is destroyed first and the clock outlives its use.
  orvel::platform::ScopedClock scoped_{clock_};
  std::mutex logMutex_;
  std::string logPath_;
  fs::path old_;
  alignas(8) sShmOpenVRDriver record_;
};

TEST_F(RequestLoopTest, ExitRequestEndsTheLoopAtOnce) {
  record_.request = kRequestExit;
  orvel::server::RunRequestLoop(&record_);
  EXPECT_EQ(record_.request, kRequestExit);
}

TEST_F(RequestLoopTest, HeadsetUpdateCompletesAndReturnsToRun) {
  Manifest("TestOK");
  record_.request = kRequestHmdUpgrade;
  record_.driverAlive = 1;
  // Non-zero values here and in driverAlive make the later checks for 0 prove that the update mode
  // cleared them.
  record_.upgradeNotification = 0x13;
  std::vector<int> copies;
  clock_.onSleep = [&](int64_t ns) {
    // Samples what a companion could read from the record during each one-second poll; neither the
    // idle -1 nor the final 101 may show up there.
    if (ns == 1'000'000'000) copies.push_back(AtomicLoad(record_.upgradeProgress));
  };
  orvel::server::RunUpdateMode(&record_, kRequestHmdUpgrade);
  EXPECT_EQ(record_.upgradeProgress, 101);
  EXPECT_EQ(record_.runState, kRunStateStopped);
  EXPECT_EQ(record_.request, kRequestRun);
  EXPECT_EQ(record_.driverAlive, 0);
  EXPECT_EQ(record_.upgradeNotification, 0);
  EXPECT_EQ(record_.serverHeartbeat, 5.0f);
  for (int p : copies) EXPECT_TRUE(p >= 0 && p <= 100) << p;
  for (const char* line : {"update_system_hmd.", "UpdateHmdThread thread start.",
                           "update_system_hmd finish.", "Wait until the cable is disconnected."})
    EXPECT_TRUE(Logged(line)) << line;
}

TEST_F(RequestLoopTest, FailedAndRefusedUpdatesEndWithoutCableWait) {
  struct Case {
    uint8_t request;
    const char* manifestMode;  // nullptr: no manifest at all
    int progressBefore;
    int32_t expectedProgress;
  };
  const Case cases[] = {
      {kRequestHmdUpgrade, "TestNG", -1, -1},
      {kRequestControllerUpgrade, "TestOK", -1, -1},  // no headset MCU to restart
      // Nothing started after an earlier success: no finished update is reported.
      {kRequestHmdUpgrade, nullptr, 101, -1},
      {kRequestReset, nullptr, 101, -1},
  };
  orvel::server::hmdPresent = 1;  // a cable wait would never end
  for (const Case& c : cases) {
    // The cases share one working folder, so a case without a manifest has to delete the one left
    // by the case before, or its update would start.
    if (c.manifestMode)
      Manifest(c.manifestMode);
    else
      fs::remove("hmd_firmwares/version.json");
    // Seeds the process-wide progress. With 101 from an earlier success and nothing started, the
    // record must still end at -1.
    orvel::upgrade::SetUpgradeProgress(c.progressBefore);
    record_.request = c.request;
    // No case expects 0, so a -1 found afterwards was written by this call and not left by the
    // previous case.
    record_.upgradeProgress = 0;
    orvel::server::RunUpdateMode(&record_, c.request);
    EXPECT_EQ(record_.upgradeProgress, c.expectedProgress) << int(c.request);
    EXPECT_EQ(record_.request, kRequestRun);
    EXPECT_EQ(record_.runState, kRunStateStopped);
  }
  // The log accumulates over the four cases, so this one check rules out a cable wait in each of
  // them.
  EXPECT_FALSE(Logged("Wait until the cable is disconnected."));
  EXPECT_TRUE(Logged("update_system_crtl finish."));
}

// After a controller update the run's bridge is closed and the holder emptied.
TEST_F(RequestLoopTest, ControllerUpdateClosesTheBridge) {
  Manifest("TestOK");
  int closes = 0;
  orvel::server::GetBridgeHolder().Set(
      orvel::server::BridgeHandle(new ZCController, [&](ZCController* b) {
        // A custom deleter replaces the default one, so it has to free the bridge as well as
        // count. The counter is a local captured by reference, so the holder must let go of the
        // bridge before the test returns.
        ++closes;
        delete b;
      }));
  record_.request = kRequestControllerUpgrade;
  orvel::server::RunUpdateMode(&record_, kRequestControllerUpgrade);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(orvel::server::GetBridgeHolder().Get());
  EXPECT_TRUE(Logged("update_system_crtl finish."));
}

TEST_F(RequestLoopTest, ExitRequestDuringAnUpdateIsKept) {
  Manifest("TestOK");
  record_.request = kRequestHmdUpgrade;
  // The control handler's effect on the first poll.
  clock_.onSleep = [&](int64_t ns) {
    if (ns == 1'000'000'000) {
      // Runs on the sleeping thread, so the exit lands in the middle of the update without any
      // real timing. Later polls store the same values again, which changes nothing.
      AtomicStore(record_.runState, uint8_t(kRunStateStopped));
      AtomicStore(record_.request, uint8_t(kRequestExit));
    }
  };
  orvel::server::RunUpdateMode(&record_, kRequestHmdUpgrade);
  // A finished update normally puts the request back to run; here that must not overwrite the
  // exit.
  EXPECT_EQ(record_.request, kRequestExit);
  EXPECT_EQ(GetUpgradeProgress(), 101);     // the thread was joined
  orvel::server::RunRequestLoop(&record_);  // and the loop ends
}

TEST_F(RequestLoopTest, CableWaitEndsWhenTheHeadsetIsUnplugged) {
  Manifest("TestOK");
  orvel::server::hmdPresent = 1;
  int waits = 0;
  record_.request = kRequestHmdUpgrade;
  clock_.onSleep = [&](int64_t ns) {
    // Counts the 100 ms waits and unplugs the headset during the 20th, that is after 2 s of
    // requested sleep. A total of exactly 20 shows that presence is looked at again before another
    // wait begins.
    if (ns == 100'000'000 && ++waits == 20) orvel::server::hmdPresent = 0;
  };
  orvel::server::RunUpdateMode(&record_, kRequestHmdUpgrade);
  EXPECT_EQ(waits, 20);
  EXPECT_EQ(record_.request, kRequestRun);
}

TEST_F(RequestLoopTest, RunBranchWithoutHeadsetObeysTheNextRequest) {
  // No headset anywhere: an empty device tree.
  setenv("ORVEL_SYSFS_ROOT", orvel::test::MakeTempSubdir("sysfs").c_str(), 1);
  record_.request = kRequestRun;
  int sleeps = 0;
  clock_.onSleep = [&](int64_t ns) {
    // The exit arrives in the 50th wait, after 5 s of requested sleep, and the count of 50 below
    // shows it is obeyed before a 51st.
    if (ns == 100'000'000 && ++sleeps == 50) AtomicStore(record_.request, uint8_t(kRequestExit));
  };
  orvel::server::RunRequestLoop(&record_);
  unsetenv("ORVEL_SYSFS_ROOT");
  EXPECT_EQ(sleeps, 50);
  EXPECT_EQ(record_.runState, kRunStateStopped);
  // One failed open for the run, not one per wait.
  std::string log = Log();
  EXPECT_NE(log.find("[ERROR]Lumoralink Server Discard."), std::string::npos);
  // The first and last match being the same means one occurrence. The check above is needed too,
  // since with no match both searches would return npos and compare equal.
  EXPECT_EQ(log.find("Lumoralink Server Discard."), log.rfind("Lumoralink Server Discard."));
}

TEST_F(RequestLoopTest, StopSignalsAskForExitAlsoBeforeTheBusExists) {
  orvel::server::InstallControlHandler();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    for (bool early : {true, false}) {
      // The previous round left exit and stopped in the record, so both fields are set again or
      // the checks would pass without the handler doing anything.
      record_.request = kRequestRun;
      record_.runState = kRunStateSteamVR;
      if (early) {
        // During start-up: nothing to set yet, but the stop is not forgotten.
        raise(sig);
        EXPECT_EQ(record_.request, kRequestRun);
        // Publishing applies the stop remembered from the signal, so the request changes here and
        // not at the raise.
        orvel::server::PublishRecordForControlHandler(&record_);
      } else {
        orvel::server::PublishRecordForControlHandler(&record_);
        raise(sig);
      }
      EXPECT_EQ(record_.request, kRequestExit) << sig << early;
      EXPECT_EQ(record_.runState, kRunStateStopped) << sig << early;
      // Withdraws the record so that the next early round again has none to write to.
      orvel::server::PublishRecordForControlHandler(nullptr);
    }
  }
  // A later publication finds no stale stop.
  record_.request = kRequestRun;
  orvel::server::PublishRecordForControlHandler(&record_);
  EXPECT_EQ(record_.request, kRequestRun);
  orvel::server::PublishRecordForControlHandler(nullptr);
  // Signal dispositions belong to the whole process, so the defaults are restored for whatever
  // runs after this test.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
}

}  // namespace
