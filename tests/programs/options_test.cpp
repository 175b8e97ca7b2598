// Every program explains itself with --help and --version and refuses what it does not know,
// without doing anything else.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace {

using orvel::test::RunProgram;

// Every program of <build>/bin: what a user of the build runs.
const char* const kPrograms[] = {"lumoralinkserver",    "lumoralinkhcsvc", "orvel-sim",
                                 "orvel-sim-firmware",  "orvel-sequence",  "orvel-vrhost",
                                 "orvel-vslam-replay",  "orvel-fwupdate",  "orvel-report",
                                 "zcht_host",           "demo_status",     "vocabulary_builder",
                                 "coding_table_builder"};
// The programs only tests start, in <build>/tests/bin.
const char* const kTestPrograms[] = {"bus_peer",        "calibration_peer", "camerapos_peer",
                                     "controller_peer", "grip_host",        "svc_share_peer",
                                     "upgrade_peer"};

std::string Bin(const std::string& name) {
  for (const char* test : kTestPrograms)
    if (name == test) return orvel::test::TestProgram(name);
  return orvel::test::BuildBinDir() + "/" + name;
}

// Files and folders in a folder tree (locks, logs, registry files, folders a program might
// create), leaving out the folders of the children's captured output.
int CountEntries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() == 0 && it->path().filename().string().rfind("child-", 0) == 0) {
      it.disable_recursion_pending();
      continue;
    }
    ++n;
  }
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

// --help prints the usage on standard output, --version the version, an unknown option is
// refused with exit code 2; none of them does anything else.
void ExpectHelpVersionAndRefusal(const std::string& program) {
  SCOPED_TRACE(program);
  const auto help = RunProgram(Bin(program), {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: " + program, 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--version"), std::string::npos);
  EXPECT_EQ(help.err, "");

  const auto version = RunProgram(Bin(program), {"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind(program + " (orvel) ", 0), 0u) << version.out;
  EXPECT_EQ(version.err, "");

  const auto bad = RunProgram(Bin(program), {"--no-such-option"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("unknown option --no-such-option"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("usage: " + program), std::string::npos) << bad.err;
}

TEST(ProgramOptions, HelpVersionAndUnknownOptions) {
  const std::string tree = orvel::test::TempDir();
  const int entriesBefore = CountEntries(tree);
  for (const char* program : kPrograms) ExpectHelpVersionAndRefusal(program);
  // No side effect: no lock, log, registry file or folder, no shared memory.
  EXPECT_EQ(CountEntries(tree), entriesBefore);
  EXPECT_EQ(CountOwnSharedMemory(), 0);
}

// The test programs live apart from the user's and answer the same way, before they touch the
// bus, a share, the camera or a service.
TEST(ProgramOptions, TestProgramsLiveApartAndDoNothingBeforeTheirArguments) {
  const std::string tree = orvel::test::TempDir();
  const int entriesBefore = CountEntries(tree);
  for (const char* program : kTestPrograms) {
    EXPECT_FALSE(std::filesystem::exists(orvel::test::BuildBinDir() + "/" + program)) << program;
    ExpectHelpVersionAndRefusal(program);
  }
  EXPECT_EQ(CountEntries(tree), entriesBefore);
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
      {"orvel-sequence", {"--out", "x"}, "--trajectory NAME is required"},
      {"orvel-sequence",
       {"--trajectory", "t", "--out", "x", "--seconds", "0"},
       "--seconds takes a number above 0"},
      {"orvel-vrhost", {"--driver"}, "option --driver needs a value"},
      {"orvel-vrhost", {"extra"}, "unexpected argument extra"},
      {"vocabulary_builder", {"--rendered"}, "--out FILE is required"},
      {"vocabulary_builder",
       {"--out", "x", "--k", "ten", "--rendered"},
       "--k takes a whole number"},
      {"vocabulary_builder", {"--out", "x", "--rendered", "a.png"}, "either --rendered or image"},
      {"coding_table_builder", {"--left", "l", "--right", "r"}, "--out are required"},
      {"coding_table_builder",
       {"--left", "l", "--right", "r", "--out", "o", "--threads", "2x"},
       "--threads takes a whole number"},
      {"upgrade_peer", {"watch"}, "unknown command \"watch\""},
      {"grip_host", {"now"}, "unexpected argument now"},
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
