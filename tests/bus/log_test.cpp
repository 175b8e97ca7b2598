// Runtime library logging: exact line composition, cuts, and where lines go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "orvelhmd_log.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "tests/common/test_env.h"

namespace {

// Sends messages through the runtime library's logging calls and compares the resulting lines byte
// for byte, which works because the fixture pins the wall clock. With no log mutex set, lines go
// to the registered callback, and Capture stores them here; other tests redirect them to a file or
// to standard output. Mutex, path and callback are settings of the whole process, so the fixture
// resets them before and after each test.
std::vector<std::string> gCaptured;
// Copies the bytes by length, so a captured line does not depend on the caller's buffer after the
// call.
void Capture(const char* text, uint64_t size) { gCaptured.emplace_back(text, size); }

// 2023-11-14 22:13:20.123 UTC (tests run with TZ=UTC).
constexpr int64_t kWallNs = 1'700'000'000'123'000'000;
// Has to be changed together with kWallNs, whose last nine digits give the .123.
constexpr const char* kStamp = "2023-11-14 22:13:20.123";

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    olSetLogMutex(nullptr);
    olSetLogFilePath(L"");
    RegisterDebugCallback(&Capture);
    // Comes last because registering a callback itself sends a line to it.
    gCaptured.clear();
  }
  void TearDown() override {
    RegisterDebugCallback(nullptr);
    olSetLogMutex(nullptr);
    olSetLogFilePath(L"");
  }
  // Declared before scoped_, which refers to it: members are built in this order and destroyed in
  // reverse.
  orvel::platform::TestClock clock_{1'000'000'000, kWallNs};
  orvel::platform::ScopedClock scoped_{clock_};
};

// A file that cannot be opened yields an empty string, so a missing log shows up as a mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs `fn` with standard output sent to a file and returns what it printed.
template <class Fn>
std::string CaptureStdout(Fn fn) {
  std::string path = orvel::test::MakeTempSubdir("stdout") + "/out.txt";
  // Flushes text buffered earlier, which would otherwise end up in the file.
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  FILE* f = std::fopen(path.c_str(), "w");
  dup2(fileno(f), STDOUT_FILENO);
  fn();
  // Must happen before the old descriptor is restored, or the buffered output would go to the real
  // standard output.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::fclose(f);
  return ReadFile(path);
}

TEST_F(LogTest, NarrowLinesAreComposedExactly) {
  struct Case {
    const char* level;
    const char* source;
    const char* function;
    unsigned line;
    const char* message;
    std::string expected;
  };
  // The source is cut after its last backslash if it has one, otherwise after its last slash, so
  // "a\\b/c.cpp" keeps "b/c.cpp". Carriage returns are removed while inner newlines stay. The
  // level is inserted as given, without added brackets, and the "-" tag does not appear in narrow
  // lines.
  const Case cases[] = {
      {"[INFO]", "C:\\src\\orvel\\conn.cpp", "olSetUpgradeMode", 933, "olSetUpgradeMode",
       std::string(kStamp) + "[conn.cpp olSetUpgradeMode L.933][INFO]olSetUpgradeMode"},
      {"[ERROR]", "/home/b/orvel_system/src/hid.cpp", "Open", 7, "no device",
       std::string(kStamp) + "[hid.cpp Open L.7][ERROR]no device"},
      {"DEBUG", "plain.cpp", "f", 0, "x", std::string(kStamp) + "[plain.cpp f L.0]DEBUGx"},
      {"[INFO]", "a/b.cpp", "g", 12, "one\r\ntwo\r",
       std::string(kStamp) + "[b.cpp g L.12][INFO]one\ntwo"},
      {"[INFO]", "a\\b/c.cpp", "h", 1, "", std::string(kStamp) + "[b/c.cpp h L.1][INFO]"},
  };
  for (const Case& c : cases) {
    gCaptured.clear();
    WriteLogLine(c.level, "-", "%s", c.function, c.line, c.source, c.message);
    ASSERT_EQ(gCaptured.size(), 1u);
    EXPECT_EQ(gCaptured[0], c.expected) << c.source;
  }
}

