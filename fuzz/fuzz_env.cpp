// Per-process isolation of the fuzz targets.
#include "fuzz_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvel::fuzz {
namespace {

// Gives each fuzz process its own scratch directory, environment and shared-memory prefix, so that
// parallel processes don't collide, and removes them at normal exit. SetUpProcess has to run
// before Dir() is used, since gDir is empty until then; it also moves the process into the scratch
// "work" folder, which is where relative paths given to WriteFile end up.
std::string gDir;

// The prefix must match from the start of the name, and its closing underscore keeps "f12_" from
// matching objects of process 123.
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

// The command line with its paths made absolute against `cwd`, and an artifact prefix.
void MakePathsAbsolute(int* argc, char*** argv, const std::string& cwd) {
  auto absolute = [&](const std::string& path) {
    return path.empty() || path[0] == '/' ? path : cwd + "/" + path;
  };
  // Static because argv points into these strings after the function returns.
  static std::vector<std::string> args;
  bool prefixGiven = false;
  for (int i = 0; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    // Argument 0 is the program name and stays as it is; others without a dash are paths, so
    // "corpus" started from /src becomes /src/corpus.
    if (i > 0 && !arg.empty() && arg[0] != '-') {
      arg = absolute(arg);
    } else {
      for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
        const std::string f = flag;
        if (arg.rfind(f, 0) == 0) {
          arg = f + absolute(arg.substr(f.size()));
          if (f == "-artifact_prefix=" || f == "-exact_artifact_path=") prefixGiven = true;
        }
      }
    }
    args.push_back(arg);
  }
  // Without a prefix libFuzzer would write crash files to the working directory, which CleanUp
  // deletes.
  if (!prefixGiven) args.push_back("-artifact_prefix=" + cwd + "/");
  static std::vector<char*> pointers;
  // Pointers are taken only once args is complete, as a growing vector can move its strings.
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  *argc = int(args.size());
  *argv = pointers.data();
}

}  // namespace

void SetUpProcess(int* argc, char*** argv) {
  if (!gDir.empty()) return;
  // Must come before the change of directory below, while relative paths still resolve against the
  // caller's directory.
  MakePathsAbsolute(argc, argv, std::filesystem::current_path().string());
  std::string base = std::filesystem::temp_directory_path().string() + "/orvel-fuzz-XXXXXX";
  if (!mkdtemp(base.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  gDir = base;
  const std::string prefix = "f" + std::to_string(getpid()) + "_";
  setenv("ORVEL_SHM_PREFIX", prefix.c_str(), 1);
  // A process that aborted never ran CleanUp, and its pid may since have been reused, so leftovers
  // under this prefix are removed first.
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
  // Tested after close(), so that a failed final flush is noticed too.
  if (!out) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
}

void WriteFile(const std::string& path, std::string_view text) {
  WriteFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace orvel::fuzz
