// Every program explains itself with --help and --version and refuses what it does not know,
// without doing anything else.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace {

using orvel::test::RunProgram;

const char* const kPrograms[] = {"orvel-sim",      "lumoralinkserver", "lumoralinkhcsvc",
                                 "zcht_host",      "bus_peer",         "demo_status",
                                 "orvel-fwupdate", "orvel-report"};

std::string Bin(const std::string& name) { return orvel::test::BuildBinDir() + "/" + name; }

// Files in a folder tree (locks, logs, registry files a program might create).
int CountFiles(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_directory(ec)) ++n;
  return n;
}

int CountOwnSharedMemory() {
  const std::string prefix = std::getenv("ORVEL_SHM_PREFIX");
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

TEST(ProgramOptions, HelpVersionAndUnknownOptions) {
  const std::string tree = orvel::test::TempDir();
  const int filesBefore = CountFiles(tree);
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    const auto help = RunProgram(Bin(program), {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + program, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos);
    EXPECT_EQ(help.err, "");

    const auto version = RunProgram(Bin(program), {"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind(std::string(program) + " (orvel) ", 0), 0u) << version.out;

    const auto bad = RunProgram(Bin(program), {"--no-such-option"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("unknown option --no-such-option"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find(std::string("usage: ") + program), std::string::npos) << bad.err;
  }
  // No side effect: no lock, log or registry file, no shared memory.
  EXPECT_EQ(CountFiles(tree), filesBefore + 3 * int(std::size(kPrograms)) * 2);  // captured output
  EXPECT_EQ(CountOwnSharedMemory(), 0);
}

TEST(ProgramOptions, ArgumentsEachProgramChecksItself) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"zcht_host", {"abc"}, "SECONDS must be a whole number"},
      {"zcht_host", {"0"}, "SECONDS must be a whole number"},
      {"zcht_host", {"5", "6"}, "unexpected argument 6"},
      {"orvel-fwupdate", {"foo"}, "unknown PART \"foo\""},
      {"bus_peer", {}, "missing read|write"},
      {"bus_peer", {"peek"}, "unknown command \"peek\""},
      {"bus_peer", {"read", "die"}, "unexpected argument \"die\""},
      {"orvel-sim", {}, "--dir DIR is required"},
      {"orvel-sim", {"--dir"}, "option --dir needs a value"},
      {"lumoralinkserver", {"extra"}, "unexpected argument extra"},
      {"lumoralinkhcsvc", {"--port=1"}, "unknown option --port=1"},
      {"demo_status", {"--out", "x", "--period-ms", "5"}, "--period-ms must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
    const auto r = RunProgram(Bin(c.program), c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: "), std::string::npos);
  }
  EXPECT_EQ(CountOwnSharedMemory(), 0);
}

}  // namespace
