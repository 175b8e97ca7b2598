// A simulated MCU on a pseudo-terminal, found through a fake sysfs tree as USB device 7c3a:9fed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "sim/fake_sysfs.h"
#include "sim/pty_device.h"
#include "sim/sim_mcu.h"
#include "tests/common/test_env.h"

namespace orvel::test {

// Gives each test its own simulated MCU behind a pseudo-terminal. SetUp points ORVEL_SYSFS_ROOT at
// the fake tree, then starts the terminal, whose slave path the ttyACM0 node needs.
class McuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sysfs = std::make_unique<sim::FakeSysfs>(MakeTempSubdir("sysfs"));
    setenv("ORVEL_SYSFS_ROOT", sysfs->Root().c_str(), 1);
    pty = std::make_unique<sim::PtyDevice>(mcu);
    std::string error;
    ASSERT_TRUE(pty->Start(&error)) << error;
    sysfs->AddNode("tty", "ttyACM0", pty->SlavePath(), 0x7C3A, 0x9FED);
  }
  void TearDown() override {
    pty->Stop();
    unsetenv("ORVEL_SYSFS_ROOT");
  }
  void SetFaults(const sim::McuModel::Faults& f) { mcu.SetFaults(f); }

  // Declared before pty, so it is destroyed after the terminal that was built on it.
  sim::McuModel mcu;
  std::unique_ptr<sim::PtyDevice> pty;
  std::unique_ptr<sim::FakeSysfs> sysfs;
};

}  // namespace orvel::test
