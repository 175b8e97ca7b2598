// Asynchronous logger: line format, long messages, file selection and overload behaviour.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "service_common/async_logger.h"
#include "tests/common/test_env.h"

namespace tamo {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

TEST(AsyncLogger, TimestampPrefix) {
  // Tests run with TZ=UTC.
  struct tm t {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  const int64_t ticks = int64_t(timegm(&t)) * 10000000 + 45 * 10000 + 9999;
  EXPECT_EQ(FormatLogTimestamp(ticks), "2024-03-05 07:08:09 045 ");
}

// The file is emptied at selection, long messages arrive whole, and each line carries the time
// prefix.
TEST(AsyncLogger, WritesQueuedAndLongLinesToSelectedFile) {
  const std::string state = getenv("XDG_STATE_HOME");
  const std::string path = state + "/ctrl_mrg_service.log";
  { std::ofstream(path) << "old run\n"; }

  orvel::platform::TestClock clock(1'000'000'000,
                                   1'709'622'489'045'000'000);  // 2024-03-05 07:08:09.045 UTC
  orvel::platform::ScopedClock scoped(clock);
  SetLogFileInAppData(L"ctrl_mrg_service.log");
  LogPrintf("%s debug:service version=%s\n", "ctrl_svc", "V1.0.28");
  const std::string fits(4095 - 1, 'a');  // 4095 characters with the line end
  const std::string heap(4096 - 1, 'b');  // 4096 characters with the line end
  const std::string huge(100000 - 1, 'c');
  LogPrintf("%s\n", fits.c_str());
  LogPrintf("%s\n", heap.c_str());
  LogPrintf("%s\n", huge.c_str());
  ASSERT_TRUE(AsyncFileLogger::Instance().Flush(5000));

  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "2024-03-05 07:08:09 045 ctrl_svc debug:service version=V1.0.28");
  EXPECT_EQ(lines[1].substr(24), fits);
  EXPECT_EQ(lines[2].substr(24), heap);
  EXPECT_EQ(lines[3].substr(24), huge);
}

TEST(AsyncLogger, MissingAppDataFolderKeepsRunningWithoutFile) {
  const std::string blocker = orvel::test::TempDir() + "/not-a-folder";
  { std::ofstream(blocker) << "x"; }
  setenv("XDG_STATE_HOME", (blocker + "/state").c_str(), 1);
  // The logger keeps whatever target it had (none in a fresh process).
  const std::string before = AsyncFileLogger::Instance().FileName();
  testing::internal::CaptureStdout();
  SetLogFileInAppData(L"ctrl_mrg_service.log");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Error getting APPDATA path.\n");
  EXPECT_EQ(AsyncFileLogger::Instance().FileName(), before);
  LogPrintf("%s info:still running\n", "ctrl_svc");
  EXPECT_TRUE(AsyncFileLogger::Instance().Flush(5000));
}

// With the writer stuck on a file nobody reads, callers still return at once, the queue stops at
// 8192 entries, and what reaches the file afterwards is the newest 8192 lines.
TEST(AsyncLogger, OverloadKeepsNewestLinesAndNeverBlocksCallers) {
  const std::string fifo = orvel::test::TempDir() + "/log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto& logger = AsyncFileLogger::Instance();
  logger.SetFile(fifo);  // the writer blocks opening it until a reader comes
  const int total = 20000;
  for (int i = 0; i < total; ++i) LogPrintf("line %d\n", i);
  EXPECT_EQ(logger.QueuedCount(), AsyncFileLogger::kMaxQueued);

  int fd = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string text;
  const std::string last = "line " + std::to_string(total - 1) + "\n";
  char buf[65536];
  while (text.size() < last.size() ||
         text.compare(text.size() - last.size(), last.size(), last) != 0) {
    ssize_t n = read(fd, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    text.append(buf, size_t(n));
  }
  // Point the writer back at a plain file before the pipe loses its reader: a later line written
  // into a reader-less pipe would end this test process with SIGPIPE.
  logger.SetFile(orvel::test::TempDir() + "/after-fifo.log");
  LogPrintf("after the pipe\n");
  EXPECT_TRUE(logger.Flush(5000));
  close(fd);
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), AsyncFileLogger::kMaxQueued);
  EXPECT_EQ(lines.front().substr(24), "line " + std::to_string(total - 8192));
  EXPECT_EQ(lines.back().substr(24), "line " + std::to_string(total - 1));
}

// Several threads log 10,000 lines in a burst: every line reaches the file once, each thread's
// lines in their order, without a Flush to push them; the callers hold back only when the queue
// is half full, so the overflow rule never applies. Then a single line logged long after the
// writer fell idle still reaches the file on its own.
TEST(AsyncLogger, BurstKeepsEveryLineInOrderAndAnIdleWriterWakesForOneLine) {
  const std::string path = orvel::test::TempDir() + "/burst.log";
  auto& logger = AsyncFileLogger::Instance();
  logger.SetFile(path);
  constexpr int kThreads = 4, kLines = 2500;
  std::vector<std::thread> threads;
  std::atomic<bool> stuck{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (logger.QueuedCount() >= AsyncFileLogger::kMaxQueued / 2 &&
            !orvel::test::WaitFor(
                [&] { return logger.QueuedCount() < AsyncFileLogger::kMaxQueued / 2; }, 30000))
          stuck = true;
        LogPrintf("burst %d %d\n", t, i);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(stuck);
  auto countLines = [&] { return Lines(ReadFile(path)).size(); };
  ASSERT_TRUE(
      orvel::test::WaitFor([&] { return countLines() >= size_t(kThreads * kLines); }, 30000));
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 24, "burst %d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(i, next[t]) << line;
    ++next[t];
  }

  // Well past any pause after the last line, the writer sleeps until a line wakes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  LogPrintf("after the burst\n");
  ASSERT_TRUE(
      orvel::test::WaitFor([&] { return countLines() == size_t(kThreads * kLines + 1); }, 30000));
  EXPECT_EQ(Lines(ReadFile(path)).back().substr(24), "after the burst");
}

}  // namespace
}  // namespace tamo
