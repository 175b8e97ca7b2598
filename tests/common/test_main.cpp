// GoogleTest main with per-process isolation of named objects and folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/common/test_env.h"

namespace orvel::test {
namespace {
std::string gTempDir;
int gCounter = 0;

// Removes the shm objects named with this process's prefix. At start-up these can only be left
// over from a killed earlier test process that had the same process id.
void RemoveOwnSharedMemory(const std::string& prefix) {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(e.path(), ec);
}

// Every test process gets its own names and folders, so ctest can run tests in parallel.
class IsolationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string base = std::filesystem::temp_directory_path().string() + "/orvel-test-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    gTempDir = buf.data();
    // Named after the temporary folder, not the process id: tests in PID namespaces of their own
    // all run as process 1, while /dev/shm is shared by all.
    std::string prefix = "t" + gTempDir.substr(gTempDir.size() - 6) + "_";
    setenv("ORVEL_SHM_PREFIX", prefix.c_str(), 1);
    RemoveOwnSharedMemory(prefix);
    for (const char* dir : {"runtime", "config", "state", "data", "home", "home/Documents"})
      std::filesystem::create_directories(gTempDir + "/" + dir);
    setenv("XDG_RUNTIME_DIR", (gTempDir + "/runtime").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gTempDir + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (gTempDir + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (gTempDir + "/data").c_str(), 1);
    setenv("HOME", (gTempDir + "/home").c_str(), 1);
    unsetenv("XDG_DOCUMENTS_DIR");
    unsetenv("ORVEL_SYSFS_ROOT");
    unsetenv("ORVEL_SIM_DIR");
  }
  void TearDown() override {
    RemoveOwnSharedMemory(std::getenv("ORVEL_SHM_PREFIX"));
    std::error_code ec;
    std::filesystem::remove_all(gTempDir, ec);
  }
};
}  // namespace

const std::string& TempDir() { return gTempDir; }

std::string MakeTempSubdir(const std::string& stem) {
  std::string dir = gTempDir + "/" + stem + "-" + std::to_string(++gCounter);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string BuildBinDir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}
std::string BuildLibDir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string() + "/lib";
}

std::string TestProgram(const std::string& name) {
  return std::string(ORVEL_TEST_BIN_DIR) + "/" + name;
}

void PutEngineCalibration(const std::string& dir) {
  for (const char* name : {"head.yaml", "template_left_hand.yaml", "template_right_hand.yaml"}) {
    std::filesystem::copy_file(std::string(ORVEL_TEST_DATA_DIR) + "/" + name, dir + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The engine's LED identification reads its coding table from the working folder.
  std::filesystem::create_directories(dir + "/assets/hashs");
  std::filesystem::copy_file(ORVEL_CODING_TABLE, dir + "/assets/hashs/coding_table.bin",
                             std::filesystem::copy_options::overwrite_existing);
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orvel::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new orvel::test::IsolationEnvironment);
  return RUN_ALL_TESTS();
}
