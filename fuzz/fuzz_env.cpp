// Per-process isolation of the fuzz targets.
#include "fuzz_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvel::fuzz {
namespace {

std::string gDir;

void RemoveOwnSharedMemory(const std::string& prefix) {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(e.path(), ec);
}

void CleanUp() {
  if (const char* prefix = std::getenv("ORVEL_SHM_PREFIX")) RemoveOwnSharedMemory(prefix);
  std::error_code ec;
  std::filesystem::current_path("/", ec);
  std::filesystem::remove_all(gDir, ec);
}

}  // namespace

void SetUpProcess() {
  if (!gDir.empty()) return;
  std::string base = std::filesystem::temp_directory_path().string() + "/orvel-fuzz-XXXXXX";
  if (!mkdtemp(base.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  gDir = base;
  const std::string prefix = "f" + std::to_string(getpid()) + "_";
  setenv("ORVEL_SHM_PREFIX", prefix.c_str(), 1);
  RemoveOwnSharedMemory(prefix);
  for (const char* dir : {"runtime", "config", "state", "data", "home/Documents", "sysfs", "work"})
    std::filesystem::create_directories(gDir + "/" + dir);
  setenv("XDG_RUNTIME_DIR", (gDir + "/runtime").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (gDir + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (gDir + "/state").c_str(), 1);
  setenv("XDG_DATA_HOME", (gDir + "/data").c_str(), 1);
  setenv("HOME", (gDir + "/home").c_str(), 1);
  setenv("ORVEL_SYSFS_ROOT", (gDir + "/sysfs").c_str(), 1);
  unsetenv("XDG_DOCUMENTS_DIR");
  unsetenv("ORVEL_SIM_DIR");
  std::filesystem::current_path(gDir + "/work");
  std::atexit(CleanUp);
}

const std::string& Dir() { return gDir; }

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  out.close();
  if (!out) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
}

void WriteFile(const std::string& path, std::string_view text) {
  WriteFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace orvel::fuzz
