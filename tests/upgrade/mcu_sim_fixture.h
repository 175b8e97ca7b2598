// The simulated MCU with its loader (command port on a pty, DFU endpoint on a socket) for the
// firmware programmer tests, with a test clock that lets the simulator catch up at every sleep,
// and the library's log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/fake_sysfs.h"
#include "sim/sim_dfu_loader.h"
#include "tests/common/quick_silent_wait.h"

namespace orvel::test {

// Log lines of the library since the fixture started.
std::vector<std::string> LinesWith(const std::string& what);
bool Logged(const std::string& what);
void ClearCapturedLines();

// Test time: every sleep returns at once after advancing the clock, then lets the simulated MCU
// take in what the host wrote and move its restarts on, then runs the test's own hook. A wait for
// a silent serial line passes in the same way once the simulated devices have had their grace.
class SimClock final : public platform::Clock {
 public:
  int64_t NowNs() const override { return inner_.NowNs(); }
  int64_t WallNowNs() const override { return inner_.WallNowNs(); }
  void SleepNs(int64_t ns) override {
    inner_.SleepNs(ns);
    if (auto* d = device_.load()) d->Sync();
    if (hook_) hook_(ns);
  }
  bool WaitReadable(int fd, int64_t ns) override {
    return WaitReadableThenPass(fd, ns, kPeerGraceNs, [this](int64_t n) { SleepNs(n); });
  }
  std::atomic<sim::McuDfuSimDevice*> device_{nullptr};
  std::function<void(int64_t)> hook_;  // set while no product code runs

 private:
  platform::TestClock inner_;
};

// Runs in a fresh working folder with an empty "hmd_firmwares" folder.
class McuSimTest : public ::testing::Test {
 public:
  static std::wstring WriteImage(const std::string& name, const std::vector<uint8_t>& bytes);
  static std::vector<uint8_t> Payload(size_t size, uint32_t seed);

 protected:
  void SetUp() override;
  void TearDown() override;
  // The simulated devices of the test, started in its sysfs once the working folder is made:
  // by default the MCU with its loader, whose device the clock lets catch up.
  virtual bool StartDevices(std::string* error);
  virtual void StopDevices();

  sim::McuLoaderModel& Mcu() { return device_.Model(); }
  // Phases logged for `part` ("MCU", "FPGA", "USBMUX"), in order.
  static std::vector<std::string> Phases(const std::string& part);

  std::filesystem::path old_;
  SimClock clock_;
  platform::ScopedClock scoped_{clock_};
  std::unique_ptr<sim::FakeSysfs> sysfs_;
  std::unique_ptr<sim::SimContext> context_;
  sim::McuDfuSimDevice device_;
};

}  // namespace orvel::test