TEST_F(LogTest, FormatArgumentsAndOutsideTextAsData) {
  // The reply contains conversion specifiers; they must come out literally, so the composed text
  // is not used as a format again.
  WriteLogLine("[INFO]", "-", "port %d reply %s", "Run", 5, "x.cpp", 3, "%n%s%x");
  ASSERT_EQ(gCaptured.size(), 1u);
  EXPECT_EQ(gCaptured[0], std::string(kStamp) + "[x.cpp Run L.5][INFO]port 3 reply %n%s%x");
}

TEST_F(LogTest, WideLineCarriesLevelAndTagInBrackets) {
  WriteLogLineW(L"NG", L"-", L"value %d %ls", "olSetAudioPreview", 40, "/src/conn.cpp", 2,
                L"\x00e9t\x00e9\r");
  ASSERT_EQ(gCaptured.size(), 1u);
  EXPECT_EQ(gCaptured[0], std::string(kStamp) +
                              "[conn.cpp olSetAudioPreview,L.40][NG-]value 2 \xc3\xa9t\xc3\xa9");
}

TEST_F(LogTest, TextArgumentsOfTheOtherWidthKeepNonAsciiCharacters) {
  // In a wide format %s takes narrow UTF-8 text, and in a narrow format %ls takes wide text.
  WriteLogLineW(L"NG", L"-", L"An error occurred. %s", "Close", 3, "z.cpp",
                "caf\xc3\xa9 \xe2\x82\xac");
  WriteLogLine("[INFO]", "-", "path %ls", "Open", 4, "z.cpp", L"/d/\x00e9t\x00e9");
  ASSERT_EQ(gCaptured.size(), 2u);
  EXPECT_EQ(gCaptured[0], std::string(kStamp) +
                              "[z.cpp Close,L.3][NG-]An error occurred. caf\xc3\xa9 \xe2\x82\xac");
  EXPECT_EQ(gCaptured[1], std::string(kStamp) + "[z.cpp Open L.4][INFO]path /d/\xc3\xa9t\xc3\xa9");
  // With flags and a width, a literal percent before it and a wide character.
  gCaptured.clear();
  // The width counts UTF-8 bytes: the three characters take five bytes, so %-8ls adds three
  // spaces. The trailing %lld shows that the arguments after the converted ones still line up.
  WriteLogLine("[INFO]", "-", "100%% %-8ls|%lc|%lld", "Open", 5, "z.cpp", L"\x00e9t\x00e9",
               wchar_t(0x20ac), 7ll);
  ASSERT_EQ(gCaptured.size(), 1u);
  EXPECT_EQ(gCaptured[0],
            std::string(kStamp) + "[z.cpp Open L.5][INFO]100% \xc3\xa9t\xc3\xa9   |\xe2\x82\xac|7");
}

TEST_F(LogTest, LongMessagesAreCutOnACharacterBoundary) {
  std::string ascii(400, 'a');
  WriteLogLine("[INFO]", "-", "%s", "f", 1, "f.cpp", ascii.c_str());
  ASSERT_EQ(gCaptured.size(), 1u);
  // The limit covers the whole line: 42 bytes of prefix leave room for 287 of the 400 letters.
  EXPECT_EQ(gCaptured[0].size(), 329u);
  EXPECT_EQ(gCaptured[0].rfind(std::string(kStamp) + "[f.cpp f L.1][INFO]aaa", 0), 0u);

  // Two-byte characters: the cut never leaves half a character behind.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
  // The extra function letter shifts the cut by one byte. A 42-byte prefix leaves 287 bytes, so
  // 143 characters fit and the line has 328; a 43-byte prefix leaves 286, and the line has 329.
  for (size_t pad = 0; pad < 2; ++pad) {
    gCaptured.clear();
    std::string func(1 + pad, 'f');
    WriteLogLine("[INFO]", "-", "%s", func.c_str(), 1, "f.cpp", wide.c_str());
    ASSERT_EQ(gCaptured.size(), 1u);
    const std::string& line = gCaptured[0];
    EXPECT_LE(line.size(), 329u);
    EXPECT_GE(line.size(), 328u);
    // The second byte of the two-byte character, so the last one is complete.
    EXPECT_EQ(line.back(), '\xa9');
  }

  gCaptured.clear();
  std::wstring wmsg(400, L'w');
  WriteLogLineW(L"INFO", L"-", L"%ls", "f", 1, "f.cpp", wmsg.c_str());
  ASSERT_EQ(gCaptured.size(), 1u);
  std::string prefix = std::string(kStamp) + "[f.cpp f,L.1][INFO-]";
  // Here the limit applies to the message alone: 329 letters follow the full prefix.
  EXPECT_EQ(gCaptured[0], prefix + std::string(329, 'w'));
}

