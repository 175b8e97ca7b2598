// The server's log lines and log-folder housekeeping.
#include "lumoralinkserver/server_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/clock.h"
#include "tests/common/test_env.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ServerLogTest, LinesAreComposedAndCut) {
  // The wall time is fixed at 7 ms past a second, which gives the .007 in the lines. The expected
  // texts are this instant in UTC, so they hold when the local zone is UTC.
  orvel::platform::TestClock clock(1'000'000'000, 1'786'957'804'007'000'000);
  orvel::platform::ScopedClock scoped(clock);
  std::string path = orvel::test::MakeTempSubdir("log") + "/out.log";
  orvel::server::SetServerLogFilePath(path);
  EXPECT_EQ(orvel::server::MakeLocalTimeStamp(), "2026_08_17_09_10_04");
  // The carriage return is dropped, the path is cut to its last component and the "-" argument
  // does not appear in the line.
  ServerLogPrint("[INFO]", "-", "a\rb %d", "main", 42, "C:\\x\\main.cpp", 7);
  ServerLogPrint("[ERROR]", "-", "%s", "f", 1, "/src/x.cpp", std::string(400, 'z').c_str());
  orvel::server::SetServerLogFilePath("");
  std::string text = ReadFile(path);
  std::string first = "2026-08-17 09:10:04.007[main.cpp main L.42][INFO]ab 7\n";
  // Stops the test on a mismatch, because the rest is cut at this length and substr throws if the
  // text is shorter.
  ASSERT_EQ(text.substr(0, first.size()), first);
  std::string second = text.substr(first.size());
  // The prefix takes 43 characters, which leaves 286 of the 400 z's within the 329.
  EXPECT_EQ(second.size(), 330u);  // 329 characters and the line end
  EXPECT_EQ(second.rfind("2026-08-17 09:10:04.007[x.cpp f L.1][ERROR]zzz", 0), 0u);
}

TEST(ServerLogTest, ExpiredThenOverLimitLogsAreDeleted) {
  std::string dir = orvel::test::MakeTempSubdir("Log");
  auto now = fs::file_time_type::clock::now();
  std::set<std::string> oldest;
  for (int i = 0; i < 60; ++i) {
    std::string name = "output_young_" + std::to_string(100 + i) + ".log";
    std::ofstream(dir + "/" + name) << "x";
    // Ages run from 30 days down by one minute per file, so none has expired and the lowest
    // numbers are the oldest. With 60 files and 50 kept, the first ten must go.
    fs::last_write_time(dir + "/" + name,
                        now - std::chrono::hours(24 * 30) + std::chrono::minutes(i));
    if (i < 10) oldest.insert(name);
  }
  for (int i = 0; i < 5; ++i) {
    std::string name = "output_old_" + std::to_string(i) + ".log";
    std::ofstream(dir + "/" + name) << "x";
    fs::last_write_time(dir + "/" + name, now - std::chrono::hours(24 * 31 + 1));
  }
  std::ofstream(dir + "/other.log") << "kept";
  // Matches the log name pattern but is a folder, so it must neither be deleted nor count towards
  // the limit.
  fs::create_directory(dir + "/output_dir.log");

  testing::internal::CaptureStdout();
  orvel::server::DeleteOldLogFiles(dir + "/");
  std::string out = testing::internal::GetCapturedStdout();

  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left.size(), 52u);  // 50 logs, other.log and the folder
  for (const auto& name : oldest) EXPECT_EQ(left.count(name), 0u) << name;
  EXPECT_EQ(left.count("other.log"), 1u);
  EXPECT_EQ(left.count("output_dir.log"), 1u);
  size_t expired = 0, overLimit = 0;
  for (size_t p = 0;
       (p = out.find("Deleted old log (expired): output_old_", p)) != std::string::npos; ++p)
    ++expired;
  for (size_t p = 0;
       (p = out.find("Deleted old log (over limit): output_young_", p)) != std::string::npos; ++p)
    ++overLimit;
  // Five here shows that expiry comes before the limit; applied first to all 65 logs, the limit
  // would have taken these oldest files under its own message.
  EXPECT_EQ(expired, 5u);
  EXPECT_EQ(overLimit, 10u);
}

}  // namespace
