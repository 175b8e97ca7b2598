// Simulated MCU fixture of the firmware programmer tests.
#include "tests/upgrade/mcu_sim_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <random>

#include "orvelhmd_log.h"
#include "platform/utf.h"
#include "tests/common/test_env.h"

namespace fs = std::filesystem;

namespace orvel::test {
namespace {

// Sets up and tears down the working folder, the fake sysfs and the simulated devices around each
// test, and keeps the library's log lines for it to search. Capture appends to gLines under a
// mutex, and LinesWith, Logged and Phases read from there. StartDevices and StopDevices also tie
// the device to the test clock.
std::vector<std::string> gLines;
std::mutex gLinesMutex;
void Capture(const char* text, uint64_t size) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  gLines.emplace_back(text, size);
}

}  // namespace

std::vector<std::string> LinesWith(const std::string& what) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  std::vector<std::string> out;
  for (const auto& l : gLines)
    if (l.find(what) != std::string::npos) out.push_back(l);
  return out;
}

bool Logged(const std::string& what) { return !LinesWith(what).empty(); }

void ClearCapturedLines() {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  gLines.clear();
}

void McuSimTest::SetUp() {
  old_ = fs::current_path();
  fs::current_path(MakeTempSubdir("work"));
  fs::create_directories("hmd_firmwares");
  sysfs_ = std::make_unique<sim::FakeSysfs>(MakeTempSubdir("sysfs"));
  setenv("ORVEL_SYSFS_ROOT", sysfs_->Root().c_str(), 1);
  context_ = std::make_unique<sim::SimContext>(sim::SimContext{MakeTempSubdir("sim"), *sysfs_});
  std::string error;
  ASSERT_TRUE(StartDevices(&error)) << error;
  // Registered only once the devices run, so a test starts without lines from their start.
  RegisterDebugCallback(&Capture);
  ClearCapturedLines();
}

void McuSimTest::TearDown() {
  // Capture ends first, so lines logged while the devices stop are not kept.
  RegisterDebugCallback(nullptr);
  StopDevices();
  unsetenv("ORVEL_SYSFS_ROOT");
  fs::current_path(old_);
}

bool McuSimTest::StartDevices(std::string* error) {
  if (!device_.Start(*context_, error)) return false;
  clock_.device_ = &device_;
  return true;
}

void McuSimTest::StopDevices() {
  // Cleared before the stop, so that a later sleep does not sync a stopped device.
  clock_.device_ = nullptr;
  device_.Stop();
}

std::wstring McuSimTest::WriteImage(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream("hmd_firmwares/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return L"./hmd_firmwares/" + platform::Utf8ToWide(name);
}

std::vector<uint8_t> McuSimTest::Payload(size_t size, uint32_t seed) {
  // The generator's sequence is fixed by the C++ standard, so the same seed gives the same payload
  // in every run.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

std::vector<std::string> McuSimTest::Phases(const std::string& part) {
  std::vector<std::string> out;
  // The blank after the part keeps out longer names that begin alike; the last word of the line is
  // the phase.
  for (const auto& l : LinesWith("Update phase: " + part + " "))
    out.push_back(l.substr(l.rfind(' ') + 1));
  return out;
}

}  // namespace orvel::test
