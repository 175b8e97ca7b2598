// Per-process test isolation: a unique shm prefix and private XDG folders for every test process.
#pragma once

#include <functional>
#include <string>

namespace orvel::test {

// The private folder of this test process (removed when the process ends normally).
const std::string& TempDir();
// A fresh empty folder below TempDir().
std::string MakeTempSubdir(const std::string& stem);
// Folder of the test executable's build tree: <build>/bin and <build>/lib.
std::string BuildBinDir();
std::string BuildLibDir();
// Path of a program that only tests start (bus_peer, grip_host, ...): <build>/tests/bin/<name>.
std::string TestProgram(const std::string& name);
// Puts the tracking engine's calibration (head.yaml and the two hand templates of tests/data)
// and the LED coding table (assets/hashs) into dir, so that a tracking service started there can
// start its engine.
void PutEngineCalibration(const std::string& dir);
// How many times longer a test waits for another process to become ready in this build (more
// than 1 under a sanitizer, whose programs run several times slower), and a wait so stretched.
#ifndef ORVEL_TEST_WAIT_SCALE
#define ORVEL_TEST_WAIT_SCALE 1
#endif
inline constexpr int kWaitScale = ORVEL_TEST_WAIT_SCALE;
inline constexpr int ScaledMs(int ms) { return ms * kWaitScale; }
// Waits (real time, polling every 5 ms) until pred() holds or timeoutMs passes.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs);

}  // namespace orvel::test