TEST_F(LogTest, SinksFollowMutexPathAndCallback) {
  std::mutex logMutex;
  std::string dir = orvel::test::MakeTempSubdir("log");
  std::string file = dir + "/output.log";

  // Mutex and path: appended to the file, nothing to the callback.
  olSetLogMutex(&logMutex);
  olSetLogFilePath(orvel::platform::Utf8ToWide(file));
  WriteLogLine("[INFO]", "-", "first", "f", 1, "f.cpp");
  WriteLogLineW(L"INFO", L"-", L"second", "f", 2, "f.cpp");
  // Lines in the file end with a newline, unlike those given to the callback.
  EXPECT_EQ(ReadFile(file), std::string(kStamp) + "[f.cpp f L.1][INFO]first\n" + kStamp +
                                "[f.cpp f,L.2][INFO-]second\n");
  EXPECT_TRUE(gCaptured.empty());

  // Mutex without a path: console.
  olSetLogFilePath(L"");
  std::string out = CaptureStdout([] { WriteLogLine("[INFO]", "-", "console", "f", 3, "f.cpp"); });
  EXPECT_EQ(out, std::string(kStamp) + "[f.cpp f L.3][INFO]console\n");
  EXPECT_TRUE(gCaptured.empty());

  // No mutex: the callback, then, without one, the console.
  olSetLogMutex(nullptr);
  WriteLogLine("[INFO]", "-", "host", "f", 4, "f.cpp");
  ASSERT_EQ(gCaptured.size(), 1u);
  RegisterDebugCallback(nullptr);
  // The callback was removed just before, so the console is what remains.
  out = CaptureStdout([] { WriteLogLine("[INFO]", "-", "plain", "f", 5, "f.cpp"); });
  EXPECT_EQ(out, std::string(kStamp) + "[f.cpp f L.5][INFO]plain\n");
  EXPECT_EQ(gCaptured.size(), 1u);
}

TEST_F(LogTest, UnwritableFileOrLockedOutMutexNeverThrows) {
  std::mutex logMutex;
  olSetLogMutex(&logMutex);
  // The directory does not exist, so the file cannot be opened; the line is dropped and does not
  // fall back to the callback.
  olSetLogFilePath(L"/nonexistent-dir/x/output.log");
  EXPECT_NO_THROW(WriteLogLine("[INFO]", "-", "lost", "f", 1, "f.cpp"));
  EXPECT_TRUE(gCaptured.empty());
}

TEST_F(LogTest, CallbackRegistrationAndUnityEntryPoints) {
  // Drops anything captured so far, so the count of one belongs to the registration below.
  gCaptured.clear();
  RegisterDebugCallback(&Capture);
  ASSERT_EQ(gCaptured.size(), 1u);
  EXPECT_EQ(gCaptured[0], "callbackInstance was registered");

  // The cast picks the wide-string overload.
  EXPECT_FALSE(UnityDebugLog(static_cast<const wchar_t*>(nullptr)));
  // The explicit length puts a NUL inside the string, and the text delivered stops there.
  EXPECT_TRUE(UnityDebugLog(std::string("ab\0cd", 5)));
  EXPECT_EQ(gCaptured.back(), "ab");
  EXPECT_TRUE(UnityDebugLog(L'\x00e9'));
  EXPECT_EQ(gCaptured.back(), "\xc3\xa9");
  std::stringstream ss;
  ss << "n=" << 4;
  EXPECT_TRUE(sendUnityDebugLog(ss));
  EXPECT_EQ(gCaptured.back(), "n=4");

  size_t before = gCaptured.size();
  RegisterDebugCallback(nullptr);
  // Removing the callback sends no line, and from then on UnityDebugLog returns false.
  EXPECT_EQ(gCaptured.size(), before);
  EXPECT_FALSE(UnityDebugLog("x"));
}

}  // namespace
