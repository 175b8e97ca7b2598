// `cmake --install` into a temporary prefix, then programs built against what it installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/common/run_program.h"
#include "tests/common/test_env.h"

namespace {

namespace fs = std::filesystem;

// Runs a command line (paths are the test's own folders); its output goes to `log`.
int Sh(const std::string& command, const std::string& log) {
  // Standard output is redirected first and standard error then joined to it; in the reverse order
  // the errors would miss the log.
  const int status = std::system((command + " >" + log + " 2>&1").c_str());
  // std::system returns a wait status, not an exit code. A command killed by a signal, or one that
  // could not be started at all, gives -1 and so never passes for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SetUp runs before each test, so each one gets its own temporary folder and a complete install of
// its own.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvel::test::MakeTempSubdir("install");
    prefix_ = dir_ + "/prefix";
    // A failed assertion in SetUp keeps the test body from running, so no test works on a partial
    // install. The log is read only when the check fails.
    ASSERT_EQ(Sh(std::string(ORVEL_CMAKE) + " --install " ORVEL_BUILD_DIR " --prefix " + prefix_,
                 dir_ + "/install.log"),
              0)
        << orvel::test::ReadFile(dir_ + "/install.log");
  }
  // Returns the flags as one line that can be pasted into a compiler command. The failure check is
  // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns a
  // string.
  std::string PkgConfig(const std::string& args) {
    const std::string out = dir_ + "/pkg-config.out";
    // The variable is set for this one command and puts the installed .pc files ahead of the
    // system's.
    EXPECT_EQ(Sh("PKG_CONFIG_PATH=" + prefix_ + "/lib/pkgconfig " ORVEL_PKG_CONFIG " " + args, out),
              0)
        << orvel::test::ReadFile(out);
    // pkg-config ends its output with a newline. Left in, it would end the shell command in the
    // middle, and the rpath option after the flags would be run as a command of its own.
    std::string text = orvel::test::ReadFile(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a compiler reads it.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_, prefix_;
};

TEST_F(Install, LayoutProgramsLibrariesHeadersAndRules) {
  for (const char* program : {"lumoralinkserver", "lumoralinkhcsvc", "orvel-sim", "zcht_host"}) {
    SCOPED_TRACE(program);
    const std::string path = prefix_ + "/bin/" + program;
    // Fatal, since there is no point in running a program that is not there.
    ASSERT_TRUE(fs::exists(path));
    // The installed program finds its libraries through its RUNPATH.
    const auto r = orvel::test::RunProgram(path, {"--version"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  // The programs only tests start are never installed.
  for (const auto& entry : fs::recursive_directory_iterator(prefix_))
    for (const char* test : {"bus_peer", "calibration_peer", "camerapos_peer", "controller_peer",
                             "grip_host", "svc_share_peer", "upgrade_peer"})
      EXPECT_NE(entry.path().filename().string(), test) << entry.path();
  for (const char* lib : {"liborvelhmd", "libGripManager"}) {
    SCOPED_TRACE(lib);
    EXPECT_TRUE(fs::is_symlink(prefix_ + "/lib/" + lib + ".so.0"));
    EXPECT_TRUE(fs::is_regular_file(prefix_ + "/lib/" + lib + ".so.0.1.0"));
  }
  // Plug-ins keep the names their hosts load.
  EXPECT_TRUE(fs::is_regular_file(prefix_ + "/lib/libLogport64.so"));
  EXPECT_TRUE(fs::is_regular_file(prefix_ + "/lib/libLaunchshim64.so"));
  const std::string rules =
      orvel::test::ReadFile(prefix_ + "/lib/udev/rules.d/70-orvel-headset.rules");
  // The quotes are part of the searched text, so an id matches only as a whole attribute value. In
  // the two longer entries the second attribute must follow directly in the same rule.
  for (const char* id : {"\"7c3a\", ATTRS{idProduct}==\"9fed\"", "\"a018\"", "\"a017\"",
                         "\"1915\", ATTRS{idProduct}==\"5210\""})
    EXPECT_NE(rules.find(id), std::string::npos) << id;
  // The uaccess tag makes systemd-logind grant the device to the user at the active seat. It is
  // evaluated by a later rules file, 73-seat-late.rules, so the 70 in this file's name matters.
  EXPECT_NE(rules.find("TAG+=\"uaccess\""), std::string::npos);
  // The service's LED coding table, to be copied into its working folder.
  EXPECT_TRUE(
      fs::is_regular_file(prefix_ + "/share/lumoralinkhcsvc/assets/hashs/coding_table.bin"));
  EXPECT_TRUE(
      fs::is_regular_file(prefix_ + "/share/lumoralinkhcsvc/assets/models/best_new_int8.onnx"));
}

// The tracking-runtime driver folder: the manifest, the plug-in with its graphics library in
// bin/linux64, and resources/ holding every file of the build tree's driver folder; the
// installed orvel-vrhost loads the plug-in from there (no headset server here: the provider
// refuses with 108) and takes the driver's default settings from its resources.
TEST_F(Install, DriverFolder) {
  const std::string folder = prefix_ + "/lib/orvelhmd";
  EXPECT_TRUE(fs::is_regular_file(folder + "/driver.vrdrivermanifest"));
  for (const char* lib : {"driver_orvelhmd.so", "liborvel_gfx.so"})
    EXPECT_TRUE(fs::is_regular_file(folder + "/bin/linux64/" + lib)) << lib;
  const std::string built = std::string(ORVEL_BUILD_DIR) + "/lib/orvelhmd";
  int files = 0;
  // The comparison goes one way: each built file must be installed under the same relative path,
  // while extra installed files go unnoticed.
  for (const auto& e : fs::recursive_directory_iterator(built)) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_TRUE(fs::is_regular_file(folder + "/" + fs::relative(e.path(), built).string()))
        << e.path();
  }
  // Guards against an almost empty build folder, for which the loop above would pass without
  // having checked much.
  EXPECT_GT(files, 30);
  const auto r = orvel::test::RunProgram(prefix_ + "/bin/orvel-vrhost", {});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("provider Init: 108\n"), std::string::npos) << r.out;
  // The path starts with the install prefix, which shows that the settings were not picked up from
  // the build tree.
  EXPECT_NE(r.out.find("driver default settings from " + folder +
                       "/resources/settings/default.vrsettings"),
            std::string::npos)
      << r.out;
}

TEST_F(Install, CProgramBuildsAgainstTheInstalledCApi) {
  // The function pointer is only compared with null, never called: this makes the linker resolve
  // olSHM_ZCHTOpen without opening anything.
  const std::string source = Write("host.c", R"(#include <orvelhmd.h>
#include <stdio.h>
int main(void) {
  sShmHIDPackData sample;
  sShmVersionBlock versions = olHmdGetVersion();
  int (*open_bridge)(void) = olSHM_ZCHTOpen;
  printf("%d %d %d %d\n", (int)sizeof sample, (int)sizeof versions, olSHMGetHMDRunStatus(),
         open_bridge != 0);
  return 0;
}
)");
  const std::string exe = dir_ + "/host_c";
  const std::string flags = PkgConfig("--cflags --libs orvelhmd");
  // The headers must come from the prefix; flags pointing into the build tree would hide a header
  // that was never installed.
  EXPECT_NE(flags.find("-I" + prefix_ + "/include/orvelhmd"), std::string::npos) << flags;
  // Strict C11 with warnings as errors fails on any C++ construct in the installed header. The
  // library flags follow the source because linkers resolve from left to right, and the rpath lets
  // the program start without LD_LIBRARY_PATH.
  ASSERT_EQ(Sh(std::string(ORVEL_CC) +
                   " -std=c11 -Wall -Wextra -pedantic -Werror " ORVEL_CONSUMER_FLAGS " " + source +
                   " -o " + exe + " " + flags + " -Wl,-rpath," + prefix_ + "/lib",
               dir_ + "/cc.log"),
            0)
      << orvel::test::ReadFile(dir_ + "/cc.log");
  const auto r = orvel::test::RunProgram(exe, {});
  EXPECT_EQ(r.code, 0) << r.err;
  // In order: the two struct sizes of 52 and 72 bytes, which pin the layout C callers see, the run
  // status, and 1 for a function address that is not null.
  EXPECT_EQ(r.out, "52 72 -1 1\n");  // no bus in this process: the neutral value
}

TEST_F(Install, CxxProgramBuildsAgainstTheInstalledHeadersAndFindsThePackages) {
  const std::string source = Write("host.cpp", R"(#include <controller_manager.h>
#include <orvelhmd.h>
#include <cstdio>
int main() {
  ZC::Result empty;
  std::printf("%d %d\n", empty.IsEmpty() ? 1 : 0, olSHMGetHMDRunMode());
  return 0;
}
)");
  const std::string exe = dir_ + "/host_cxx";
  const std::string flags = PkgConfig("--cflags --libs GripManager orvelhmd");
  ASSERT_EQ(
      Sh(std::string(ORVEL_CXX) + " -std=c++20 -Wall -Wextra -Werror " ORVEL_CONSUMER_FLAGS " " +
             source + " -o " + exe + " " + flags + " -Wl,-rpath," + prefix_ + "/lib",
         dir_ + "/cxx.log"),
      0)
      << orvel::test::ReadFile(dir_ + "/cxx.log");
  auto r = orvel::test::RunProgram(exe, {});
  EXPECT_EQ(r.code, 0) << r.err;
  // A default-constructed Result counts as empty, and the run mode is -1.
  EXPECT_EQ(r.out, "1 -1\n");

  // The same program from a CMake project through the package configs.
  const std::string project = orvel::test::MakeTempSubdir("consumer");
  // The source path is inserted between two raw strings: the first stops inside add_executable(
  // and the second begins with its closing parenthesis.
  std::ofstream(project + "/CMakeLists.txt") << R"(cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(orvelhmd 0.1 REQUIRED)
find_package(GripManager 0.1 REQUIRED)
add_executable(host )" << source << R"()
target_link_libraries(host PRIVATE GripManager::GripManager orvelhmd::orvelhmd)
)";
  const std::string build = project + "/build";
  // The single quotes keep several compiler flags together as one shell argument, and && starts
  // the build only after a successful configure.
  ASSERT_EQ(Sh(std::string(ORVEL_CMAKE) + " -S " + project + " -B " + build +
                   " -DCMAKE_PREFIX_PATH=" + prefix_ +
                   " -DCMAKE_CXX_COMPILER=" ORVEL_CXX " '-DCMAKE_CXX_FLAGS=" ORVEL_CONSUMER_FLAGS
                   "' && " ORVEL_CMAKE " --build " +
                   build,
               dir_ + "/consumer.log"),
            0)
      << orvel::test::ReadFile(dir_ + "/consumer.log");
  // This build is given no rpath option, so the library folder is passed through the environment.
  r = orvel::test::RunProgram(build + "/host", {}, {"LD_LIBRARY_PATH=" + prefix_ + "/lib"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "1 -1\n");
}

}  // namespace
