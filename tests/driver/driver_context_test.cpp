// Driver context ticks on an injected clock against a bus created in this process (and, for the
// mutex, held by a second process).
#include "sources/driver_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/wake_word.h"
#include "protocol/bus_wake.h"
#include "sources/driver_log.h"
#include "tests/bus/peer_process.h"
#include "tests/common/test_env.h"
#include "tests/driver/driver_test_util.h"

namespace orvel::driver {
namespace {

using orvel::bus::AtomicLoad;
using orvel::bus::AtomicStore;
using test::LogCapture;
using test::ServerBus;

constexpr int64_t kMs = 1'000'000;

class DriverContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSinkIfEmpty(&log_);
    context_ = std::make_unique<DriverContext>(10.0f);
    context_->CreateBusAndBuffer();
  }
  void TearDown() override {
    context_->Disconnect();
    ClearLogSink();
  }
  void Tick(int64_t ns) {
    clock_.Advance(ns);
    context_->PollSharedMemory();
  }
  // Creates the server's bus, sets the record to a running server and connects on one tick.
  void ConnectToServer(uint8_t runState = kRunStateSteamVR, float watchdog = 5.0001f) {
    ASSERT_TRUE(server_.Create());
    server_.Locked([&](sShmOpenVRDriver& r) {
      r.runState = runState;
      r.driverWatchdog = watchdog;
    });
    Tick(0);
    ASSERT_TRUE(context_->Connected());
  }

  orvel::platform::TestClock clock_;
  orvel::platform::ScopedClock scoped_{clock_};
  LogCapture log_;
  ServerBus server_;
  std::unique_ptr<DriverContext> context_;
};

// Without a server the bus is tried on the first tick and then every eleventh.
TEST_F(DriverContextTest, OpenAttemptsOnTicksOneTwelveTwentyThree) {
  struct Case {
    int createAfterTick;
    int connectedOnTick;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 12}, Case{12, 23}, Case{13, 23}}) {
    SCOPED_TRACE(c.createAfterTick);
    context_ = std::make_unique<DriverContext>(10.0f);
    context_->CreateBusAndBuffer();
    ServerBus server;
    int connectedOn = 0;
    for (int tick = 1; tick <= 30 && !connectedOn; ++tick) {
      if (tick - 1 == c.createAfterTick) {
        ASSERT_TRUE(server.Create());
      }
      Tick(kMs);
      if (context_->Connected()) connectedOn = tick;
    }
    EXPECT_EQ(connectedOn, c.connectedOnTick);
    context_->Disconnect();
  }
}

// A stopped server still gets the driver's liveness, but no pose or watchdog: freshness runs out
// after 100 ticks and comes back with the first tick that finds the server running.
TEST_F(DriverContextTest, StoppedServerGetsAliveButFreshnessRunsOut) {
  ConnectToServer(kRunStateStopped, 5.0f);
  const float pose[12] = {1, 0, 0, 0.5f, 0, 1, 0, 1.5f, 0, 0, 1, -2};
  server_.Locked([&](sShmOpenVRDriver& r) { std::memcpy(r.headPose, pose, sizeof(pose)); });
  AtomicStore<uint8_t>(server_.Record()->driverAlive, 0);
  for (int tick = 2; tick <= 99; ++tick) Tick(kMs);
  EXPECT_EQ(AtomicLoad(server_.Record()->driverAlive), 1);
  EXPECT_TRUE(context_->Fresh());
  Tick(kMs);  // the hundredth tick
  EXPECT_FALSE(context_->Fresh());
  EXPECT_EQ(context_->RunState(), kRunStateStopped);
  EXPECT_EQ(server_.Record()->driverWatchdog, 5.0f);
  float copy[12];
  context_->HeadPose(copy);
  EXPECT_EQ(copy[3], 0.0f);

  server_.Locked([](sShmOpenVRDriver& r) { AtomicStore<uint8_t>(r.runState, kRunStateSteamVR); });
  Tick(kMs);
  EXPECT_EQ(context_->FreshTicks(), DriverContext::kFreshReload - 1);
  context_->HeadPose(copy);
  EXPECT_EQ(std::memcmp(copy, pose, sizeof(pose)), 0);
}

