// The companion plug-ins loaded and called as a host application would.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/win_types.h"
#include "tests/common/test_env.h"

namespace {

// Owns one dlopen handle for its lifetime. Function pointers obtained through Get stay usable only
// while the object lives, so the fixture below keeps the library as a member beside them.
class Library {
 public:
  explicit Library(const std::string& name) {
    // RTLD_NOW resolves every undefined function at load, so a missing dependency shows up in
    // Loaded() and not as a crash at the first call.
    handle_ = dlopen((orvel::test::BuildLibDir() + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  template <class F>
  F Get(const char* symbol) {
    // A missing symbol gives null, so callers assert the pointer before use. Nothing checks that F
    // matches the exported function's real signature.
    return reinterpret_cast<F>(dlsym(handle_, symbol));
  }
  bool Loaded() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

// Captures what is written to file descriptor 1 while `body` runs.
template <class F>
std::string CaptureStdout(F body) {
  // Text still buffered from before the redirect would otherwise be flushed into the file and
  // counted as output of the body.
  std::cout.flush();
  fflush(stdout);
  std::string path = orvel::test::TempDir() + "/stdout.txt";
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Redirecting the descriptor itself, not a stream object, also catches output written by the
  // plug-in's own code.
  dup2(fd, 1);
  close(fd);
  body();
  // Must happen before descriptor 1 is restored, or buffered output would miss the file.
  std::cout.flush();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using PrintA = void (*)(const char*);
using PrintW = void (*)(const wchar_t*);
using ShellA = HINSTANCE (*)(const char*);
using ShellW = HINSTANCE (*)(const wchar_t*);

TEST(Logport, PrintsTextAndOneLineEnd) {
  Library lib("libLogport64.so");
  ASSERT_TRUE(lib.Loaded()) << dlerror();
  auto printA = lib.Get<PrintA>("PrintLogA");
  auto printW = lib.Get<PrintW>("PrintLogW");
  ASSERT_TRUE(printA && printW);
  std::string out = CaptureStdout([&] {
    printA("");
    printA("two\nlines");
    printW(L"wide \u00E9\u20AC \U0001F3AE");
    printA("after wide");
    printA(nullptr);
    printW(nullptr);
  });
  // The empty string still yields its line end, while both null calls add nothing. Wide text
  // arrives as UTF-8: U+00E9 becomes C3 A9.
  EXPECT_EQ(out, "\ntwo\nlines\nwide \xC3\xA9\xE2\x82\xAC \xF0\x9F\x8E\xAE\nafter wide\n");
}

class LaunchshimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.Loaded()) << dlerror();
    shellA_ = lib_.Get<ShellA>("ShellExeA");
    shellW_ = lib_.Get<ShellW>("ShellExeW");
    ASSERT_TRUE(shellA_ && shellW_);
    savedPath_ = std::getenv("PATH");
    binDir_ = orvel::test::MakeTempSubdir("opener");
    record_ = binDir_ + "/args.txt";
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  // A stand-in for the desktop opener that records each argument on its own line.
  void InstallOpener(int exitCode) {
    // The script appends, so repeated launches add up in the record. The closing argc line exposes
    // splitting: "a b" passed whole records "a b" and argc=1, passed in two pieces argc=2.
    std::ofstream(binDir_ + "/xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record_ << "'; done\n"
        << "printf 'argc=%s\\n' \"$#\" >> '" << record_ << "'\nexit " << exitCode << "\n";
    std::filesystem::permissions(binDir_ + "/xdg-open", std::filesystem::perms::owner_all);
    // PATH is replaced, not extended, so a real desktop opener can't be found and started.
    setenv("PATH", binDir_.c_str(), 1);
  }
  // Gives an empty string when no record file exists, which the tests read as the opener never
  // having run.
  std::string Recorded() {
    std::ifstream in(record_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The returned handle is really a number: above 32 means success, 32 or below is an error code.
  static intptr_t Code(HINSTANCE h) { return reinterpret_cast<intptr_t>(h); }

  Library lib_{"libLaunchshim64.so"};
  ShellA shellA_ = nullptr;
  ShellW shellW_ = nullptr;
  std::string savedPath_, binDir_, record_;
};

TEST_F(LaunchshimTest, HostileFileNameReachesOpenerAsOneArgument) {
  InstallOpener(0);
  const std::string dir = orvel::test::MakeTempSubdir("docs");
  // If a shell ever parsed this name, the embedded touch commands would create the files looked
  // for below.
  const std::string name = dir + "/a b; touch pwned $(touch pwned2) `touch pwned3` 'q\".txt";
  std::ofstream(name) << "x";
  std::string out = CaptureStdout([&] { EXPECT_GT(Code(shellA_(name.c_str())), 32); });
  EXPECT_EQ(out, name + "\n");
  EXPECT_EQ(Recorded(), name + "\nargc=1\n");
  for (const char* f : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(std::filesystem::exists(f));
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + f));
  }
}

TEST_F(LaunchshimTest, RelativeNameStartingWithDashIsNotTakenForAnOption) {
  InstallOpener(0);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(orvel::test::MakeTempSubdir("dash"));
  std::ofstream("--help") << "x";
  std::string out = CaptureStdout([&] { EXPECT_GT(Code(shellA_("--help")), 32); });
  std::filesystem::current_path(old);
  EXPECT_EQ(out, "--help\n");
  // The echo keeps the name as given; only the opener's argument gains "./", so it can't be read
  // as an option.
  EXPECT_EQ(Recorded(), "./--help\nargc=1\n");
}

TEST_F(LaunchshimTest, WideUrlAndOpenerFailures) {
  InstallOpener(0);
  const std::wstring url = L"https://example.invalid/\u00E9t\u00E9?q=1&r=$(id)";
  std::string out = CaptureStdout([&] { EXPECT_GT(Code(shellW_(url.c_str())), 32); });
  const std::string utf8 = "https://example.invalid/\xC3\xA9t\xC3\xA9?q=1&r=$(id)";
  EXPECT_EQ(out, utf8 + "\n");
  EXPECT_EQ(Recorded(), utf8 + "\nargc=1\n");

  InstallOpener(4);  // the opener ran but could not open it
  // The opener's exit status has to reach the caller, so success can't be reported before it ends.
  EXPECT_LE(Code(shellA_("https://example.invalid/")), 32);
}

TEST_F(LaunchshimTest, MissingFileAndMissingOpener) {
  InstallOpener(0);
  std::string out = CaptureStdout([&] { EXPECT_EQ(Code(shellA_("/no/such/file.txt")), 2); });
  EXPECT_EQ(out, "/no/such/file.txt\n");  // still echoed
  EXPECT_EQ(Recorded(), "");

  // A URL is used here because a missing file would already fail with 2 while the opener is
  // installed.
  setenv("PATH", orvel::test::MakeTempSubdir("empty").c_str(), 1);
  intptr_t code = Code(shellA_("https://example.invalid/"));
  EXPECT_LE(code, 32);
  EXPECT_NE(code, 0);
}

TEST_F(LaunchshimTest, ExecutableProgramIsStartedDirectly) {
  InstallOpener(0);
  const std::string dir = orvel::test::MakeTempSubdir("prog");
  const std::string program = dir + "/tool with space";
  // Touch needs its full path, since PATH holds only the opener's folder.
  std::ofstream(program) << "#!/bin/sh\n/usr/bin/touch '" << dir << "/ran'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  EXPECT_GT(Code(shellA_(program.c_str())), 32);
  // Polls for the marker because the launch may return before the program has run.
  EXPECT_TRUE(orvel::test::WaitFor([&] { return std::filesystem::exists(dir + "/ran"); }, 30000));
  EXPECT_EQ(Recorded(), "");  // not through the opener
}

}  // namespace