// The driver counts the server's watchdog down by each tick's elapsed whole microseconds; 5.0001
// and above pause it, -0.0 is not yet a time-out.
TEST_F(DriverContextTest, WatchdogCountdownTable) {
  struct Case {
    float start;
    int64_t stepNs;
    int ticks;
    bool countsDown;
  };
  const Case cases[] = {
      {5.0f, kMs, 10, true},
      // The 0.9 us beyond the whole microsecond are dropped each tick.
      {5.0f, kMs + 900, 10, true},
      {5.0001f, kMs, 10, false},
      {7.5f, kMs, 10, false},
      {-0.0f, kMs, 1, true},
  };
  ConnectToServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    server_.Locked([&](sShmOpenVRDriver& r) { r.driverWatchdog = c.start; });
    float expected = c.start;
    for (int i = 0; i < c.ticks; ++i) {
      Tick(c.stepNs);
      if (c.countsDown) expected = float(double(expected) - double(1000) * 1e-6);
    }
    EXPECT_EQ(server_.Record()->driverWatchdog, expected);
    EXPECT_TRUE(context_->Connected());
  }
  EXPECT_TRUE(log_.Lines().empty());
}

// A negative watchdog: one log line, the bus is closed for every reader while they run, and it is
// never opened again although the server is still there.
TEST_F(DriverContextTest, WatchdogTimeoutClosesBusUnderRunningReaders) {
  ConnectToServer();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      float pose[12];
      while (!stop.load()) {
        if (sShmOpenVRDriver* rec = context_->DriverRecord()) {
          AtomicLoad(rec->connectedLeft, std::memory_order_relaxed);
          AtomicStore<uint8_t>(rec->runtimeLaunched, 1, std::memory_order_relaxed);
        }
        context_->HeadPose(pose);
        context_->Fresh();
        reads.fetch_add(1);
      }
    });
  ASSERT_TRUE(orvel::test::WaitFor([&] { return reads.load() > 100; }, 10000));
  server_.Locked([](sShmOpenVRDriver& r) { r.driverWatchdog = -0.25f; });
  Tick(kMs);
  EXPECT_FALSE(context_->Connected());
  EXPECT_TRUE(context_->ClosedByWatchdog());
  EXPECT_EQ(context_->DriverRecord(), nullptr);
  const int before = reads.load();
  ASSERT_TRUE(orvel::test::WaitFor([&] { return reads.load() > before + 100; }, 10000));
  for (int tick = 0; tick < 120; ++tick) Tick(kMs);
  EXPECT_FALSE(context_->Connected());
  EXPECT_FALSE(context_->Fresh());
  stop.store(true);
  for (auto& t : readers) t.join();
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0], "wdt_steamvr timeout\n");
}

// While another process holds the bus mutex longer than the 100 ms wait, a tick takes and writes
// nothing, the countdowns run and the colour refresh waits for the next good tick.
TEST_F(DriverContextTest, MutexHeldElsewhereSkipsTheTick) {
  ConnectToServer();
  std::memset(server_.Rgb(), 0x5A, 64);
  AtomicStore<uint8_t>(server_.Record()->driverAlive, 0);
  orvel::test::PeerProcess peer;
  ASSERT_TRUE(peer.Start(orvel::test::TestProgram("bus_peer"), {"hold"}));
  std::string line;
  ASSERT_TRUE(peer.ReadLine(line));
  ASSERT_EQ(line, "locked");
  const int32_t fresh = context_->FreshTicks();
  Tick(20 * kMs);
  EXPECT_EQ(AtomicLoad(server_.Record()->driverAlive), 0);
  EXPECT_EQ(context_->FreshTicks(), fresh - 1);
  EXPECT_GE(context_->SinceColourCopy(), DriverContext::kColourPeriodSeconds);
  EXPECT_NE(context_->ColourImage()[0], 0x5A);
  peer.CloseInput();
  EXPECT_EQ(peer.Wait(), 0);
  Tick(kMs);
  EXPECT_EQ(AtomicLoad(server_.Record()->driverAlive), 1);
  EXPECT_EQ(context_->ColourImage()[0], 0x5A);
  EXPECT_EQ(context_->SinceColourCopy(), 0.0);
}

// Worn holds for ten seconds after the last worn report; it also starts worn.
TEST_F(DriverContextTest, WornHoldsTenSeconds) {
  EXPECT_TRUE(context_->Worn());
  ConnectToServer();
  AtomicStore<uint8_t>(server_.Hid()->worn, 1);
  Tick(kMs);  // reloads the hold, then counts this tick's millisecond off
  EXPECT_FLOAT_EQ(context_->WornRemaining(), 10.0f - 0.001f);
  AtomicStore<uint8_t>(server_.Hid()->worn, 0);
  for (int i = 0; i < 99; ++i) Tick(100 * kMs);
  EXPECT_TRUE(context_->Worn());
  Tick(100 * kMs);
  EXPECT_FALSE(context_->Worn());
}

// The colour image is copied once 1/60 s has gathered: every fourth tick of 5 ms.
TEST_F(DriverContextTest, ColourCopyCadence) {
  ConnectToServer();
  std::vector<int> copiedOn;
  for (int tick = 1; tick <= 12; ++tick) {
    server_.Rgb()[0] = uint8_t(tick);
    Tick(5 * kMs);
    if (context_->SinceColourCopy() == 0.0) {
      copiedOn.push_back(tick);
      EXPECT_EQ(context_->ColourImage()[0], tick);
    }
  }
  EXPECT_EQ(copiedOn, (std::vector<int>{4, 8, 12}));
}

// Disconnect from the host's thread joins the running thread before it frees anything.
TEST_F(DriverContextTest, DisconnectJoinsTheThreadFirst) {
  ConnectToServer();
  context_->StartThread();
  ASSERT_TRUE(orvel::test::WaitFor(
      [&] {
        AtomicStore<uint8_t>(server_.Record()->driverAlive, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return AtomicLoad(server_.Record()->driverAlive) == 1;
      },
      10000));
  context_->Disconnect();
  EXPECT_FALSE(context_->Running());
  EXPECT_EQ(context_->Bus(), nullptr);
  EXPECT_EQ(context_->ColourImage(), nullptr);
}

// Time moves only when the test grants a step: the thread's next wait that finds no publication
// then advances the clock by the whole wait (to its period's end) and returns.
class StepClock final : public platform::Clock {
 public:
  explicit StepClock(int64_t startNs) : now_(startNs) {}
  int64_t NowNs() const override { return now_.load(); }
  int64_t WallNowNs() const override { return now_.load(); }
  void SleepNs(int64_t ns) override { now_.fetch_add(std::max<int64_t>(ns, 0)); }
  bool WaitForChange(const std::atomic<uint32_t>& word, uint32_t seen, int64_t ns) override {
    waits_.fetch_add(1);
    for (;;) {
      if (word.load() != seen) return true;
      int64_t g = granted_.load();
      if (g > 0 && granted_.compare_exchange_weak(g, g - 1)) {
        now_.fetch_add(std::max<int64_t>(ns, 0));
        waitsAtStep_.store(waits_.load());
        return false;
      }
      std::this_thread::yield();
    }
  }
  // Lets time run freely from now on (for the thread's end).
  void Release() { granted_.store(int64_t(1) << 40); }
  // One period passes; returns once the thread has finished what it does at its end.
  bool Step() {
    granted_.store(1);
    return orvel::test::WaitFor(
        [&] { return granted_.load() == 0 && waits_.load() > waitsAtStep_.load(); }, 10000);
  }

 private:
  std::atomic<int64_t> now_;
  std::atomic<int64_t> granted_{0};
  std::atomic<int64_t> waits_{0};
  std::atomic<int64_t> waitsAtStep_{0};
};

// With the server's wake word the thread takes each published pose at once, between its ticks,
// yet ticks only at its periods' ends: under a storm of publications from a stopped server the
// freshness countdown still lasts 100 periods.
TEST_F(DriverContextTest, WakesOnPublicationButCountsTicksInTime) {
  auto wake = platform::SharedWakeWord::Create(bus::kBusWakeName);
  ASSERT_NE(wake, nullptr);
  ConnectToServer();
  StepClock step(clock_.NowNs());
  platform::ScopedClock scoped(step);
  context_->StartThread();
  // However the test ends, the thread stops before the clock goes.
  struct Stop {
    StepClock& clock;
    DriverContext& context;
    ~Stop() {
      clock.Release();
      context.Disconnect();
      platform::SharedMemory::Unlink(bus::kBusWakeName);
    }
  } stopFirst{step, *context_};
  ASSERT_TRUE(step.Step());  // the first period: the thread is parked on the wake word

  // Poses are taken with no time passing at all.
  for (uint32_t k = 1; k <= 20; ++k) {
    server_.Locked([&](sShmOpenVRDriver& r) {
      r.headPose[3] = float(k);
      r.headPoseTime = k;
    });
    wake->Word().Publish();
    ASSERT_TRUE(orvel::test::WaitFor(
        [&] { return context_->HeadSample().timeNs == int64_t(k) * 1000; }, 10000));
  }
  EXPECT_EQ(context_->FreshTicks(), DriverContext::kFreshReload - 1);

  server_.Locked([](sShmOpenVRDriver& r) { AtomicStore<uint8_t>(r.runState, kRunStateStopped); });
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    while (!stop.load()) wake->Word().Publish();
  });
  int periods = 0;
  while (context_->Fresh() && periods < 200) {
    ASSERT_TRUE(step.Step());
    ++periods;
  }
  stop.store(true);
  publisher.join();
  EXPECT_EQ(periods, DriverContext::kFreshReload - 1);
  EXPECT_EQ(context_->RunState(), kRunStateStopped);
}

}  // namespace
}  // namespace orvel::driver
